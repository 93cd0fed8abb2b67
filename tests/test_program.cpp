// The real program on a private virtual display, driven from outside.

#include "XSession.h"

#include <gtest/gtest.h>
#include <QThread>

#include <algorithm>

namespace {

TEST(Program, OpensTheRenderWindowAsDescribedAndEndsWithZeroWhenItIsClosed) {
    XSession session;
    session.StartProgram();
    const xcb_window_t main = session.WaitForWindow("MainForm");
    ASSERT_NE(main, 0u);
    EXPECT_EQ(session.GeometryOf(main), QRect(198, 124, 382, 359)); // no frame without a manager

    // Window-manager hints: sizeable, movable, minimisable, maximisable and closable, with a
    // caption and a frame but no buttons on it.
    const std::vector<uint32_t> hints = session.Property32(main, "_MOTIF_WM_HINTS");
    ASSERT_GE(hints.size(), 3u);
    EXPECT_EQ(hints[0] & 3u, 3u);              // functions and decorations given
    EXPECT_EQ(hints[1], 2u | 4 | 8 | 16 | 32); // resize, move, minimise, maximise, close
    EXPECT_EQ(hints[2], 2u | 4 | 8);           // border, resize handles, title only

    session.Close(main);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
}

TEST(Program, ShowsThePanelFirstAndEndsWithZeroWhenThePanelIsClosed) {
    XSession session;
    session.StartProgram();
    // Watch the windows appear: the panel is never missing while the render window is there.
    xcb_window_t panel = 0, main = 0;
    for (int polls = 0; polls < 5000 && !(panel && main); ++polls) {
        for (xcb_window_t w : session.MappedWindows()) {
            const QString caption = session.Caption(w);
            if (caption == "Control") panel = w;
            if (caption == "MainForm") main = w;
        }
        EXPECT_TRUE(panel || !main) << "the render window came before the panel";
        QThread::msleep(2);
    }
    ASSERT_NE(panel, 0u);
    ASSERT_NE(main, 0u);
    EXPECT_EQ(session.GeometryOf(panel), QRect(612, 172, 205, 362));

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
}

TEST(Program, RunsAndClosesCleanlyOnADisplayWithoutGL) {
    XSession session({"-extension", "GLX"});
    session.StartProgram({"QT_XCB_GL_INTEGRATION=none"});
    const xcb_window_t main = session.WaitForWindow("MainForm");
    ASSERT_NE(main, 0u);
    QThread::msleep(500); // a few ticks come and go without a context
    EXPECT_EQ(session.WaitForExit(0), std::nullopt) << "the program ended by itself";
    session.Close(main);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
}

} // namespace
