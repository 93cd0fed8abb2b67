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

// The same for a window system that could not be reached.
[[noreturn]] void EndUnreached(const QByteArray &why);
