#pragma once

#include <string>

// The program from start to end: floating-point environment, application object, the render
// window (the main window) and the control panel in that order, the event loop, and the
// windows destroyed in reverse order. Returns the process's exit code: 0, or 1, after one line
// on standard error, when a setting cannot be used or no display can be opened. The command
// line is ignored.
int RunWavecloud(int argc, char **argv);

// Qt's scale settings are checked before the toolkit reads them: a value it cannot use would
// crash it or keep the windows from ever being mapped. What is wrong with a value of one of
// them (QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS, QT_FONT_DPI), or an empty string when it can
// be used; an empty value counts as unset. A value that can be used may still scale the panel
// beyond the screen, which the program refuses once it knows the screen.
std::string ScaleSettingProblem(const std::string &name, const std::string &value);

// The scale factors the windows can be drawn at: beyond them no text is legible, or no screen
// holds the panel.
constexpr double kLeastScaleFactor = 0.1;
constexpr double kGreatestScaleFactor = 100;
