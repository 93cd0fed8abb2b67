// The control values, the wave field and the colour ramp, without any window.

#include "ColorRamp.h"
#include "ControlValues.h"
#include "ReferenceRamp.h"
#include "Wave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>

namespace {

// Every test starts from the state of a fresh process.
class SceneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Controls.Reset();
        UseStandaloneAnimation();
        *Animation.WavePhase = 0.0;
        *Animation.RotationSteps = 0.0;
    }
};

// ---- Control values -------------------------------------------------------------------------

struct Expected {
    Slider slider;
    int min, max, def;
};

// Written out independently of the program's own table.
constexpr Expected kSliders[] = {
    {Slider::TrackBar1, 1, 500, 100},  {Slider::TrackBar2, 1, 40, 10},
    {Slider::TrackBar3, 1, 40, 10},    {Slider::TrackBar4, 1, 40, 10},
    {Slider::TrackBar5, -30, 30, -10}, {Slider::TrackBar6, -30, 30, -10},
    {Slider::TrackBar7, -30, 30, -10}, {Slider::TrackBar8, -30, 30, 0},
    {Slider::TrackBar9, -30, 30, 0},   {Slider::TrackBar10, -30, 30, 0},
    {Slider::TrackBar11, 1, 10, 2},    {Slider::TrackBar12, -30, 30, 0},
    {Slider::TrackBar13, -30, 30, 0},  {Slider::TrackBar14, -30, 30, 10},
    {Slider::TrackBar15, 1, 10, 5},    {Slider::TrackBar16, 1, 20, 5},
};

TEST_F(SceneTest, ControlValuesStartAtTheirDefaultsWithTheirRanges) {
    for (const Expected &e : kSliders) {
        SCOPED_TRACE(RangeOf(e.slider).name);
        EXPECT_EQ(Controls.Position(e.slider), e.def);
        EXPECT_EQ(RangeOf(e.slider).min, e.min);
        EXPECT_EQ(RangeOf(e.slider).max, e.max);
    }
    EXPECT_TRUE(Controls.Checked(Box::CheckBox1));
    EXPECT_TRUE(Controls.Checked(Box::CheckBox2));
}

TEST_F(SceneTest, ControlValuesAreReadAsWrittenAndClampedIntoTheirRange) {
    for (const Expected &e : kSliders) {
        SCOPED_TRACE(RangeOf(e.slider).name);
        const std::tuple<int, int> cases[] = {
            {e.min, e.min},     {e.max, e.max},   {e.min + 1, e.min + 1}, {e.min - 1, e.min},
            {e.max + 1, e.max}, {-100000, e.min}, {100000, e.max},
        };
        for (auto [written, read] : cases) {
            Controls.SetPosition(e.slider, written);
            EXPECT_EQ(Controls.Position(e.slider), read) << "written " << written;
        }
    }
    Controls.SetChecked(Box::CheckBox2, false);
    EXPECT_FALSE(Controls.Checked(Box::CheckBox2));
    EXPECT_TRUE(Controls.Checked(Box::CheckBox1));
    // Sliders are independent of each other.
    Controls.Reset();
    Controls.SetPosition(Slider::TrackBar5, 0);
    EXPECT_EQ(Controls.Position(Slider::TrackBar6), -10);
}

// ---- Wave field -----------------------------------------------------------------------------

TEST_F(SceneTest, WaveReturnsTheValueFromBeforeItsPhaseAdvance) {
    EXPECT_EQ(WaveFunction(0.5, -1.0, 1.5), std::sin(3.5));
    EXPECT_EQ(*Animation.WavePhase, 5 * 0.000001);

    *Animation.WavePhase = 1.0;
    EXPECT_EQ(WaveFunction(0, 0, 0), std::sin(1.0));
    EXPECT_EQ(*Animation.WavePhase, 1.0 + 5 * 0.000001);
}

TEST_F(SceneTest, WaveSumsSquaresLeftToRight) {
    // 1e16 + 1 rounds back to 1e16 twice; summed the other way the two ones survive.
    EXPECT_EQ(WaveFunction(1e8, 1, 1), std::sin(1e16));
    *Animation.WavePhase = 0.0;
    EXPECT_EQ(WaveFunction(1, 1, 1e8), std::sin(1e16 + 2));
}

TEST_F(SceneTest, UseWaveUncheckedFreezesThePhase) {
    *Animation.WavePhase = 2.0;
    Controls.SetChecked(Box::CheckBox2, false);
    const double first = WaveFunction(0.25, 0.5, 0.75);
    for (int n = 0; n < 1000; ++n) ASSERT_EQ(WaveFunction(0.25, 0.5, 0.75), first);
    EXPECT_EQ(*Animation.WavePhase, 2.0);

    Controls.SetChecked(Box::CheckBox2, true);
    WaveFunction(0, 0, 0);
    EXPECT_EQ(*Animation.WavePhase, 2.0 + 5 * 0.000001);
}

TEST_F(SceneTest, WaveSpeedIsReadAtEachEvaluation) {
    const std::tuple<int, double> steps[] = {{20, 20e-6}, {1, 1e-6}, {7, 7e-6}, {500, 20e-6}};
    for (auto [speed, advance] : steps) {
        Controls.SetPosition(Slider::TrackBar16, speed);
        const double before = *Animation.WavePhase;
        WaveFunction(1, 2, 3);
        EXPECT_DOUBLE_EQ(*Animation.WavePhase - before, advance) << "speed " << speed;
    }
}

