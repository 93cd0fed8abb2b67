// Entry point of the test programs that open windows: the floating-point environment and the
// application object come first, as in the program itself.

#include "FloatingPoint.h"

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char **argv) {
    EstablishFloatingPoint();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
