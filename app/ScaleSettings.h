#pragma once

// Qt's scale settings are checked before the toolkit reads them: a value it cannot use would
// crash it, keep the windows from ever being mapped, or draw the panel too small to read. A
// value that can be used may still scale the panel beyond what the screen shows, which the
// program refuses once it knows the screen.

#include <string>

enum class ScaleKind {
    Factor,          // a number: "1.5"
    FactorPerScreen, // a factor for each screen, by its place or its name: "1.5;2", "HDMI-1=1.5"
    DotsPerInch,     // a whole number; the windows scale by it over 96, never below 1
};

struct ScaleSetting {
    const char *name;
    ScaleKind kind;
    double least, greatest;
};

// The least scale draws the panel's 11-pixel texts 8 pixels high, the smallest at which its
// letters stay apart; beyond the greatest factor no screen holds the panel.
inline constexpr double kLeastLegibleScale = 0.75;
inline constexpr double kGreatestScaleFactor = 100;

// The settings and the values each can take.
inline constexpr ScaleSetting kScaleSettings[] = {
    {"QT_SCALE_FACTOR", ScaleKind::Factor, kLeastLegibleScale, kGreatestScaleFactor},
    {"QT_SCREEN_SCALE_FACTORS", ScaleKind::FactorPerScreen, kLeastLegibleScale,
     kGreatestScaleFactor},
    {"QT_FONT_DPI", ScaleKind::DotsPerInch, 10, 9600},
};

// What is wrong with a value of one of them, or an empty string when it can be used (also for
// a name not among them); an empty value counts as unset.
std::string ScaleSettingProblem(const std::string &name, const std::string &value);

// Whether every scale setting in effect can be used; if not, says so in one line on standard
// error, naming the first that cannot.
bool ScaleSettingsUsable();

// Once the application object stands: whether the panel, of a fixed size, can be read and fits
// on the screen at the scale in effect, whatever settings together made it. If not, says so in
// one line on standard error.
bool PanelStandsAtTheScale();
