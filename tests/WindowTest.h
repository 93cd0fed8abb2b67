#pragma once

// The in-process window tests: the program's windows in this process, on a private X display
// of the test's own (window_test_main.cpp). Which display, window manager, scale factor and
// event dispatcher a run has comes from WAVECLOUD_TEST_RUN ("manager:scale:dispatcher", for
// example "openbox:1.5:glib"; the scale may also be "xftdpi192", the desktop's Xft.dpi). The
// manager "offscreen" runs on Qt's offscreen platform, without any display: no session then.
// A fourth part names the font family that stands in for the panel's, by default the tests' own
// (TestFonts.h): "none:1:glib:Noto Sans".

#include "XSession.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QTest>
#include <QTimer>

#include <string>

struct TestRun {
    XSession *session = nullptr; // none on the offscreen platform
    QString windowManager;       // empty: none
    double scale = 1.0;          // the device pixel ratio the run expects
    QString font;                // the family that stands in for the panel's font
    bool UnderAWindowManager() const { return !windowManager.isEmpty(); }
};
const TestRun &Run();

// Why a run cannot hold a case, from the run's description and the case's parameter name alone
// (what follows the last '/' of its name; empty without one): the reason, or null.
using RunCannotHold = const char *(*)(const TestRun &run, const std::string &parameter);

// Names the runs a case cannot hold: "Suite.Name" as written, without instantiation or
// parameter, or "Suite.*" for all of a suite's cases. The run decides it before it starts
// anything, so that one started for a case it cannot hold starts no display and no manager
// (on Qt's offscreen platform then); the case skips itself by SKIP_IF_THE_RUN_CANNOT_HOLD_IT,
// first thing in its SetUp.
struct RunLimit {
    RunLimit(const char *testCase, RunCannotHold why);
};
// The reason the run cannot hold the case now running, or null.
const char *WhyTheRunCannotHoldThisCase();
#define SKIP_IF_THE_RUN_CANNOT_HOLD_IT()                                                           \
    do {                                                                                           \
        if (const char *why = WhyTheRunCannotHoldThisCase()) GTEST_SKIP() << why;                  \
    } while (false)
// A case and the runs it cannot hold, in one place.
#define TEST_F_LIMITED(fixture, name, why)                                                         \
    const RunLimit fixture##_##name##_limit{#fixture "." #name, why};                              \
    TEST_F(fixture, name)
#define TEST_P_LIMITED(fixture, name, why)                                                         \
    const RunLimit fixture##_##name##_limit{#fixture "." #name, why};                              \
    TEST_P(fixture, name)

// Handles events until the condition holds or the bound is reached; the result names what was
// waited for when it ran out.
template <class Condition>
::testing::AssertionResult WaitHandlingEvents(Condition condition, const char *what,
                                              int ms = WaitBoundMs()) {
    if (QTest::qWaitFor(condition, ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << ms << " ms for: " << what;
}

// Runs the event loop until something ends it, at most for the bound (a timer of this call's
// own ends it then); the result names what was waited for when it ran out, or the exit code
// the loop ended with if that was not 0.
inline ::testing::AssertionResult LoopEnds(const char *what, int ms = WaitBoundMs()) {
    bool ranOut = false;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&] {
        ranOut = true;
        QCoreApplication::exit(1);
    });
    bound.start(ms);
    const int code = QCoreApplication::exec();
    if (ranOut) return ::testing::AssertionFailure() << "waited " << ms << " ms for: " << what;
    if (code != 0) return ::testing::AssertionFailure() << "the loop ended with " << code;
    return ::testing::AssertionSuccess();
}

// Handles events until every event the X server sent this process before now has been
// handled: a marker goes through the server and comes back behind them. With
// QEventLoop::X11ExcludeTimers no timer runs meanwhile, as while a due tick lets events through.
::testing::AssertionResult
HandleEverythingTheServerSent(QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);
