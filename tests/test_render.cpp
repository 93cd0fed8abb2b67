// The render window on a real X display with Mesa's GL: creation, resize, ticks, the timer's
// rules, the main-window rule and the floating-point environment.

#include "ControlValues.h"
#include "FloatingPoint.h"
#include "Frame.h"
#include "GlProbes.h"
#include "Guard.h"
#include "Unit1.h"
#include "Waits.h"
#include "Wave.h"
#include "WindowTest.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>

#include <GL/gl.h>
#include <GL/glu.h>
#include <GL/glx.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <fpu_control.h>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <thread>
#include <xmmintrin.h>

namespace {

class RenderWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { Controls.Reset(); }
    void TearDown() override { Controls.Reset(); }

    // Shows the window and waits until the first frame has been drawn; where there is no GL
    // (the offscreen run), until the window is exposed. (Waits are GoogleTest assertions: a
    // failing QTRY_VERIFY only returns, unseen.)
    static void ShowAndWait(TMainForm &form) {
        form.show();
        if (!form.GLContext) {
            ASSERT_TRUE(WaitHandlingEvents([&] { return form.isExposed(); }, "the window exposed"));
            return;
        }
        ASSERT_TRUE(WaitHandlingEvents([&] { return form.WavePhase > 0.0; }, "the first frame"));
    }
};

// The perspective matrix for a vertical field of view, written out from its definition.
std::array<double, 16> Perspective(double fovy, double aspect, double zNear, double zFar) {
    const double f = 1.0 / std::tan(fovy * M_PI / 360.0);
    return {f / aspect,
            0,
            0,
            0,
            0,
            f,
            0,
            0,
            0,
            0,
            (zFar + zNear) / (zNear - zFar),
            -1,
            0,
            0,
            2 * zFar * zNear / (zNear - zFar),
            0};
}

void ExpectProjection(const std::array<double, 16> &expected) {
    const auto m = Matrix(GL_PROJECTION_MATRIX);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], expected[i], 1e-5) << "element " << i;
}

TEST_F(RenderWindowTest, CreationAppliesTheDescriptionAndBuildsTheContext) {
    TMainForm form;
    EXPECT_EQ(MainForm, &form);
    EXPECT_FALSE(form.isVisible());
    ASSERT_NE(form.GLContext, nullptr);
    EXPECT_EQ(QOpenGLContext::currentContext(), form.GLContext.get());
    EXPECT_TRUE(form.GLContext->format().swapBehavior() == QSurfaceFormat::DoubleBuffer);
    EXPECT_GE(form.GLContext->format().depthBufferSize(), 24);

    EXPECT_EQ(form.title(), "MainForm");
    EXPECT_EQ(form.framePosition(), QPoint(198, 124));
    EXPECT_EQ(form.Width(), 382); // no window manager here: no frame
    EXPECT_EQ(form.Height(), 359);
    const Qt::WindowFlags flags = form.flags();
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowSystemMenuHint));

    EXPECT_EQ(Viewport(), (std::array<GLint, 4>{0, 0, 382, 359}));
    ExpectProjection(Perspective(35.0, 382.0 / 359.0, 1.0, 100.0));

    // The animation state is the window's own, reached process-wide.
    EXPECT_EQ(Animation.WavePhase, &form.WavePhase);
    EXPECT_EQ(Animation.RotationSteps, &form.RotationSteps);
    EXPECT_EQ(form.WavePhase, 0.0);
    EXPECT_EQ(form.RotationSteps, 0.0);
    EXPECT_TRUE(form.Timer1.Enabled());
    EXPECT_EQ(form.Timer1.Interval(), 100);
}

TEST_F(RenderWindowTest, ResizeSetsTheViewportButKeepsTheProjection) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    ShowAndWait(form);
    for (QSize size : {QSize(600, 300), QSize(200, 450), QSize(382, 359)}) {
        form.resize(size);
        // The size change is reported when the X server has carried it out.
        const Rect4 viewport{0, 0, size.width(), size.height()};
        EXPECT_TRUE(WaitHandlingEvents([&] { return Viewport() == viewport; }, "the new viewport"));
        ExpectProjection(Perspective(35.0, 382.0 / 359.0, 1.0, 100.0));
        EXPECT_EQ(QOpenGLContext::currentContext(), form.GLContext.get());
    }
}

