// The program's own start-up path, run in this process: the floating-point environment is in
// place when the application object is made, before any window, and still when the render
// window has drawn. This program sets nothing up itself, so the process starts with the C
// library's defaults.

#include "Application.h"
#include "ScaleSettings.h"
#include "Unit1.h"
#include "XSession.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

#include <cfenv>
#include <cstdio>
#include <fpu_control.h>
#include <ios>
#include <string>
#include <xmmintrin.h>

namespace {

struct Environment {
    bool seen = false;
    fpu_control_t word = 0;       // the x87 control word in force
    fpu_control_t libDefault = 0; // what the C library loads when it resets the unit
    unsigned csr = 0;             // SSE: exception masks and rounding
    int rounding = -1;
    int trapping = -1;
    qsizetype windows = -1;
    QString desktopFileName; // the desktop entry's name, as the application gives it
};

Environment Now() {
    Environment e;
    e.seen = true;
    _FPU_GETCW(e.word);
    e.word &= 0x1F3F;
    e.libDefault = __fpu_control;
    e.csr = _mm_getcsr() & 0x7F80;
    e.rounding = std::fegetround();
    e.trapping = fegetexcept();
    e.windows = QGuiApplication::allWindows().size();
    e.desktopFileName = QGuiApplication::desktopFileName();
    return e;
}

Environment atApplication, afterTheFirstFrame;

QElapsedTimer sinceLastStep;

// Waits for the render window's first frame, looks again, then closes the window as the
// window system's close command does, which ends the program's loop. If either does not come
// within the wait's bound, it ends the loop itself, with 1.
void WatchTheRun() {
    if (!afterTheFirstFrame.seen && MainForm && MainForm->isExposed() &&
        MainForm->WavePhase > 0.0) {
        afterTheFirstFrame = Now();
        MainForm->close();
        sinceLastStep.restart();
    }
    if (sinceLastStep.elapsed() > WaitBoundMs()) {
        ADD_FAILURE() << "waited " << WaitBoundMs() << " ms for: "
                      << (afterTheFirstFrame.seen
                              ? "the loop to end after the render window's close"
                              : "the render window's first frame");
        QCoreApplication::exit(1);
        return;
    }
    QTimer::singleShot(20, WatchTheRun);
}

// Runs inside the application object's constructor.
void AtApplication() {
    atApplication = Now();
    sinceLastStep.start();
    QTimer::singleShot(0, WatchTheRun);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(AtApplication)

namespace {

void ExpectEstablished(const Environment &e) {
    ASSERT_TRUE(e.seen);
    // All six exceptions masked, 64-bit significand, to nearest.
    EXPECT_EQ(e.word, 0x133F) << std::hex << "0x" << e.word;
    EXPECT_EQ(e.libDefault, 0x133F) << std::hex << "0x" << e.libDefault;
    EXPECT_EQ(e.csr, 0x1F80u); // all masked, round to nearest
    EXPECT_EQ(e.rounding, FE_TONEAREST);
    EXPECT_EQ(e.trapping, 0);
}

TEST(StartUp, EstablishesTheFloatingPointEnvironmentBeforeAnyWindow) {
    fpu_control_t word = 0;
    _FPU_GETCW(word);
    ASSERT_EQ(word & 0x1F3F, _FPU_DEFAULT & 0x1F3F) << "the process did not start with defaults";
    ASSERT_NE(_FPU_DEFAULT & 0x1F3F, 0x133F);

    XSession display; // of this test's own
    qputenv("DISPLAY", display.display().toLatin1());
    qunsetenv("WAYLAND_DISPLAY");
    char name[] = "wavecloud";
    char *argv[] = {name, nullptr};
    int argc = 1;
    EXPECT_EQ(RunWavecloud(argc, argv), 0);

    {
        SCOPED_TRACE("when the application object is made");
        ExpectEstablished(atApplication);
        EXPECT_EQ(atApplication.windows, 0);
    }
    {
        SCOPED_TRACE("after the first frame");
        ExpectEstablished(afterTheFirstFrame);
        EXPECT_EQ(afterTheFirstFrame.windows, 2);
        EXPECT_EQ(afterTheFirstFrame.desktopFileName, "wavecloud");
    }
}

// Qt's scale settings: which values the program takes, and which it refuses before the toolkit
// reads them. The bounds are the program's own; a refusal says them.
struct ScaleValue {
    std::string name, value;
    bool usable;
};

std::string Text(double number) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", number);
    return text;
}

const ScaleSetting &Setting(const char *name) {
    for (const ScaleSetting &s : kScaleSettings)
        if (std::string(name) == s.name) return s;
    ADD_FAILURE() << "no scale setting " << name;
    return kScaleSettings[0];
}

TEST(ScaleSettings, AreTakenOnlyWhereTheWindowsCanBeDrawn) {
    const ScaleSetting &factor = Setting("QT_SCALE_FACTOR");
    const ScaleSetting &screens = Setting("QT_SCREEN_SCALE_FACTORS");
    const ScaleSetting &dpi = Setting("QT_FONT_DPI");
    const std::string least = Text(factor.least), greatest = Text(factor.greatest);
    const std::string belowLeast = Text(factor.least * 0.99),
                      aboveGreatest = Text(factor.greatest * 1.01);
    const ScaleValue cases[] = {
        {factor.name, "", true}, // unset
        {factor.name, "1", true},
        {factor.name, "1.5", true},
        {factor.name, " 2 ", true},
        {factor.name, least, true},
        {factor.name, greatest, true},
        {factor.name, belowLeast, false},
        {factor.name, aboveGreatest, false},
        {factor.name, "0.1", false}, // the panel's texts a pixel high
        {factor.name, "-1", false},
        {factor.name, "0", false},
        {factor.name, "nan", false},
        {factor.name, "inf", false},
        {factor.name, "-inf", false},
        {factor.name, "1e9", false},
        {factor.name, "abc", false},
        {factor.name, "2x", false},
        {factor.name, "1,5", false},
        {screens.name, "", true},
        {screens.name, "2", true},
        {screens.name, "1.5;2", true},
        {screens.name, "1.5;2;", true},
        {screens.name, "HDMI-1=1.5;DP-2=2", true},
        {screens.name, Text(screens.least) + ";" + Text(screens.greatest), true},
        {screens.name, "2;" + Text(screens.least * 0.99), false},
        {screens.name, "HDMI-1=" + Text(screens.greatest * 1.01), false},
        {screens.name, "1.5;nan", false},
        {screens.name, "HDMI-1=inf", false},
        {screens.name, "HDMI-1=", false},
        {screens.name, "=2", false},
        {screens.name, "0", false},
        {screens.name, "-1;2", false},
        {screens.name, "1e9", false},
        {dpi.name, "", true},
        {dpi.name, "96", true},
        {dpi.name, "192", true},
        {dpi.name, "1000", true}, // a number it can take; the screen decides
        {dpi.name, Text(dpi.least), true},
        {dpi.name, Text(dpi.greatest), true},
        {dpi.name, Text(dpi.least - 1), false},
        {dpi.name, Text(dpi.greatest + 1), false},
        {dpi.name, "0", false},
        {dpi.name, "-96", false},
        {dpi.name, "96.5", false},
        {dpi.name, "abc", false},
    };
    for (const ScaleValue &c : cases) {
        const std::string problem = ScaleSettingProblem(c.name, c.value);
        EXPECT_EQ(problem.empty(), c.usable)
            << c.name << "=" << c.value << (problem.empty() ? "" : ": ") << problem;
    }
}

// A refusal names the setting's own range, as the table holds it.
TEST(ScaleSettings, ARefusalSaysTheRange) {
    for (const ScaleSetting &s : kScaleSettings) {
        char range[64];
        std::snprintf(range, sizeof range, "from %g to %g", s.least, s.greatest);
        const std::string problem = ScaleSettingProblem(s.name, "-1");
        EXPECT_NE(problem.find(range), std::string::npos) << s.name << ": " << problem;
    }
}

} // namespace
