#pragma once

// The program from start to end: its standard descriptors, floating-point environment,
// application object, the render window (the main window) and the control panel in that order,
// the event loop, and the windows destroyed in reverse order. Returns the process's exit code: 0,
// or 1, after one line on standard error, when a setting cannot be used or no display can be
// opened. The command line is ignored.
int RunWavecloud(int argc, char **argv);