TEST_F(RenderWindowTest, ATickCountsWhenUseRotateIsCheckedAndAlwaysPaintsAtOnce) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    ShowAndWait(form);

    const struct {
        bool useRotate;
        double steps;
    } cases[] = {{true, 1.0}, {false, 0.0}, {true, 1.0}};
    for (const auto &c : cases) {
        Controls.SetChecked(Box::CheckBox1, c.useRotate);
        const double steps = form.RotationSteps, phase = form.WavePhase;
        form.Timer1Timer();
        // The frame has been drawn to its end before the tick returned.
        EXPECT_EQ(form.RotationSteps, steps + c.steps);
        EXPECT_NEAR(form.WavePhase - phase, kFramePhase, 1e-9);
    }
}

TEST_F(RenderWindowTest, AHiddenWindowOnlyCounts) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    for (int n = 0; n < 3; ++n) form.Timer1Timer();
    EXPECT_EQ(form.RotationSteps, 3.0);
    EXPECT_EQ(form.WavePhase, 0.0);

    ShowAndWait(form);
    form.hide();
    ASSERT_TRUE(WaitHandlingEvents([&] { return !form.isExposed(); }, "the window unexposed"));
    const double phase = form.WavePhase;
    form.Timer1Timer();
    EXPECT_EQ(form.RotationSteps, 4.0);
    EXPECT_EQ(form.WavePhase, phase);
}

TEST_F(RenderWindowTest, TheTimerTicksAndDrawsOnItsOwn) {
    TMainForm form;
    form.Timer1.SetInterval(10);
    ShowAndWait(form);
    // Counted from the first frame: a tick that came while the window was not yet exposed
    // counted without drawing.
    const double steps = form.RotationSteps, phase = form.WavePhase;
    ASSERT_TRUE(WaitHandlingEvents([&] { return form.RotationSteps >= steps + 3; }, "three ticks"));
    EXPECT_GE(form.WavePhase - phase, 3 * kFramePhase - 1e-9);
}

// Does one step to the timer and checks what it leaves; a failure names the step and points
// at its own line, not at the check's.
template <class Action, class Check>
void Step(const char *what, Action action, Check check,
          std::source_location at = std::source_location::current()) {
    const ::testing::ScopedTrace trace(at.file_name(), int(at.line()), what);
    action();
    check();
}

TEST_F(RenderWindowTest, TimerRestartsOnlyForAChange) {
    TMainForm form;
    TTimer &timer = form.Timer1;
    const auto remaining = [&] { return timer.RemainingTime(); };

    // Intervals long enough that no wait here, however slow the machine, reaches a tick.
    timer.SetInterval(10000);
    QTest::qWait(300);
    Step(
        "the same interval: the count goes on", [&] { timer.SetInterval(10000); },
        [&] { EXPECT_LE(remaining(), 9750); });
    Step(
        "enabled while enabled: the count goes on", [&] { timer.SetEnabled(true); },
        [&] { EXPECT_LE(remaining(), 9750); });
    Step(
        "a different interval: restarts", [&] { timer.SetInterval(20000); },
        [&] { EXPECT_GT(remaining(), 18000); });

    timer.SetEnabled(false);
    Step(
        "an interval while stopped: stored, not started", [&] { timer.SetInterval(50); },
        [&] {
            EXPECT_FALSE(timer.Enabled());
            EXPECT_EQ(timer.Interval(), 50);
            QTest::qWait(150);
            EXPECT_EQ(form.RotationSteps, 0.0);
        });

    timer.SetInterval(2000);
    Step(
        "enabled: starts at the new interval", [&] { timer.SetEnabled(true); },
        [&] {
            EXPECT_GT(remaining(), 1000);
            EXPECT_TRUE(WaitHandlingEvents([&] { return form.RotationSteps >= 1; }, "a tick"));
        });
}

