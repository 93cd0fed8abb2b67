#pragma once

// While the toolkit starts its window system and the windows are made, its messages are held
// back. A fatal one (no platform plugin could be started, a plugin's own fatal error) would
// abort the process with a core: instead one line names what failed, from what the toolkit
// said, and the program ends with exit code 1. Once both windows stand, what was held back is
// handed on as it would have been.
namespace StartupMessages {

// Holds the toolkit's messages back from now on; a fatal one ends the program in one line.
void Hold();

// Hands on what was held back, as it would have been, and what comes later as it comes.
void Release();

// Drops what was held back: the program ends with a line of its own.
void Discard();

} // namespace StartupMessages
