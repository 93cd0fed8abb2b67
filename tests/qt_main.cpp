// Entry point of the test programs that open windows: the floating-point environment and the
// application object come first, as in the program itself. Each test process has an X display
// of its own, so that windows of tests running at the same time never cover one another (a
// covered window is asked for no paint).

#include "FloatingPoint.h"
#include "XSession.h"

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char **argv) {
    EstablishFloatingPoint();
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    XSession display;
    qputenv("DISPLAY", display.display().toLatin1());
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
