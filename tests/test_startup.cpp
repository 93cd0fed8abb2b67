// The program's own start-up path, run in this process: the floating-point environment is in
// place when the application object is made, before any window, and still when the render
// window has drawn. This program sets nothing up itself, so the process starts with the C
// library's defaults.

#include "Application.h"
#include "Unit1.h"
#include "XSession.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <cfenv>
#include <fpu_control.h>
#include <ios>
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

// Waits for the render window's first frame, looks again, then closes the window as the
// window system's close command does, which ends the program's loop.
void WatchTheRun() {
    if (MainForm && MainForm->isExposed() && MainForm->WavePhase > 0.0) {
        afterTheFirstFrame = Now();
        MainForm->close();
        return;
    }
    QTimer::singleShot(20, WatchTheRun);
}

// Runs inside the application object's constructor.
void AtApplication() {
    atApplication = Now();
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
// reads them.
struct ScaleValue {
    const char *name, *value;
    bool usable;
};

TEST(ScaleSettings, AreTakenOnlyWhereTheWindowsCanBeDrawn) {
    const ScaleValue cases[] = {
        {"QT_SCALE_FACTOR", "", true}, // unset
        {"QT_SCALE_FACTOR", "1", true},
        {"QT_SCALE_FACTOR", "1.5", true},
        {"QT_SCALE_FACTOR", " 2 ", true},
        {"QT_SCALE_FACTOR", "0.1", true},
        {"QT_SCALE_FACTOR", "100", true},
        {"QT_SCALE_FACTOR", "0.09", false},
        {"QT_SCALE_FACTOR", "101", false},
        {"QT_SCALE_FACTOR", "-1", false},
        {"QT_SCALE_FACTOR", "0", false},
        {"QT_SCALE_FACTOR", "nan", false},
        {"QT_SCALE_FACTOR", "inf", false},
        {"QT_SCALE_FACTOR", "-inf", false},
        {"QT_SCALE_FACTOR", "1e9", false},
        {"QT_SCALE_FACTOR", "abc", false},
        {"QT_SCALE_FACTOR", "2x", false},
        {"QT_SCALE_FACTOR", "1,5", false},
        {"QT_SCREEN_SCALE_FACTORS", "", true},
        {"QT_SCREEN_SCALE_FACTORS", "2", true},
        {"QT_SCREEN_SCALE_FACTORS", "1.5;2", true},
        {"QT_SCREEN_SCALE_FACTORS", "1.5;2;", true},
        {"QT_SCREEN_SCALE_FACTORS", "HDMI-1=1.5;DP-2=2", true},
        {"QT_SCREEN_SCALE_FACTORS", "1.5;nan", false},
        {"QT_SCREEN_SCALE_FACTORS", "HDMI-1=inf", false},
        {"QT_SCREEN_SCALE_FACTORS", "HDMI-1=", false},
        {"QT_SCREEN_SCALE_FACTORS", "=2", false},
        {"QT_SCREEN_SCALE_FACTORS", "0", false},
        {"QT_SCREEN_SCALE_FACTORS", "-1;2", false},
        {"QT_SCREEN_SCALE_FACTORS", "1e9", false},
        {"QT_FONT_DPI", "", true},
        {"QT_FONT_DPI", "96", true},
        {"QT_FONT_DPI", "192", true},
        {"QT_FONT_DPI", "1000", true}, // a number it can take; the screen decides
        {"QT_FONT_DPI", "9", false},
        {"QT_FONT_DPI", "9601", false},
        {"QT_FONT_DPI", "0", false},
        {"QT_FONT_DPI", "-96", false},
        {"QT_FONT_DPI", "96.5", false},
        {"QT_FONT_DPI", "abc", false},
    };
    for (const ScaleValue &c : cases) {
        const std::string problem = ScaleSettingProblem(c.name, c.value);
        EXPECT_EQ(problem.empty(), c.usable)
            << c.name << "=" << c.value << (problem.empty() ? "" : ": ") << problem;
    }
}

} // namespace
