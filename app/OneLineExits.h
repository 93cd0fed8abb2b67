#pragma once

// The program's ends where it cannot go on: one line on standard error that says why, exit
// code 1, and nothing left behind.

#include <QByteArray>

// Ends the process at once with exit code 1, as the toolkit's fatal errors would, leaving
// nothing behind.
[[noreturn]] void EndAtOnce();

// Says "wavecloud: <why>" in one line and ends at once. The toolkit's own threads may fail at
// the same moment (a Wayland compositor that hangs up is seen by its event thread too): the
// first to come says it, any other waits for the end.
[[noreturn]] void EndSaying(const QByteArray &why);
// The same without allocating anything, where memory has run out.
[[noreturn]] void EndSaying(const char *why);

// The same for a window system that could not be reached.
[[noreturn]] void EndUnreached(const QByteArray &why);

// From now on memory that runs out ends the program in one line instead of an abort with a
// core: an allocation that fails and is not caught (the toolkit's containers throw
// std::bad_alloc), and, under a limit of address space that is used up, a library that gives
// up (GLib aborts where an allocation fails). Any other exception not caught, and any other
// crash, ends it as before.
void EndInOneLineWhenMemoryRunsOut();

// Under a limit of address space that is used up, the GL driver's own threads can fail to start
// without a word, and a frame then waits for them for ever. Once the application object stands,
// where such a limit is set: the program ends in one line when its event loop has not come
// round for kStuckUnderALimitMs (Waits.h) and the address space is used up.
void EndInOneLineWhenStuckOutOfMemory();

// Where the lines of these ends go: standard error, or while it is held back at the start
// (StartupMessages), the descriptor that still reaches it.
void SayEndsOn(int fd);
