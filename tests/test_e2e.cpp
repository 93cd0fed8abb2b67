// The real program as a user meets it: real input events on a private virtual display, and
// what the windows show in between.

#include "XSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QThread>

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
        session.StartProgram();
        panel = session.WaitForWindow("Control");
        main = session.WaitForWindow("MainForm");
        ASSERT_NE(panel, 0u);
        ASSERT_NE(main, 0u);
        QThread::msleep(1500); // past the first frames
    }

    void Click(QPoint p) { session.Click(p.x(), p.y()); }

    // Whether the render window's picture changes within the given time.
    bool Animates(int ms = 1500) {
        const auto before = session.Grab(main);
        for (int waited = 0; waited < ms; waited += 100) {
            QThread::msleep(100);
            if (session.Grab(main) != before) return true;
        }
        return false;
    }

    // Whether the picture comes to stand still: within a few seconds (the frame in hand
    // may still be drawn), a whole second passes in which nothing changes.
    bool StandsStill() {
        for (int tries = 0; tries < 5; ++tries) {
            const auto before = session.Grab(main);
            QThread::msleep(1000);
            if (session.Grab(main) == before) return true;
        }
        return false;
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
};

TEST_F(EndToEnd, StopStopsThePictureAndPlayStartsItAgain) {
    EXPECT_TRUE(Animates());
    Click(kStopButton);
    EXPECT_TRUE(StandsStill());
    Click(kStopButton);
    EXPECT_TRUE(Animates());

    session.Close(main);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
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
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
}

TEST_F(EndToEnd, AtTheFastestSpeedAClickStillStopsThePictureWithinAFrameOrTwo) {
    Click(kSpeedSlider); // focus, the thumb moves by a page
    session.Key("Home"); // the top end: 1 ms
    EXPECT_TRUE(Animates());

    // How long a frame takes here: changes of the picture counted over two seconds.
    QElapsedTimer clock;
    clock.start();
    int frames = 0;
    for (auto last = session.Grab(main); clock.elapsed() < 2000; QThread::msleep(5)) {
        auto now = session.Grab(main);
        if (now != last) ++frames, last = std::move(now);
    }
    ASSERT_GT(frames, 0);
    const double period = 2000.0 / frames;

    // How long a click takes to show on the button: while the animation runs, and (as the
    // cost of the click itself) while it stands still.
    const auto clickToCaption = [&] {
        const auto before = Button();
        clock.restart();
        Click(kStopButton);
        while (Button() == before && clock.elapsed() < 10000) QThread::msleep(2);
        return clock.elapsed();
    };
    const qint64 running = clickToCaption(); // STOP
    EXPECT_TRUE(StandsStill());
    const qint64 idle = clickToCaption();      // PLAY
    clickToCaption();                          // STOP again, idle...
    const qint64 idleAgain = clickToCaption(); // ...PLAY
    const qint64 cost = std::min(idle, idleAgain);
    std::printf("frame %.0f ms; a click shows after %lld ms while animating, %lld ms at rest\n",
                period, running, cost);
    EXPECT_LE(running, cost + 2.5 * period) << "the click waited behind the animation";

    session.Close(main);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
}

// Whether what grab() returns differs from before within a few seconds.
template <class Grab> bool ChangesFrom(const std::vector<uint32_t> &before, Grab grab) {
    for (int waited = 0; waited < 5000; waited += 50) {
        if (grab() != before) return true;
        QThread::msleep(50);
    }
    return false;
}

TEST(EndToEndWithoutGL, ThePanelStillWorks) {
    // No GLX on the server, and no other way to GL for the program.
    XSession session({"-extension", "GLX"});
    session.StartProgram({"QT_XCB_GL_INTEGRATION=none"});
    const xcb_window_t panel = session.WaitForWindow("Control");
    ASSERT_NE(session.WaitForWindow("MainForm"), 0u);
    ASSERT_NE(panel, 0u);
    QThread::msleep(1000);
    const auto grab = [&] { return session.Grab(panel); };
    const auto playing = grab();
    session.Click(kStopButton.x(), kStopButton.y());
    EXPECT_TRUE(ChangesFrom(playing, grab)) << "STOP did not become PLAY";
    const auto stopped = grab();
    session.Click(kStopButton.x(), kStopButton.y());
    EXPECT_TRUE(ChangesFrom(stopped, grab)) << "PLAY did not become STOP";

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
}

TEST(EndToEndWithAWindowManager, WindowsSitWhereDescribedAndMinimiseTogether) {
    XSession session;
    session.StartWindowManager();
    session.StartProgram();
    const xcb_window_t main = session.WaitForWindow("MainForm");
    const xcb_window_t panel = session.WaitForWindow("Control");
    ASSERT_NE(main, 0u);
    ASSERT_NE(panel, 0u);
    QThread::msleep(1500);

    // Outer position and size: the window's own area plus the frame the manager reports.
    const auto outer = [&](xcb_window_t w) {
        const std::vector<uint32_t> e = session.Property32(w, "_NET_FRAME_EXTENTS");
        const QPoint p = session.ScreenPosition(w);
        const QRect g = session.GeometryOf(w);
        return e.size() == 4 ? QRect(p.x() - int(e[0]), p.y() - int(e[2]),
                                     g.width() + int(e[0] + e[1]), g.height() + int(e[2] + e[3]))
                             : QRect();
    };
    EXPECT_EQ(outer(main), QRect(198, 124, 382, 359)) << "the render window's outer size is fixed";
    EXPECT_EQ(outer(panel).topLeft(), QPoint(612, 172));
    EXPECT_EQ(session.GeometryOf(panel).size(), QSize(205, 362)); // its own area is fixed

    // The panel stays on top and belongs to the render window.
    EXPECT_EQ(session.Property32(panel, "WM_TRANSIENT_FOR"), std::vector<uint32_t>{main});
    const std::vector<uint32_t> state = session.Property32(panel, "_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), session.AtomOf("_NET_WM_STATE_ABOVE")),
              state.end());

    // Minimising the program hides both windows; restoring shows both.
    const auto within5s = [](auto condition) {
        for (int waited = 0; waited < 5000 && !condition(); waited += 20) QThread::msleep(20);
        return condition();
    };
    session.Xdotool({"windowminimize", QString::number(main)});
    EXPECT_TRUE(within5s([&] { return !session.IsViewable(main) && !session.IsViewable(panel); }));
    session.Xdotool({"windowactivate", QString::number(main)});
    EXPECT_TRUE(within5s([&] { return session.IsViewable(main) && session.IsViewable(panel); }));

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
}

} // namespace
