#pragma once

// While the toolkit starts its window system and the windows are made, its messages are held
// back, and so is what libraries write on standard error themselves (the GL driver's loader,
// GLib), except in a sanitizer build. A fatal one (no platform plugin could be started, a
// plugin's own fatal error) would abort the process with a core: instead one line names what
// failed, from what the toolkit said, and the program ends with exit code 1. So does a thread
// that the toolkit cannot start, at any time: it would wait for it for ever. Once both windows
// stand, what was held back is handed on as it would have been.
namespace StartupMessages {

// Holds the toolkit's messages back from now on; a fatal one ends the program in one line.
void Hold();

// Hands on what was held back, as it would have been, and what comes later as it comes.
void Release();

// Drops the toolkit's messages held back: the program ends with a line of its own, written
// on standard error meanwhile, which is handed on with whatever else was written there.
void Discard();

} // namespace StartupMessages
