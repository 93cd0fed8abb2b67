// The real program on a private virtual display, driven from outside.

#include "XSession.h"

#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Program, OpensTheRenderWindowAsDescribedAndEndsWithZeroWhenItIsClosed) {
    XSession session;
    session.StartProgram();
    const xcb_window_t main = session.WaitForWindow("MainForm");
    ASSERT_NE(main, 0u);
    const XSession::Geometry g = session.GeometryOf(main);
    EXPECT_EQ(g.x, 198);
    EXPECT_EQ(g.y, 124);
    EXPECT_EQ(g.width, 382);
    EXPECT_EQ(g.height, 359);

    session.Close(main);
    EXPECT_EQ(session.WaitForExit(2000), 0);
}

TEST(Program, RunsAndClosesCleanlyOnADisplayWithoutGL) {
    XSession session({"-extension", "GLX"});
    session.StartProgram();
    const xcb_window_t main = session.WaitForWindow("MainForm");
    ASSERT_NE(main, 0u);
    QThread::msleep(500); // a few ticks come and go without a context
    EXPECT_EQ(session.WaitForExit(0), std::nullopt) << "the program ended by itself";
    session.Close(main);
    EXPECT_EQ(session.WaitForExit(2000), 0);
}

} // namespace
