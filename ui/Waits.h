#pragma once

// The program's bounded waits, side by side: what each guards, and why it is that long. Each
// stands in for something the window system does not say; each is as long as a loaded machine
// needs, and no longer than a user would wait. Every other wait ends with an answer of the
// window system. Plain C++, read by the windows, by the panel's decision and by the start-up.

// The panel's (PanelDecision).
//
// A report comes in a burst of several (a manager changes the two windows one after the
// other): the decision looks once the burst has passed, at most this long after its first.
constexpr int kSettleMs = 100;
// A manager that minimises the render window may minimise its transient panel first and the
// render window only after an animation (mutter takes about 0.3 s on a loaded machine); the
// panel counts as minimised on its own once it has stayed so this long without an activation
// of the render window.
constexpr int kPanelAloneMs = 600;
// A manager may ignore the request to iconify the render window; without an answer by then it
// has, and both windows stay shown. Several frames of a loaded software-GL program fit in it.
constexpr int kIconifyAnsweredMs = 3000;
// The manager's answer to the program's own show, withdrawal or restack of the panel (a map, an
// unmap, a restack: one round trip each) has come by then on a loaded machine; a look then that
// finds the windows not as asked acts again.
constexpr int kActionAnsweredMs = 500;
// For one change of the windows the program acts at most this many times: a show, the
// withdrawal that lets the next show map the panel afresh (some managers leave an iconic panel
// iconic at a show), that show, and one more for a manager that undid one of them. A manager
// that undoes every one is left to it.
constexpr int kActionTries = 4;
// Once the windows stop changing, the panel is where the render window has it this long after
// the last change at the latest: the panel's own minimise waited out, the request to iconify
// unanswered, and every try of an action answered.
constexpr int kPanelSettlesMs =
    kSettleMs + kPanelAloneMs + kIconifyAnsweredMs + kActionTries * kActionAnsweredMs;

// The render window's (TMainForm and TTimer).
//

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

// The start-up's (app/SessionBus).
//
// A session bus that takes the connection but never answers (its daemon stopped) would hold the
// start up for minutes in the toolkit's accessibility bridge, without a word. One that has not
// answered the start of the authentication this long after is taken for none: a working bus
// answers within milliseconds, also on a loaded machine, and a second's delay at the start is
// as long as a user should wait for a program that then goes on without assistive technology.
constexpr int kBusAnswersMs = 1000;

// Under a limit of address space that is used up (ulimit -v), a frame can wait for ever for the
// GL driver's threads that could not start (OneLineExits). An event loop that has not come round
// this long there counts as stuck: a frame takes milliseconds, even on a loaded machine.
constexpr int kStuckUnderALimitMs = 5000;
