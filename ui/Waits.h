#pragma once

// The render window's bounded waits, side by side: what each guards, and why it is that long.
// Every other wait of the render window ends with an answer of the window system.

// A shown window's ticks wait for its first paint until the window manager maps it. One that
// never maps it (or is slower than this) gets its ticks after this long: ample for a manager on
// a busy machine to take a new window, and short enough not to read as a stall.
constexpr int kUnmappedShowMs = 1000;

// A mapped window of which nothing can be seen inside its frame (a frame not mapped yet, or a
// manager's restore animation that leaves the window out until it ends) waits for the paint its
// reveal brings. Each change of the frame starts this anew, so that an animation on a slow
// machine is waited out; a frame that stays as it is (a shaded window, one off the screen) lets
// the ticks go on after this long, as for a window that is never mapped.
constexpr int kHiddenInFrameMs = 1000;

// A due tick lets paint and input events go ahead of it for at most this many rounds of the
// event loop, so that a handler that queues work for itself again and again cannot hold the
// ticks off for good. A round takes everything queued; a few suffice, and fifty leave room for
// a burst of input without making a tick wait long behind a runaway handler.
constexpr int kTickLetThroughRounds = 50;