TEST_F(SceneTest, WaveAdvancesThePhaseOfTheStateItIsPointedAt) {
    double phase = 0.0, steps = 0.0;
    Animation = {&phase, &steps};
    WaveFunction(0, 0, 0);
    WaveFunction(0, 0, 0);
    EXPECT_DOUBLE_EQ(phase, 10e-6);
    UseStandaloneAnimation();
    EXPECT_EQ(*Animation.WavePhase, 0.0);
    EXPECT_EQ(steps, 0.0);
}

// One frame's evaluations in lattice order: size then colour for every point.
void EvaluateOneFrame() {
    for (int i = -12; i <= 12; ++i)
        for (int j = -12; j <= 12; ++j)
            for (int k = -12; k <= 12; ++k) {
                WaveFunction(i / 12.0, j / 12.0, k / 12.0);
                WaveFunction(i, j, k);
            }
}

TEST_F(SceneTest, OneFrameAdvancesThePhaseBy0_03125TimesWaveSpeed) {
    for (int speed : {1, 5, 20}) {
        SCOPED_TRACE(speed);
        *Animation.WavePhase = 0.0;
        Controls.SetPosition(Slider::TrackBar16, speed);
        EvaluateOneFrame();
        EXPECT_NEAR(*Animation.WavePhase, 0.03125 * speed, 1e-12);
    }
    Controls.SetChecked(Box::CheckBox2, false);
    const double frozen = *Animation.WavePhase;
    EvaluateOneFrame();
    EXPECT_EQ(*Animation.WavePhase, frozen);
}

TEST_F(SceneTest, WaveNeverTouchesTheRotationSteps) {
    EvaluateOneFrame();
    EXPECT_EQ(*Animation.RotationSteps, 0.0);
}

// ---- Colour ramp ----------------------------------------------------------------------------

struct RampCase {
    double x;
    int R, G, B;
};

void PrintTo(const RampCase &c, std::ostream *os) {
    *os << "x=" << c.x;
}

class ColorRampTest : public ::testing::TestWithParam<RampCase> {};

TEST_P(ColorRampTest, MapsTheMagnitudeToItsBand) {
    const RampCase c = GetParam();
    int R = 1000, G = 1000, B = 1000;
    ColorRamp(c.x, R, G, B);
    EXPECT_EQ(R, c.R);
    EXPECT_EQ(G, c.G);
    EXPECT_EQ(B, c.B);
}

INSTANTIATE_TEST_SUITE_P(Bands, ColorRampTest,
                         ::testing::Values(
                             // cyan to blue
                             RampCase{0, 0, 255, 255}, RampCase{0.5, 0, 255, 255},
                             RampCase{1.5, 0, 253, 255}, RampCase{100, 0, 155, 255},
                             RampCase{255, 0, 0, 255}, RampCase{255.4, 0, 0, 255},
                             RampCase{255.5, 0, -1, 255}, RampCase{255.99, 0, -1, 255},
                             // blue to magenta; halves to even
                             RampCase{256, 0, 0, 255}, RampCase{300.5, 44, 0, 255},
                             RampCase{301.5, 46, 0, 255}, RampCase{511, 255, 0, 255},
                             // R switches on at x > 511, before the next band starts
                             RampCase{511.25, 255, 0, 255}, RampCase{511.5, 255, 0, 255},
                             // magenta to red
                             RampCase{512, 255, 0, 255}, RampCase{640, 255, 0, 127},
                             RampCase{767, 255, 0, 0}, RampCase{767.5, 255, 0, -1},
                             // red to yellow
                             RampCase{768, 255, 0, 0}, RampCase{900, 255, 132, 0},
                             RampCase{1023, 255, 255, 0}, RampCase{1023.5, 255, 256, 0},
                             // yellow to white
                             RampCase{1024, 255, 255, 0}, RampCase{1200, 255, 255, 176},
                             RampCase{1279, 255, 255, 255}, RampCase{1279.5, 255, 255, 256},
                             // white
                             RampCase{1280, 255, 255, 255}, RampCase{5000, 255, 255, 255}),
                         [](const auto &info) {
                             char name[32];
                             std::snprintf(name, sizeof name, "x%g", info.param.x);
                             std::string readable = name;
                             std::replace(readable.begin(), readable.end(), '.', '_');
                             return readable;
                         });

TEST(ColorRamp, AgreesWithTheThreeListsEverywhere) {
    // Every quarter unit, the halves and the points just beside every threshold, and beyond.
    auto check = [](double x) {
        int R, G, B;
        ColorRamp(x, R, G, B);
        ASSERT_EQ((Rgb{R, G, B}), ReferenceRamp(x)) << "x = " << x;
    };
    for (int q = 0; q <= 4 * 1400; ++q) check(q / 4.0);
    for (double t : {256.0, 511.0, 512.0, 768.0, 1024.0, 1280.0})
        for (double x : {std::nextafter(t, 0.0), t, std::nextafter(t, 2000.0), t - 0.5}) check(x);
    for (double x : {1e6, 1e9, 2147483647.0}) check(x);
}

} // namespace
