#pragma once

// Contrast between colours as the usual accessibility rule measures it, and the colours the
// panel's indicators take so that they stay visible on whatever background the system gives.

#include <QColor>

#include <initializer_list>

// Relative luminance (0 black to 1 white) and the contrast ratio of two colours (1 to 21).
double Luminance(QColor c);
double ContrastRatio(QColor a, QColor b);

// The least contrast an indicator (a frame, a groove, a tick mark, a check mark) keeps against
// its background.
constexpr double kIndicatorContrast = 3.0;

// A colour that a style may be given for one of its roles, so that what it draws from it keeps
// kIndicatorContrast against the background: the colour paired with that background (the text
// colour), mixed towards black or white only as far as needed. Styles draw indicators a shade
// darker than the role's colour: every shade given (a factor of QColor::darker, 100 or more)
// keeps the contrast.
QColor IndicatorRole(QColor background, QColor paired, std::initializer_list<int> shades);