// A tick that fell due while the timer was held waits for the hold's end; a restart before
// then (a new interval, or STOP then PLAY) discards it, and the release delivers nothing.
TEST_F(RenderWindowTest, ARestartDiscardsATickWaitingOnAHold) {
    const struct {
        const char *what;
        void (*restart)(TTimer &);
    } cases[] = {
        {"a new interval", [](TTimer &t) { t.SetInterval(60000); }},
        {"stopped and started again",
         [](TTimer &t) {
             t.SetEnabled(false);
             t.SetInterval(60000); // while stopped: no restart of its own
             t.SetEnabled(true);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ticks = 0;
        TTimer timer(1, [&] { ++ticks; });
        timer.Hold(60000);
        QTest::qWait(50); // the loop runs past the 1 ms: the tick falls due, and waits
        ASSERT_EQ(ticks, 0) << "a tick came through the hold";
        c.restart(timer);
        timer.Release();
        QTest::qWait(50);
        EXPECT_EQ(ticks, 0) << "the tick of the old count was delivered";
    }
}

// A hold ends at the shorter of the bounds given while it lasts; one given anew replaces what
// was left, longer or shorter, and one without a bound lasts until the release.
TEST_F(RenderWindowTest, AHoldEndsAtItsShortestBoundUnlessGivenAnew) {
    const struct {
        const char *what;
        void (*hold)(TTimer &);
        bool endsByItself; // within the wait bound, far below the longer holds
    } cases[] = {
        {"a shorter bound after a longer one", [](TTimer &t) { t.Hold(600000), t.Hold(30); }, true},
        {"a longer bound after a shorter one", [](TTimer &t) { t.Hold(30), t.Hold(600000); }, true},
        {"a shorter bound given anew after a longer one",
         [](TTimer &t) { t.HoldAnew(600000), t.HoldAnew(30); }, true},
        {"a longer bound given anew after a shorter one",
         [](TTimer &t) { t.Hold(30), t.HoldAnew(600000); }, false},
        {"a bound after none", [](TTimer &t) { t.HoldAnew(TTimer::kUntilReleased), t.Hold(30); },
         true},
        {"none after a bound", [](TTimer &t) { t.Hold(30), t.HoldAnew(TTimer::kUntilReleased); },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ticks = 0;
        TTimer timer(1, [&] { ++ticks; });
        c.hold(timer);
        if (c.endsByItself) {
            EXPECT_TRUE(WaitHandlingEvents([&] { return ticks > 0; }, "the hold's end"));
            EXPECT_FALSE(timer.Held());
            continue;
        }
        QTest::qWait(300); // ten times the shorter bound: the tick has fallen due, and waits
        EXPECT_EQ(ticks, 0) << "the hold ended at the bound it had before";
        EXPECT_TRUE(timer.Held());
        timer.Release();
        EXPECT_TRUE(WaitHandlingEvents([&] { return ticks > 0; }, "the tick after the release"));
    }
}

// A hold that begins while a due tick lets events through (a map handled in its rounds) keeps
// that tick waiting until the release. An event that queues itself again runs in every round
// of the loop; it sees the tick in its rounds as the first run after the timer, due before,
// has started its next count.
TEST_F(RenderWindowTest, AHoldGivenWhileADueTickLetsEventsThroughKeepsItWaiting) {
    int ticks = 0;
    TTimer timer(20, [&] { ++ticks; });
    bool due = false, heldInRounds = false, afterRounds = false;
    int ticksAfterRounds = -1;
    std::function<void()> watch = [&] {
        if (!due) {
            due = timer.RemainingTime() == 0;
        } else if (timer.RemainingTime() > 0) {
            timer.HoldAnew(TTimer::kUntilReleased);
            heldInRounds = true;
            // Timers wait while the tick lets events through: this one runs once it is done.
            QTimer::singleShot(1, [&] {
                afterRounds = true;
                ticksAfterRounds = ticks;
            });
            return;
        }
        QMetaObject::invokeMethod(qApp, watch, Qt::QueuedConnection);
    };
    watch();
    ASSERT_TRUE(WaitHandlingEvents([&] { return afterRounds; }, "the rounds of a due tick"));
    ASSERT_TRUE(heldInRounds);
    EXPECT_EQ(ticksAfterRounds, 0) << "the tick went through the hold begun in its rounds";
    EXPECT_TRUE(timer.Held());
    timer.Release();
    EXPECT_TRUE(WaitHandlingEvents([&] { return ticks > 0; }, "the tick after the release"));
}

TEST_F(RenderWindowTest, TicksDoNotPileUpBehindASlowFrame) {
    // The first tick is a slow frame, the later ones quick. The ticks that fell due during the
    // slow one are merged into one, delivered after it; piled up, a dozen would follow it back
    // to back.
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> ticks; // when each tick began, in ms
    qint64 slowEnded = 0;
    TTimer timer(5, [&] {
        ticks.push_back(clock.elapsed());
        if (ticks.size() > 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        slowEnded = clock.elapsed();
    });
    ASSERT_TRUE(WaitHandlingEvents([&] { return ticks.size() >= 6; }, "six ticks"));
    // Two ticks of a 5 ms timer never come within 4 ms of each other.
    const auto soonAfter = std::count_if(ticks.begin() + 1, ticks.end(), [&](qint64 t) {
        return t >= slowEnded && t <= slowEnded + 4;
    });
    EXPECT_LE(soonAfter, 1);
}

// The place and outer size as the platform's geometry gives them, needing no GL: on X11 from
// the server, elsewhere (the offscreen run) from Qt's frame geometry, where the window is
// fitted into its outer size around the frame the platform gives it, at its place.
TEST_F(RenderWindowTest, OpensAtItsPlaceWithItsOuterSizeAndFollowsAResize) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    EXPECT_EQ(form.framePosition(), QPoint(198, 124));
    EXPECT_EQ(QSize(form.Width(), form.Height()), QSize(382, 359));
    form.show();
    EXPECT_TRUE(WaitHandlingEvents(
        [&] { return form.frameGeometry() == QRect(198, 124, 382, 359); }, "the fitted window"))
        << "frame " << form.frameGeometry().x() << "," << form.frameGeometry().y() << " "
        << form.frameGeometry().width() << "x" << form.frameGeometry().height();
    EXPECT_EQ(QSize(form.Width(), form.Height()), QSize(382, 359));
    const QMargins frame = form.frameMargins();
    form.resize(500, 300);
    EXPECT_TRUE(WaitHandlingEvents(
        [&] {
            return QSize(form.Width(), form.Height()) ==
                   QSize(500 + frame.left() + frame.right(), 300 + frame.top() + frame.bottom());
        },
        "the outer size after the resize"));
}

TEST_F(RenderWindowTest, ClosingTheMainWindowQueuesTheEndOfTheLoop) {
    TMainForm form;
    form.Timer1.SetInterval(1); // frames back to back
    ShowAndWait(form);

    // What an event queued right ahead of the request and one right behind it find: ahead,
    // the loop still going on (the timer runs); behind, the request taken (the timer stopped).
    std::optional<bool> runningAhead, runningBehind;
    double phaseAtQuit = -1;
    QTimer::singleShot(0, [&] {
        QMetaObject::invokeMethod(
            &form,
            [&] {
                runningAhead = form.Timer1.Enabled();
                phaseAtQuit = form.WavePhase;
            },
            Qt::QueuedConnection);
        EXPECT_FALSE(form.close()); // the main window is not hidden...
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.handle() != nullptr);
        QMetaObject::invokeMethod(
            &form, [&] { runningBehind = form.Timer1.Enabled(); }, Qt::QueuedConnection);
    });
    // ...its closing ends the loop, after the events queued ahead of it, and no frame is
    // drawn once the request has been taken.
    EXPECT_TRUE(LoopEnds("the loop to end after the render window's close"));
    EXPECT_EQ(runningAhead, std::optional(true)) << "the event queued ahead of the request";
    EXPECT_NE(runningBehind, std::optional(true))
        << "an event queued right behind the request was handled before it";
    EXPECT_EQ(form.WavePhase, phaseAtQuit);
    EXPECT_FALSE(form.Timer1.Enabled());
}

TEST_F(RenderWindowTest, DestructionReleasesTheContextAndTheAnimationState) {
    auto *form = new TMainForm;
    ASSERT_NE(glXGetCurrentContext(), nullptr);
    delete form;
    EXPECT_EQ(MainForm, nullptr);
    EXPECT_EQ(glXGetCurrentContext(), nullptr);
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
    // The scene still finds an animation state without a window.
    EXPECT_NE(Animation.WavePhase, nullptr);
    EXPECT_EQ(*Animation.WavePhase, 0.0);
}

TEST_F(RenderWindowTest, FloatingPointEnvironmentHoldsAfterTheContextExists) {
    TMainForm form;
    ShowAndWait(form);

    fpu_control_t word = 0;
    _FPU_GETCW(word);
    // All six exceptions masked, 64-bit significand, round to nearest; also the C library's
    // default, loaded whenever the unit is reset.
    EXPECT_EQ(word & 0x1F3F, 0x133F);
    EXPECT_EQ(__fpu_control, 0x133F);
    EXPECT_EQ(_mm_getcsr() & 0x7F80, 0x1F80u); // SSE: all masked, round to nearest
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_EQ(fegetexcept(), 0);

    volatile double zero = 0.0, one = 1.0;
    EXPECT_TRUE(std::isinf(one / zero));
    EXPECT_TRUE(std::isnan(zero / zero));
    EXPECT_EQ(std::lrint(2.5), 2);
    EXPECT_EQ(std::lrint(3.5), 4);
}

TEST_F(RenderWindowTest, AnExceptionInAHandlerIsShownAndTheProgramGoesOn) {
    QString shown;
    QTimer::singleShot(50, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shown = box->text();
        box->accept();
    });
    bool after = false;
    Guarded([] { throw std::runtime_error("out of range"); });
    Guarded([&] { after = true; });
    EXPECT_EQ(shown, "out of range");
    EXPECT_TRUE(after);
}

// The colours the ramp can give: each band holds one component at 0 or 255 while another runs.
bool OnTheRamp(Pixel p) {
    return (p.r == 0 && p.b == 255) || (p.g == 0 && p.b == 255) || (p.r == 255 && p.g == 0) ||
           (p.r == 255 && p.b == 0) || (p.r == 255 && p.g == 255);
}

TEST_F(RenderWindowTest, TheFirstFrameInPixels) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    ShowAndWait(form);
    form.WavePhase = 0.0;
    form.RotationSteps = 0.0;
    DrawFrame(); // into the back buffer, which only this window sees

    const int w = form.Width(), h = form.Height();
    const ReadBack frame = ReadBackBuffer(w, h);
    const auto at = [&](int x, int y) { return frame.At(x, y); };
    const auto isBackground = IsBackground;
    const auto isWhite = [](Pixel p) { return p.r == 255 && p.g == 255 && p.b == 255; };

    // The clear colour (0, 0.1, 0.2) around the cube.
    for (auto [x, y] : {std::pair{2, 2}, {w - 3, 2}, {2, h - 3}, {w - 3, h - 3}})
        EXPECT_TRUE(isBackground(at(x, y))) << x << "," << y;

    // Every pixel is background, a white line or a point in one of the ramp's colours.
    int white = 0, ramp = 0, other = 0;
    bool band[5] = {};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Pixel p = at(x, y);
            if (isBackground(p)) continue;
            if (isWhite(p))
                ++white;
            else if (OnTheRamp(p)) {
                ++ramp;
                band[p.r == 0                 ? 0
                     : p.g == 0 && p.b == 255 ? 1
                     : p.g == 0               ? 2
                     : p.b == 0               ? 3
                                              : 4] = true;
            } else
                ++other;
        }
    EXPECT_EQ(other, 0);
    EXPECT_GT(white, 300);
    EXPECT_GT(ramp, 5000);
    for (int b = 0; b < 5; ++b) EXPECT_TRUE(band[b]) << "no pixel of band " << b;

    // The front face's top edge lies in front of every point: the depth test keeps it white
    // even where points behind it, drawn later, reach over it.
    GLdouble model[16], projection[16];
    GLint viewport[4];
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    GLdouble x0, y0, x1, y1, z;
    gluProject(-1, 1, 1, model, projection, viewport, &x0, &y0, &z);
    gluProject(1, 1, 1, model, projection, viewport, &x1, &y1, &z);
    int columns = 0, whiteColumns = 0;
    for (int x = int(x0) + 2; x <= int(x1) - 2; ++x, ++columns) {
        const int y = int(std::lround(y0));
        if (isWhite(at(x, y)) || isWhite(at(x, y - 1)) || isWhite(at(x, y + 1))) ++whiteColumns;
    }
    EXPECT_GT(columns, 100);
    EXPECT_EQ(whiteColumns, columns);
}

