// The contrast measure itself, against values worked out by hand from the relative-luminance
// formula: each channel linearised (c / 12.92 up to 0.04045, ((c + 0.055) / 1.055)^2.4 above),
// weighted 0.2126 red, 0.7152 green, 0.0722 blue; the ratio (lighter + 0.05) / (darker + 0.05).

#include "Contrast.h"

#include <gtest/gtest.h>

#include <QColor>

#include <ostream>

namespace {

struct Pair {
    const char *what;
    QColor a, b;
    double ratio;
};

void PrintTo(const Pair &p, std::ostream *os) {
    *os << p.what;
}

class ContrastRatioTest : public ::testing::TestWithParam<Pair> {};

TEST_P(ContrastRatioTest, IsTheRelativeLuminanceRatio) {
    const Pair &p = GetParam();
    EXPECT_NEAR(ContrastRatio(p.a, p.b), p.ratio, 5e-4);
    EXPECT_NEAR(ContrastRatio(p.b, p.a), p.ratio, 5e-4) << "the other way round";
}

INSTANTIATE_TEST_SUITE_P(
    Colours, ContrastRatioTest,
    ::testing::Values(
        // 1.05 / 0.05
        Pair{"BlackOnWhite", Qt::black, Qt::white, 21.0},
        Pair{"WhiteOnWhite", Qt::white, Qt::white, 1.0},
        // Each primary alone on black: (weight + 0.05) / 0.05.
        Pair{"RedOnBlack", QColor(255, 0, 0), Qt::black, 5.252},
        Pair{"GreenOnBlack", QColor(0, 255, 0), Qt::black, 15.304},
        Pair{"BlueOnBlack", QColor(0, 0, 255), Qt::black, 2.444},
        // 1.05 / (0.2126 + 0.05)
        Pair{"RedOnWhite", QColor(255, 0, 0), Qt::white, 3.9985},
        // 0x77 / 255 = 0.46667 linearises to 0.18447: 1.05 / 0.23447
        Pair{"GreyOnWhite", QColor(0x77, 0x77, 0x77), Qt::white, 4.4781},
        // 10 / 255 = 0.03922, in the straight part: 0.0030353, then 0.0530353 / 0.05
        Pair{"NearBlackOnBlack", QColor(10, 10, 10), Qt::black, 1.0607}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
