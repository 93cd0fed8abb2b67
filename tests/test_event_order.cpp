// The order of paints, ticks and input in the render window's event loop, and which paints
// draw a frame. Each run has a private X display of its own, without a window manager or under
// the one that WAVECLOUD_TEST_RUN names, at its scale factor, with its event dispatcher.

#include "ControlValues.h"
#include "FloatingPoint.h"
#include "Unit1.h"
#include "XSession.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

XSession *session = nullptr;
QString windowManager; // empty: none

// Every frame the render window finishes, with the animation state it was drawn from.
struct Frame {
    double rotationSteps, wavePhase;
};
std::vector<Frame> frames; // the state as each frame ends

constexpr double kFramePhase = 31250 * 5e-6; // one frame at the default Wave Speed

} // namespace

// The render window ends each frame with glFinish; this program's own entry point records the
// frame, then hands the call on to the GL.
extern "C" void glFinish() {
    if (MainForm) frames.push_back({MainForm->RotationSteps, MainForm->WavePhase});
    static const auto gl = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "glFinish"));
    gl();
}

namespace {

bool UnderAWindowManager() {
    return !windowManager.isEmpty();
}

// Handles events until the condition holds, for at most five seconds.
template <class Condition> bool WaitFor(Condition condition) {
    for (int waited = 0; waited < 5000 && !condition(); waited += 10) QTest::qWait(10);
    return condition();
}

// Lets the window system carry out what was asked and the program handle all it answers.
void Settle() {
    QTest::qWait(UnderAWindowManager() ? 600 : 300);
}

// The window's size on the X server, in screen pixels.
QSize ServerSize(const QWindow &window) {
    return session->GeometryOf(static_cast<xcb_window_t>(window.winId())).size();
}

// Waits, without handling any event, until the X server has made the window larger than this.
bool ServerHasEnlarged(const QWindow &window, QSize than) {
    for (int waited = 0; waited < 5000; waited += 10) {
        const QSize now = ServerSize(window);
        if (now.width() > than.width() && now.height() > than.height()) {
            QThread::msleep(100); // and the events it sent have reached the program
            return true;
        }
        QThread::msleep(10);
    }
    return false;
}

// A plain window that covers part of the render window while it is shown; the window manager
// neither places nor frames it.
std::unique_ptr<QWidget> Cover(const TMainForm &form) {
    auto cover = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint |
                                                        Qt::X11BypassWindowManagerHint);
    cover->setGeometry(QRect(form.position() + QPoint(40, 40), QSize(120, 100)));
    return cover;
}

class EventOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        Controls.Reset();
        frames.clear();
    }
    void TearDown() override { Controls.Reset(); }
};

// Showing, shrinking, enlarging, covering and uncovering, minimising and restoring, with the
// timer stopped: each paint the window system asks for draws one frame, anything else none.
TEST_F(EventOrder, EachPaintTheWindowSystemAsksForDrawsOneFrame) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    auto cover = Cover(form);
    const auto id = QString::number(form.winId());
    const auto exposed = [&](bool state) {
        EXPECT_TRUE(WaitFor([&] { return form.isExposed() == state; }));
    };
    const auto resizeBy = [&](int dw, int dh) {
        const QSize target = form.size() + QSize(dw, dh);
        form.resize(target);
        EXPECT_TRUE(WaitFor([&] { return form.size() == target; }));
    };

    struct Step {
        const char *what;
        std::function<void()> act;
        int frames;
        bool needsWindowManager;
    };
    const Step steps[] = {
        {"shrink", [&] { resizeBy(-60, -40); }, 0, false},
        {"shrink again", [&] { resizeBy(-20, 0); }, 0, false},
        {"enlarge", [&] { resizeBy(80, 40); }, 1, false},
        {"enlarge the height only", [&] { resizeBy(0, 30); }, 1, false},
        {"cover", [&] { cover->show(); }, 0, false},
        {"uncover", [&] { cover->hide(); }, 1, false},
        {"minimise",
         [&] {
             session->Xdotool({"windowminimize", id}), exposed(false);
         },
         0, true},
        {"restore",
         [&] {
             session->Xdotool({"windowactivate", id}), exposed(true);
         },
         1, true},
        {"hide", [&] { form.hide(), exposed(false); }, 0, false},
        {"show again", [&] { form.show(), exposed(true); }, 1, false},
    };
    form.show();
    exposed(true);
    Settle();
    EXPECT_EQ(frames.size(), 1u) << "show";
    for (int cycle = 0; cycle < 2; ++cycle)
        for (const Step &step : steps) {
            if (step.needsWindowManager && !UnderAWindowManager()) continue;
            SCOPED_TRACE(testing::Message() << step.what << ", cycle " << cycle + 1);
            const std::size_t before = frames.size();
            step.act();
            Settle();
            EXPECT_EQ(frames.size() - before, std::size_t(step.frames));
        }
    EXPECT_EQ(form.RotationSteps, 0.0);
}