// A shown window that a window manager never maps (it takes the map request and does nothing
// with it): its ticks wait for the first paint no longer than the bound for an unmapped show,
// and then count.
TEST_F(RenderWindowTest, AShownWindowNeverMappedTicksAfterItsBound) {
    if (!::Run().session || ::Run().UnderAWindowManager()) GTEST_SKIP() << "needs a bare X display";
    XSession &session = *::Run().session;
    xcb_connection_t *c = session.connection();
    // The test takes the map requests, as a window manager does, and answers none.
    const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_generic_error_t *taken = xcb_request_check(
        c, xcb_change_window_attributes_checked(c, session.Root(), XCB_CW_EVENT_MASK, &redirect));
    std::free(taken);
    ASSERT_EQ(taken, nullptr) << "another client takes the map requests";
    {
        TMainForm form;
        form.Timer1.SetInterval(10);
        QElapsedTimer shown;
        shown.start();
        form.show();
        const double steps = form.RotationSteps;
        EXPECT_TRUE(WaitHandlingEvents([&] { return form.RotationSteps > steps; },
                                       "a tick of the window never mapped"));
        // A coarse timer may end the hold up to 5 % early.
        EXPECT_GE(shown.elapsed(), kUnmappedShowMs * 95 / 100) << "ticked before the bound";
        xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, xcb_window_t(form.winId())), nullptr);
        EXPECT_TRUE(a && a->map_state == XCB_MAP_STATE_UNMAPPED) << "the window was mapped";
        std::free(a);
        form.hide();
    }
    const uint32_t none = 0;
    xcb_change_window_attributes(c, session.Root(), XCB_CW_EVENT_MASK, &none);
    session.RoundTrip();
}

} // namespace
