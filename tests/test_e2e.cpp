// The real program as a user meets it: real input events on a private virtual display, and
// what the windows show in between.

#include "XSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <string>
#include <vector>

namespace {

// Where things are: the panel at (612, 172), its controls at their described places.
constexpr int kPanelX = 612, kPanelY = 172;
constexpr QPoint kStopButton{kPanelX + 16 + 88, kPanelY + 304 + 11};
constexpr QPoint kUseRotate{kPanelX + 24 + 8, kPanelY + 336 + 8};
constexpr QPoint kUseWave{kPanelX + 112 + 8, kPanelY + 336 + 8};
constexpr QPoint kSpeedSlider{kPanelX + 8 + 22, kPanelY + 24 + 120};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        const XSession::Windows w = session.StartProgramAndWaitForWindows();
        panel = w.panel;
        main = w.main;
        ASSERT_NE(panel, 0u);
        ASSERT_NE(main, 0u);
        stopShown = Button();
        ASSERT_TRUE(MeasureFrames());
    }

    void Click(QPoint p) { session.Click(p.x(), p.y()); }

    // Whether the render window's picture changes, twice, within the wait's bound.
    ::testing::AssertionResult Animates() { return session.WaitForChanges(main, 2); }

    // The longest time between two changes of the moving picture, over three: how long a
    // frame takes in this run, on this machine as busy as it is now.
    ::testing::AssertionResult MeasureFrames() {
        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> changes;
        auto last = session.Grab(main);
        const auto result = WaitUntil(
            [&] {
                auto now = session.Grab(main);
                if (now != last) changes.push_back(clock.elapsed()), last = std::move(now);
                return changes.size() >= 4;
            },
            "four changes of the moving picture");
        for (std::size_t i = 1; i < changes.size(); ++i)
            longestFrameMs = std::max(longestFrameMs, changes[i] - changes[i - 1]);
        return result;
    }

    // Whether the picture comes to stand still: within the wait's bound (the frame in hand
    // may still be drawn), it stays as it is for five of the longest frames measured, and at
    // least a second.
    ::testing::AssertionResult StandsStill() {
        const qint64 stillMs = std::max<qint64>(1000, 5 * longestFrameMs);
        const std::string what = std::to_string(stillMs) +
                                 " ms (five of this run's longest frame of " +
                                 std::to_string(longestFrameMs) +
                                 " ms, a second at least) in which the picture stays as it is";
        auto last = session.Grab(main);
        QElapsedTimer unchanged;
        unchanged.start();
        auto result = WaitUntil(
            [&] {
                auto now = session.Grab(main);
                if (now != last) last = std::move(now), unchanged.restart();
                return unchanged.elapsed() >= stillMs;
            },
            what.c_str(), WaitBoundMs() + int(stillMs));
        if (!result) result << "; the button showed " << ButtonCaption();
        return result;
    }

    // Whether the button shows the STOP it showed at the start, once the mouse has left it
    // (under the mouse it is drawn raised).
    const char *ButtonCaption() {
        session.Xdotool({"mousemove", "0", "0"});
        return WaitUntil([&] { return Button() == stopShown; }, "the STOP of the start", 2000)
                   ? "STOP, as at the start"
                   : "not the STOP it showed at the start";
    }

    std::vector<uint32_t> Button() {
        const auto all = session.Grab(panel);
        const int width = session.GeometryOf(panel).width();
        std::vector<uint32_t> button;
        for (int y = 304; y < 326; ++y)
            for (int x = 16; x < 193; ++x) button.push_back(all[y * width + x]);
        return button;
    }

    XSession session;
    xcb_window_t panel = 0, main = 0;
    std::vector<uint32_t> stopShown; // the button's picture at the start
    qint64 longestFrameMs = 0;
};

TEST_F(EndToEnd, StopStopsThePictureAndPlayStartsItAgain) {
    EXPECT_TRUE(Animates());
    Click(kStopButton);
    EXPECT_TRUE(StandsStill());
    Click(kStopButton);
    EXPECT_TRUE(Animates());

    session.Close(main);
    EXPECT_EQ(session.WaitForExit(), 0);
}

TEST_F(EndToEnd, UseRotateAndUseWaveEachMoveThePicture) {
    Click(kUseRotate);
    Click(kUseWave);
    EXPECT_TRUE(StandsStill()) << "ticks go on, but with neither the picture is fixed";
    Click(kUseRotate);
    EXPECT_TRUE(Animates()) << "rotation alone";
    Click(kUseRotate);
    Click(kUseWave);
    EXPECT_TRUE(Animates()) << "the wave alone";

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

TEST_F(EndToEnd, AtTheFastestSpeedAClickStillStopsThePictureWithinAFrameOrTwo) {
    Click(kSpeedSlider); // focus, the thumb moves by a page
    session.Key("Home"); // the top end: 1 ms
    EXPECT_TRUE(Animates());

    // Once the click has reached the program (the X server has carried out xdotool's input),
    // the frame in hand may still come, and perhaps one that was already due; then the button
    // shows PLAY and the picture stands still.
    const auto playing = Button();
    Click(kStopButton);
    auto last = session.Grab(main);
    int changes = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto now = session.Grab(main);
            if (now != last) ++changes, last = std::move(now);
            return Button() != playing;
        },
        "the button to show PLAY"));
    EXPECT_LE(changes, 2) << "the click waited behind the animation";
    EXPECT_TRUE(StandsStill());
    std::printf("%d frames between the click and PLAY\n", changes);

    session.Close(main);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// Whether what grab() returns differs from before within the wait's bound.