// An expose that reaches the program in the same round of events as the quit request, but
// behind it, draws nothing.
TEST_F(EventOrder, NoFrameIsDrawnOnceTheQuitRequestIsTaken) {
    const struct {
        const char *what;
        int interval; // 0: the timer stopped
    } cases[] = {{"stopped", 0}, {"at the fastest speed", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TMainForm form;
        form.Timer1.SetEnabled(false);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        Settle();
        ASSERT_FALSE(frames.empty());
        if (c.interval) {
            form.Timer1.SetInterval(c.interval);
            form.Timer1.SetEnabled(true);
        }

        // The server carries out the enlargement and asks for the new area while the program
        // handles nothing; then the quit request is queued, ahead of what the server sent.
        const QSize size = form.size(), serverSize = ServerSize(form);
        form.resize(size + QSize(100, 80));
        ASSERT_TRUE(ServerHasEnlarged(form, serverSize));
        const std::size_t before = frames.size();
        form.close();
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_GT(form.width(), size.width()) << "the server's answer was not in the last round";
        EXPECT_EQ(frames.size(), before);
        frames.clear();
    }
}

// The first frame after the window is shown comes from the window system's paint, before any
// tick, even when a tick has long been due.
TEST_F(EventOrder, TheFirstFrameOfAShownWindowComesBeforeAnyTick) {
    enum Before { Nothing, Hidden, Minimised };
    const struct {
        const char *what;
        Before before; // what happened to the window before the slow show
        // The slow work after the show: the window system's answers wait for the loop. (A
        // restore is the window manager's to carry out: a tick due before it only counts.)
        bool answersWaiting;
    } cases[] = {{"slow start-up", Nothing, false},
                 {"slow start-up, the answers to the show waiting", Nothing, true},
                 {"shown again after hiding", Hidden, false},
                 {"restored after minimising, the answers waiting", Minimised, true}};
    for (const auto &c : cases) {
        if (c.before == Minimised && !UnderAWindowManager()) continue;
        SCOPED_TRACE(c.what);
        TMainForm form; // the timer counts from here, at 100 ms
        const auto id = QString::number(form.winId());
        if (c.before != Nothing) {
            form.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
            Settle();
            if (c.before == Minimised)
                session->Xdotool({"windowminimize", id});
            else
                form.hide();
            ASSERT_TRUE(WaitFor([&] { return !form.isExposed(); }));
            Settle();
        }
        frames.clear();
        const double steps = form.RotationSteps, phase = form.WavePhase;

        // Slow work while the loop does not run: the next tick is overdue when it starts.
        if (!c.answersWaiting) QThread::msleep(150);
        if (c.before == Minimised)
            session->Xdotool({"windowactivate", id});
        else
            form.show();
        if (c.answersWaiting) QThread::msleep(150);
        QTimer::singleShot(500, [] { QCoreApplication::exit(0); });
        QApplication::exec();

        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames[0].rotationSteps, steps);
        EXPECT_NEAR(frames[0].wavePhase, phase + kFramePhase, 1e-9); // no frame before it
        EXPECT_EQ(frames[1].rotationSteps, steps + 1); // the waiting tick comes right after it
    }
}

