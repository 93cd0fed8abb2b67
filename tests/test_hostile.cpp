// Extreme and degenerate values drawn with real GL, by the timer's own ticks at the interval
// Speed gives: no crash, and the next frame at the normal values, drawn from the animation
// state the extreme ones left, is a normal frame again.

#include "ControlValues.h"
#include "Frame.h"
#include "GlProbes.h"
#include "Unit1.h"
#include "WindowTest.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QTest>

#include <GL/gl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Hostile {
    std::string name;
    std::function<void(TMainForm &)> apply;
};

void SetAll(bool toMax) {
    for (const SliderRange &r : SliderTable) Controls.SetPosition(r.slider, toMax ? r.max : r.min);
}

std::vector<Hostile> Cases() {
    std::vector<Hostile> cases = {
        {"AllAtMinimum", [](TMainForm &) { SetAll(false); }},
        {"AllAtMaximum", [](TMainForm &) { SetAll(true); }},
        {"ZeroRotationAxis",
         [](TMainForm &f) {
             for (Slider s : {Slider::TrackBar5, Slider::TrackBar6, Slider::TrackBar7})
                 Controls.SetPosition(s, 0);
             f.RotationSteps = 45;
         }},
        {"EyeAtTheCentrePoint", [](TMainForm &) { Controls.SetPosition(Slider::TrackBar14, -1); }},
        {"EyeStraightAboveTheCentrePoint",
         [](TMainForm &) {
             Controls.SetPosition(Slider::TrackBar13, 30);
             Controls.SetPosition(Slider::TrackBar14, -1);
         }},
        {"LargestPointsFastestWave",
         [](TMainForm &) {
             Controls.SetPosition(Slider::TrackBar15, 10);
             Controls.SetPosition(Slider::TrackBar16, 20);
         }},
        {"HugeStepsAndPhase",
         [](TMainForm &f) {
             f.RotationSteps = 16777216.0 * 64 + 1;
             f.WavePhase = 1e9;
             Controls.SetPosition(Slider::TrackBar11, 10);
         }},
    };
    for (const SliderRange &r : SliderTable)
        for (bool toMax : {false, true})
            cases.push_back({std::string(r.name) + (toMax ? "AtMaximum" : "AtMinimum"),
                             [slider = r.slider, value = toMax ? r.max : r.min](TMainForm &) {
                                 Controls.SetPosition(slider, value);
                             }});
    return cases;
}

void PrintTo(const Hostile &h, std::ostream *os) {
    *os << h.name;
}

class HostileValues : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileValues, DrawWithoutHarmAndTheNextNormalFrameIsNormal) {
    Controls.Reset();
    TMainForm form;
    form.Timer1.SetEnabled(false);
    form.show();
    ASSERT_TRUE(WaitHandlingEvents([&] { return form.isExposed(); }, "the window shown"));

    // Two frames, each drawn by a tick of the timer at the interval the panel sets from Speed
    // (only the ticks read Speed). Ticks of a precise timer never come early.
    GetParam().apply(form);
    const int interval = Controls.Position(Slider::TrackBar1);
    form.Timer1.SetInterval(interval);
    const double steps = form.RotationSteps;
    QElapsedTimer clock;
    clock.start();
    form.Timer1.SetEnabled(true);
    ASSERT_TRUE(WaitHandlingEvents([&] { return form.RotationSteps >= steps + 2; },
                                   "two ticks at the interval Speed gives"));
    EXPECT_GE(clock.elapsed(), 2 * interval) << "the ticks did not come at " << interval << " ms";
    form.Timer1.SetEnabled(false);
    while (glGetError() != GL_NO_ERROR) {
    } // refused point sizes leave an error flag behind

    // The user moves the controls back; the animation state stays as the extreme values left
    // it (the program never resets it). It cannot turn non-finite by itself, the phase growing
    // by at most 0.625 a frame and the steps by one a tick, so it is judged by what it draws.
    Controls.Reset();
    ASSERT_NE(QOpenGLContext::currentContext(), nullptr);
    DrawFrame();
    const int w = form.Width(), h = form.Height();
    const ReadBack frame = ReadBackBuffer(w, h);
    int background = 0, lit = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ++(IsBackground(frame.At(x, y)) ? background : lit);
    // The cube fills about a tenth of the window at the defaults, at any angle and phase.
    EXPECT_GT(background, w * h * 8 / 10)
        << "phase " << form.WavePhase << ", steps " << form.RotationSteps;
    EXPECT_GT(lit, w * h / 50) << "phase " << form.WavePhase << ", steps " << form.RotationSteps;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileValues, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace
