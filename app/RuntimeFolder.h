#pragma once

// Where the toolkit finds no runtime folder it can use (XDG_RUNTIME_DIR unset, empty, naming
// no folder, or one that others may enter), it makes the folder named or one of its own under
// the temporary folder (/tmp/runtime-$USER) and leaves it behind, with a warning at every
// start. Instead the program uses a private one of the user's, wavecloud-runtime-<uid> in the
// temporary folder, shared by the user's programs that run at once and removed by the last of
// them to end: on its return, on an exit() from inside a library, before each of its own fatal
// exits, and on the signals that end it from outside (hangup, interrupt, quit, termination,
// broken pipe, alarm, the two user signals). One that is killed, or ends on a fault, leaves the
// folder; the next start takes it up again. Where that name is taken by anything but a folder
// of the user's own that only the user may enter, the program makes a fresh folder of its own
// there instead, as private, and removes it the same way.
namespace RuntimeFolder {

// Makes the private folder and names it in XDG_RUNTIME_DIR, when the toolkit would make one
// of its own.
void MakeWhereNeeded();

// Removes the folder made, if any, and puts XDG_RUNTIME_DIR back as it was.
void Remove();

} // namespace RuntimeFolder
