/*
 * Judges the scale twice: first each setting's text, before the toolkit starts, then the joint
 * effect on the real screen. ScaleSettingsUsable passes each environment value to
 * ScaleSettingProblem, which looks up the table entry, tests the value by its kind and, on
 * failure, describes what would be accepted. PanelStandsAtTheScale needs a running application
 * with a primary screen, since it uses that pointer unchecked. Both report on standard error and
 * return false to refuse the start.
 */
#include "ScaleSettings.h"

#include "Unit2.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <cstdio>

namespace {

const ScaleSetting *Find(const std::string &name) {
    for (const ScaleSetting &setting : kScaleSettings)
        if (name == setting.name) return &setting;
    return nullptr;
}

// The %g format drops trailing zeros, so the factor bounds read "from 0.75 to 100".
std::string Range(const ScaleSetting &setting) {
    char range[64];
    std::snprintf(range, sizeof range, "from %g to %g", setting.least, setting.greatest);
    return range;
}

// What a value of the setting is, said from its bounds.
std::string WhatItIs(const ScaleSetting &setting) {
    switch (setting.kind) {
    case ScaleKind::Factor:
        return "a scale factor is a number " + Range(setting);
    case ScaleKind::FactorPerScreen:
        return "each screen's factor is a number " + Range(setting) +
               ", as in 1.5;2 or HDMI-1=1.5;DP-2=2";
    case ScaleKind::DotsPerInch:
        return "the dots per inch are a whole number " + Range(setting);
    }
    return {};
}

// Both bounds are themselves allowed. The texts "inf" and "nan" parse as numbers, and are turned
// down here.
bool Within(const ScaleSetting &setting, double value) {
    return std::isfinite(value) && value >= setting.least && value <= setting.greatest;
}

bool UsableFactor(const ScaleSetting &setting, const QByteArray &text) {
    bool number = false;
    const double factor = text.trimmed().toDouble(&number);
    return number && Within(setting, factor);
}

bool Usable(const ScaleSetting &setting, const QByteArray &value) {
    switch (setting.kind) {
    case ScaleKind::Factor:
        return UsableFactor(setting, value);
    case ScaleKind::FactorPerScreen:
        for (const QByteArray &entry : value.split(';')) {
            // Blank entries are skipped, so "1.5;" passes like "1.5".
            if (entry.trimmed().isEmpty()) continue;
            // The last equals sign divides name from factor, so a screen's name may contain one
            // itself. Without any, the index is -1 and the whole entry is the factor; at 0 the
            // name is missing, and "=1.5" is refused.
            const qsizetype named = entry.lastIndexOf('=');
            if (named == 0 || !UsableFactor(setting, named < 0 ? entry : entry.mid(named + 1)))
                return false;
        }
        return true;
    case ScaleKind::DotsPerInch: {
        bool whole = false;
        // Only decimal whole numbers parse: "120" passes, while "96.5" and "0x60" leave whole
        // false.
        const int dpi = value.toInt(&whole, 10);
        return whole && Within(setting, dpi);
    }
    }
    return false;
}

// The names and values of the scale settings that are in effect, "NAME=value, ...".
QByteArray ScaleSettingsInEffect() {
    QByteArrayList set;
    for (const ScaleSetting &setting : kScaleSettings)
        if (!qEnvironmentVariableIsEmpty(setting.name))
            set << QByteArray(setting.name) + '=' + qgetenv(setting.name);
    return set.join(", ");
}

} // namespace

std::string ScaleSettingProblem(const std::string &name, const std::string &text) {
    const ScaleSetting *setting = Find(name);
    const QByteArray value = QByteArray::fromStdString(text).trimmed();
    // Trimming comes first, so a value of spaces alone also counts as unset.
    if (!setting || value.isEmpty() || Usable(*setting, value)) return {};
    return WhatItIs(*setting);
}

bool ScaleSettingsUsable() {
    for (const ScaleSetting &setting : kScaleSettings) {
        const QByteArray value = qgetenv(setting.name);
        const std::string problem = ScaleSettingProblem(setting.name, value.toStdString());
        if (problem.empty()) continue;
        std::fprintf(stderr, "wavecloud: %s=%s cannot be used: %s\n", setting.name,
                     value.constData(), problem.c_str());
        return false;
    }
    return true;
}

bool PanelStandsAtTheScale() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize room = screen->geometry().size(); // in the same scaled pixels as the panel
    const QSize panel = PanelDescribedSize();
    const qreal scale = screen->devicePixelRatio();
    // A 1920 x 1080 screen at a scale of 2 has only 960 x 540 of these pixels: the room shrinks as
    // the scale grows, while the panel's size stays.
    const bool fits = panel.width() <= room.width() && panel.height() <= room.height();
    // Unscaled, a screen smaller than the panel is the screen's own size (a platform's small
    // default screen, say), not a setting to refuse. Factors each in range can still multiply
    // to a scale below the least.
    const bool legible = scale >= kLeastLegibleScale;
    // Being too large is refused only above a scale of 1, being illegible at any. Two factors of
    // 0.8 each pass the earlier check, yet together give 0.64, below the least of 0.75.
    if ((fits || scale <= 1) && legible) return true;
    const QByteArray settings = ScaleSettingsInEffect();
    const QByteArray cause =
        settings.isEmpty() ? ", the desktop's dots per inch" : ", set by " + settings;
    // Below the least scale only legibility can be the reason, as fit does not count there. The
    // other message multiplies the panel's size back into the screen's own pixels: a width of 400
    // at 1.5 is reported as 600.
    if (!legible)
        std::fprintf(stderr, "wavecloud: the panel's texts cannot be read at a scale of %.3g%s\n",
                     scale, cause.constData());
    else
        std::fprintf(stderr,
                     "wavecloud: the panel does not fit on the screen at a scale of %.3g (%d x %d "
                     "pixels)%s\n",
                     scale, qRound(panel.width() * scale), qRound(panel.height() * scale),
                     cause.constData());
    return false;
}
