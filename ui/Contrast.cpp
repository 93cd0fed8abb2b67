#include "Contrast.h"

#include <algorithm>
#include <cmath>

double Luminance(QColor c) {
    const auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = c.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
           0.0722 * channel(rgb.blueF());
}

double ContrastRatio(QColor a, QColor b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

QColor Mixed(QColor from, QColor to, double share) {
    const QColor f = from.toRgb(), t = to.toRgb();
    return QColor::fromRgbF(float(f.redF() + (t.redF() - f.redF()) * share),
                            float(f.greenF() + (t.greenF() - f.greenF()) * share),
                            float(f.blueF() + (t.blueF() - f.blueF()) * share));
}

} // namespace

QColor IndicatorRole(QColor background, QColor paired, std::initializer_list<int> shades) {
    // The role's colour for a drawn colour: as much lighter as the first shade is darker
    // (where a colour cannot be that much lighter, its shade comes out lighter than the colour
    // drawn: every shade is checked).
    const auto roleFor = [&](QColor drawn) { return drawn.lighter(*shades.begin()); };
    // Each shade is measured as it is drawn, in 8 bits a channel: rounded, a shade measured
    // finer can fall just short.
    const auto keeps = [&](QColor role) {
        return std::all_of(shades.begin(), shades.end(), [&](int shade) {
            return ContrastRatio(QColor(role.darker(shade).rgb()), background) >=
                   kIndicatorContrast;
        });
    };
    // Away from the background first: towards white on a dark one, towards black on a light
    // one; the other way where a shade cannot go far enough.
    const bool lightOnDark = Luminance(background) < Luminance(paired);
    for (const QColor target : {lightOnDark ? QColor(Qt::white) : QColor(Qt::black),
                                lightOnDark ? QColor(Qt::black) : QColor(Qt::white)}) {
        for (int step = 0; step <= 20; ++step) {
            const QColor role = roleFor(Mixed(paired, target, step / 20.0));
            if (keeps(role)) return role;
        }
    }
    return ContrastRatio(Qt::black, background) > ContrastRatio(Qt::white, background)
               ? QColor(Qt::black)
               : QColor(Qt::white);
}