template <class Grab>
::testing::AssertionResult ChangesFrom(const std::vector<uint32_t> &before, Grab grab) {
    return WaitUntil([&] { return grab() != before; }, "the panel to show the click");
}

// Two ways to be without GL: no GLX on the server (and no other way to GL for the program), and
// a GL library that finds no driver (Mesa's driver folder empty).
struct NoGLCase {
    const char *name;
    QStringList serverArgs;
    QStringList environment; // "@empty": an empty folder
};

void PrintTo(const NoGLCase &c, std::ostream *os) {
    *os << c.name;
}

class EndToEndWithoutGL : public ::testing::TestWithParam<NoGLCase> {};

// The program runs without crashing, the panel works, and the render window stays black.
TEST_P(EndToEndWithoutGL, ThePanelStillWorksAndTheRenderWindowStaysBlack) {
    XSession session(GetParam().serverArgs);
    QTemporaryDir empty;
    QStringList environment;
    for (QString e : GetParam().environment) environment << e.replace("@empty", empty.path());
    session.StartProgram(environment);
    const xcb_window_t panel = session.WaitForWindow("Control");
    const xcb_window_t main = session.WaitForWindow("MainForm");
    ASSERT_NE(main, 0u);
    ASSERT_NE(panel, 0u);
    const auto grab = [&] { return session.Grab(panel); };
    const auto black = [&] {
        const auto pixels = session.Grab(main);
        return !pixels.empty() &&
               std::all_of(pixels.begin(), pixels.end(), [](uint32_t p) { return p == 0; });
    };
    // The panel is painted once the program runs its loop: then it shows more than one colour.
    const auto ended = [&] { // asked: no event loop runs here
        return session.program().waitForFinished(0) ||
               session.program().state() == QProcess::NotRunning;
    };
    ASSERT_TRUE(
        WaitUntil([&] { return session.IsPainted(panel) || ended(); }, "the panel painted"));
    ASSERT_FALSE(ended()) << "the program ended, with " << session.WaitForExit(0).value_or(-2)
                          << " (-1: a crash)";
    EXPECT_TRUE(black()) << "the render window shows something";
    const auto playing = grab();
    session.Click(kStopButton.x(), kStopButton.y());
    EXPECT_TRUE(ChangesFrom(playing, grab)) << "STOP did not become PLAY";
    const auto stopped = grab();
    session.Click(kStopButton.x(), kStopButton.y());
    EXPECT_TRUE(ChangesFrom(stopped, grab)) << "PLAY did not become STOP";
    EXPECT_TRUE(black()) << "the render window shows something";

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndToEndWithoutGL,
    ::testing::Values(
        NoGLCase{"NoGLXOnTheServer", {"-extension", "GLX"}, {"QT_XCB_GL_INTEGRATION=none"}},
        NoGLCase{"NoDriverForTheGLLibrary", {}, {"LIBGL_DRIVERS_PATH=@empty"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EndToEndWithAWindowManager, WindowsSitWhereDescribedAndMinimiseTogether) {
    XSession session;
    session.StartWindowManager();
    const XSession::Windows w = session.StartProgramAndWaitForWindows();
    const xcb_window_t main = w.main, panel = w.panel;
    ASSERT_NE(main, 0u);
    ASSERT_NE(panel, 0u);

    // Outer position and size: the window's own area plus the frame the manager reports. The
    // render window is fitted into its outer size once the manager has framed it.
    const QRect outer(198, 124, 382, 359);
    EXPECT_TRUE(WaitUntil([&] { return session.OuterGeometry(main) == outer; },
                          "the render window fitted to its outer size"));
    EXPECT_EQ(session.OuterGeometry(main), outer) << "the render window's outer size is fixed";
    EXPECT_EQ(session.OuterGeometry(panel).topLeft(), QPoint(612, 172));
    EXPECT_EQ(session.GeometryOf(panel).size(), QSize(205, 362)); // its own area is fixed

    // The panel stays on top and belongs to the render window, once the manager has that.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return session.Property32(panel, "WM_TRANSIENT_FOR") == std::vector<uint32_t>{main};
        },
        "the panel transient for the render window"));
    EXPECT_TRUE(session.HasNetWmState(panel, "_NET_WM_STATE_ABOVE"));

    // Minimising the program hides both windows; restoring shows both.
    session.Xdotool({"windowminimize", QString::number(main)});
    EXPECT_TRUE(WaitUntil([&] { return !session.IsViewable(main) && !session.IsViewable(panel); },
                          "both windows hidden"));
    session.Xdotool({"windowactivate", QString::number(main)});
    EXPECT_TRUE(WaitUntil([&] { return session.IsViewable(main) && session.IsViewable(panel); },
                          "both windows shown"));

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

} // namespace