// Records the mouse buttons that reach it.
class Pad : public QWidget {
  public:
    explicit Pad(std::vector<std::string> &log)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint),
          log_(log) {
        setGeometry(QRect(QPoint(350, 350) / devicePixelRatioF(), QSize(100, 100)));
    }
    // Its centre in screen pixels.
    QStringList Centre() const {
        const QPoint c = geometry().center() * devicePixelRatioF();
        return {QString::number(c.x()), QString::number(c.y())};
    }

    std::function<void()> onFirstPress;

  protected:
    void mousePressEvent(QMouseEvent *) override {
        log_.push_back("press");
        if (onFirstPress) std::exchange(onFirstPress, nullptr)();
    }
    void mouseReleaseEvent(QMouseEvent *) override { log_.push_back("release"); }

  private:
    std::vector<std::string> &log_;
};

// A click that arrives while the program is busy, in a long frame of a tick, in the handler of
// another event or before the loop runs, is handled before the next tick, however overdue that
// tick is.
TEST_F(EventOrder, InputThatArrivesDuringALongFrameComesBeforeTheNextTick) {
    enum Busy {
        InATick,
        InAQueuedCall,
        InAnInputHandler,
        InAnInputHandlerBeforeATick,
        BeforeTheLoop
    };
    const struct {
        const char *what;
        Busy busy;
        int interval;                   // ms
        const char *slow;               // how long the slow work takes after its click, in seconds
        std::vector<std::string> after; // what comes between the slow work and the next tick
    } cases[] = {
        {"a long tick", InATick, 1, "0.1", {"press", "release"}},
        {"a long queued call", InAQueuedCall, 1, "0.1", {"press", "release"}},
        // A first click's press starts the slow work; its release is already waiting. The
        // press comes while the timer is not due yet, or while a due tick lets input go first.
        {"a long input handler", InAnInputHandler, 100, "0.3", {"release", "press", "release"}},
        {"a long input handler before a tick",
         InAnInputHandlerBeforeATick,
         1,
         "0.1",
         {"release", "press", "release"}},
        {"slow work before the loop", BeforeTheLoop, 1, "0.1", {"press", "release"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        Pad pad(log);
        pad.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pad));
        session->Xdotool(QStringList{"mousemove"} + pad.Centre());
        Settle();

        // Real input from the X server, arriving while the program is busy for a while.
        const auto busy = [&] {
            log.push_back("busy");
            session->Xdotool({"click", "1", "sleep", c.slow});
        };
        if (c.busy == InAnInputHandler) {
            pad.onFirstPress = busy;
            session->Xdotool({"click", "1"});
        }
        int ticks = 0, ticksAfterBusy = 0;
        TTimer timer(c.interval, [&] {
            log.push_back("tick");
            if (std::find(log.begin(), log.end(), "busy") != log.end() && ++ticksAfterBusy == 3)
                QCoreApplication::exit(0);
            if (++ticks == 5) {
                if (c.busy == InATick) busy();
                if (c.busy == InAnInputHandlerBeforeATick) {
                    pad.onFirstPress = busy;
                    session->Xdotool({"click", "1"});
                }
                if (c.busy == InAQueuedCall)
                    QMetaObject::invokeMethod(qApp, busy, Qt::QueuedConnection);
            }
        });
        if (c.busy == BeforeTheLoop) busy();
        QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
        ASSERT_EQ(QApplication::exec(), 0);

        const auto at = std::find(log.begin(), log.end(), "busy");
        ASSERT_NE(at, log.end());
        const auto nextTick = std::find(at, log.end(), "tick");
        EXPECT_EQ(std::vector<std::string>(at + 1, nextTick), c.after);
    }
}

} // namespace

int main(int argc, char **argv) {
    EstablishFloatingPoint();
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    // The run: window manager ("none", "openbox", "icewm"), scale factor, event dispatcher
    // ("glib", or "unix" for Qt's own).
    const QStringList run =
        qEnvironmentVariable("WAVECLOUD_TEST_RUN", QStringLiteral("none:1:glib")).split(':');
    if (run.size() != 3) return 2;
    XSession x;
    session = &x;
    if (run[0] != "none") windowManager = run[0];
    if (UnderAWindowManager()) x.StartWindowManager(windowManager);
    qputenv("DISPLAY", x.display().toLatin1());
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_SCALE_FACTOR", run[1].toLatin1());
    if (run[2] == "unix") qputenv("QT_NO_GLIB", "1");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
