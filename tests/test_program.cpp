// The real program on a private virtual display, driven from outside.

#include "XSession.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Program, OpensTheRenderWindowAsDescribedAndEndsWithZeroWhenItIsClosed) {
    XSession session;
    const XSession::Windows w = session.StartProgramAndWaitForWindows();
    const xcb_window_t main = w.main;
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
    EXPECT_EQ(session.WaitForExit(), 0);
}

TEST(Program, ShowsThePanelFirstAndEndsWithZeroWhenThePanelIsClosed) {
    XSession session;
    session.StartProgram();
    // Watch the windows appear: the panel is never missing while the render window is there.
    xcb_window_t panel = 0, main = 0;
    bool mainFirst = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (xcb_window_t w : session.MappedWindows()) {
                const QString caption = session.Caption(w);
                if (caption == "Control") panel = w;
                if (caption == "MainForm") main = w;
            }
            mainFirst = mainFirst || (main && !panel);
            return panel && main;
        },
        "both windows mapped"));
    EXPECT_FALSE(mainFirst) << "the render window came before the panel";
    EXPECT_EQ(session.GeometryOf(panel), QRect(612, 172, 205, 362));

    // Closed once the program runs its loop (the render window shows its first frame) ...
    ASSERT_TRUE(WaitUntil([&] { return session.ShowsAFrame(main); }, "the first frame"));
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

TEST(Program, EndsWithZeroWhenThePanelIsClosedBeforeTheLoopRuns) {
    // ... and as soon as the panel is there, the close waiting for the loop.
    XSession session;
    session.StartProgram();
    const xcb_window_t panel = session.WaitForWindow("Control");
    ASSERT_NE(panel, 0u);
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

TEST(Program, RunsAndClosesCleanlyOnADisplayWithoutGL) {
    XSession session({"-extension", "GLX"});
    session.StartProgram({"QT_XCB_GL_INTEGRATION=none"});
    const xcb_window_t main = session.WaitForWindow("MainForm");
    ASSERT_NE(main, 0u);
    // A few ticks come and go without a context: the program is still there after them.
    EXPECT_EQ(session.WaitForExit(1000), std::nullopt) << "the program ended by itself";
    session.Close(main);
    EXPECT_EQ(session.WaitForExit(), 0);
}

} // namespace
