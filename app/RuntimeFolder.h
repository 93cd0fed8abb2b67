#pragma once

// Where the toolkit finds no runtime folder it can use (XDG_RUNTIME_DIR unset, empty, naming
// no folder, or one that others may enter), it makes the folder named or one of its own under
// the temporary folder (/tmp/runtime-$USER) and leaves it behind, with a warning at every
// start. Instead the program makes a private one for the toolkit and removes it as it ends: on
// its return, on an exit() from inside a library, before each of its own fatal exits, and on a
// hangup, interrupt or termination signal.
namespace RuntimeFolder {

// Makes the private folder and names it in XDG_RUNTIME_DIR, when the toolkit would make one
// of its own.
void MakeWhereNeeded();

// Removes the folder made, if any, and puts XDG_RUNTIME_DIR back as it was.
void Remove();

} // namespace RuntimeFolder
