// The order of paints, ticks and input in the render window's event loop, and which paints
// draw a frame, in each of the runs (window manager, scale factor, event dispatcher) that the
// build lists.

#include "ControlValues.h"
#include "GlProbes.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Waits.h"
#include "WindowTest.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QSlider>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QWidget>

#include <dlfcn.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every frame the render window finishes, with the animation state it was drawn from.
struct Frame {
    double rotationSteps, wavePhase;
};
std::vector<Frame> frames; // the state as each frame ends

} // namespace

// The render window ends each frame with glFinish; this program's own entry point records the
// frame, then hands the call on to the GL.
extern "C" void glFinish() {
    if (MainForm) frames.push_back({MainForm->RotationSteps, MainForm->WavePhase});
    static const auto gl = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "glFinish"));
    gl();
}

namespace {

XSession &Session() {
    return *Run().session;
}

bool UnderAWindowManager() {
    return Run().UnderAWindowManager();
}

// mutter composites: the server asks for no paint when one of its windows is uncovered or
// restored (the window's contents are kept), and a minimised window stays mapped.
bool UnderACompositor() {
    return Run().windowManager.startsWith("mutter");
}

// The runs some cases cannot hold, decided before a run starts anything.
const char *NeedsAManager(const TestRun &run, const std::string &) {
    return run.UnderAWindowManager() ? nullptr : "needs a window manager";
}
const char *NeedsAManagerThatCanEnd(const TestRun &run, const std::string &) {
    if (run.windowManager == "mutter-wayland") return "that manager is the display";
    return NeedsAManager(run, {});
}
const char *PlacesItsWindowsItself(const TestRun &run, const std::string &) {
    return run.UnderAWindowManager() ? "a window manager places windows itself" : nullptr;
}
const char *ActsAsTheManager(const TestRun &run, const std::string &) {
    return run.UnderAWindowManager() ? "the test acts as the window manager itself" : nullptr;
}

// kwin maps a new window inside a frame of one pixel and enlarges the frame after: the server
// asks for a paint of that pixel, then for one of the rest. The second draws a frame of its own
// unless both reach the program in the same round of events, which is not the program's to
// decide.
bool PaintsAShownWindowTwice() {
    return Run().windowManager == "kwin-x11";
}

// Whether all of the window's own area can be seen inside its ancestors (a manager's frame that
// has its full size), as the X server has them now.
bool SeenWholeInsideItsFrame(const QWindow &window) {
    xcb_connection_t *c = Session().connection();
    QRect area, whole; // what is left of the window, in the coordinates of the one at hand
    for (xcb_window_t w = static_cast<xcb_window_t>(window.winId()); w != Session().Root();) {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        const bool known = g && t;
        if (known) {
            const QRect own(0, 0, g->width, g->height);
            if (whole.isNull()) area = whole = own;
            area = area.intersected(own).translated(g->x + g->border_width, g->y + g->border_width);
            w = t->parent;
        }
        std::free(g);
        std::free(t);
        if (!known) return false;
    }
    return area.size() == whole.size();
}

// Lets the window system carry out what was asked and the program handle all it answered: the
// program has sent the requests that its handling of the server's events brings (its fit to a
// frame the manager has just published, say), the window manager has handled every request sent
// before, and the program every event the X server sent it.
void Settle() {
    if (UnderAWindowManager()) {
        ASSERT_TRUE(HandleEverythingTheServerSent());
        ASSERT_TRUE(Session().WaitForWindowManager());
    }
    ASSERT_TRUE(HandleEverythingTheServerSent());
}

xcb_connection_t *ProgramConnection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// A round trip on the program's own connection: every event the server sent before it has
// reached the program, though none is handled yet.
void ProgramRoundTrip() {
    xcb_connection_t *c = ProgramConnection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// The window's size on the X server, in screen pixels.
QSize ServerSize(const QWindow &window) {
    return Session().GeometryOf(static_cast<xcb_window_t>(window.winId())).size();
}

// A plain window that covers part of the render window while it is shown; the window manager
// neither places nor frames it.
std::unique_ptr<QWidget> Cover(const TMainForm &form) {
    auto cover = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint |
                                                        Qt::X11BypassWindowManagerHint);
    cover->setGeometry(QRect(form.position() + QPoint(40, 40), QSize(120, 100)));
    return cover;
}

// Whether a window of another client that draws is up over the window's place without being
// managed: a mapped override-redirect window, not input-only, that overlaps the window with its
// frame. metacity's minimise animation is one, an outline that moves from the window to where it
// went, for a while after the window is unmapped; each of its steps asks the window for a paint
// of what it uncovers, if the window is back by then.
bool AnotherClientsWindowIsOver(const QWindow &window) {
    xcb_connection_t *c = Session().connection();
    const auto own = static_cast<xcb_window_t>(window.winId());
    const QRect place = Session().OuterGeometry(own);
    const uint32_t ownClient = own & ~xcb_get_setup(c)->resource_id_mask;
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(c, xcb_query_tree(c, Session().Root()), nullptr);
    if (!tree) return false;
    bool over = false;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !over; ++i) {
        const xcb_window_t w = children[i];
        if ((w & ~xcb_get_setup(c)->resource_id_mask) == ownClient) continue; // the program's
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        const bool candidate = a && a->map_state == XCB_MAP_STATE_VIEWABLE &&
                               a->override_redirect && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        std::free(a);
        over = candidate && Session().GeometryOf(w).intersects(place);
    }
    std::free(tree);
    return over;
}

class EventOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_IF_THE_RUN_CANNOT_HOLD_IT();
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
        EXPECT_TRUE(WaitHandlingEvents([&] { return form.isExposed() == state; },
                                       state ? "the window exposed" : "the window unexposed"));
    };
    // Shown: every paint of the show has been asked for once the window can be seen whole.
    const auto shown = [&] {
        exposed(true);
        EXPECT_TRUE(WaitHandlingEvents([&] { return SeenWholeInsideItsFrame(form); },
                                       "the window seen whole inside its frame"));
    };
    const int moreShowFrames = PaintsAShownWindowTwice() ? 1 : 0;
    const auto resizeBy = [&](int dw, int dh) {
        const QSize target = form.size() + QSize(dw, dh);
        form.resize(target);
        EXPECT_TRUE(WaitHandlingEvents([&] { return form.size() == target; }, "the new size"));
    };

    struct Step {
        const char *what;
        std::function<void()> act;
        int frames;
        bool needsWindowManager;
        bool needsNoCompositor = false;
        int moreFrames = 0; // up to this many more where the manager may ask for more paints
    };
    const Step steps[] = {
        {"shrink", [&] { resizeBy(-60, -40); }, 0, false},
        {"shrink again", [&] { resizeBy(-20, 0); }, 0, false},
        {"enlarge", [&] { resizeBy(80, 40); }, 1, false},
        {"enlarge the height only", [&] { resizeBy(0, 30); }, 1, false},
        // Raised as well: a manager may have restacked its frames above it since it was shown.
        {"cover", [&] { cover->show(), cover->raise(); }, 0, false, true},
        {"uncover", [&] { cover->hide(); }, 1, false, true},
        // The manager's animation of the minimise ends before the restore: the paints its steps
        // ask for are the minimise's, not the restore's.
        {"minimise",
         [&] {
             Session().Xdotool({"windowminimize", id}), exposed(false);
             EXPECT_TRUE(WaitHandlingEvents([&] { return !AnotherClientsWindowIsOver(form); },
                                            "the manager's animation over the window to end"));
         },
         0, true, true},
        {"restore",
         [&] {
             Session().Xdotool({"windowactivate", id}), exposed(true);
         },
         1, true, true},
        {"hide", [&] { form.hide(), exposed(false); }, 0, false},
        {"show again", [&] { form.show(), shown(); }, 1, false, false, moreShowFrames},
    };
    form.show();
    shown();
    EXPECT_TRUE(WaitHandlingEvents([&] { return !frames.empty(); }, "the first frame"));
    Settle();
    EXPECT_GE(frames.size(), 1u) << "show";
    EXPECT_LE(frames.size(), std::size_t(1 + moreShowFrames)) << "show";
    for (int cycle = 0; cycle < 2; ++cycle)
        for (const Step &step : steps) {
            if (step.needsWindowManager && !UnderAWindowManager()) continue;
            if (step.needsNoCompositor && UnderACompositor()) continue;
            SCOPED_TRACE(testing::Message() << step.what << ", cycle " << cycle + 1);
            const std::size_t before = frames.size();
            step.act();
            EXPECT_TRUE(WaitHandlingEvents([&] { return frames.size() >= before + step.frames; },
                                           "the frames of the paints asked for"));
            Settle();
            if (step.moreFrames) {
                EXPECT_GE(frames.size() - before, std::size_t(step.frames));
                EXPECT_LE(frames.size() - before, std::size_t(step.frames + step.moreFrames));
            } else {
                EXPECT_EQ(frames.size() - before, std::size_t(step.frames));
            }
        }
    EXPECT_EQ(form.RotationSteps, 0.0);
}

// An expose that reaches the program in the same round of events as the quit request, but
// behind it, draws nothing.
class QuitRequest : public EventOrder, public ::testing::WithParamInterface<int> {};

TEST_P(QuitRequest, NoFrameIsDrawnOnceTheQuitRequestIsTaken) {
    const int interval = GetParam(); // 0: the timer stopped
    // Whether the server's answer reaches the program's queue before the loop runs again is
    // not the program's to decide: a try whose answer came too late proves nothing, and is
    // made again.
    bool proven = false;
    for (int attempt = 0; attempt < 10 && !proven && !HasFailure(); ++attempt) {
        TMainForm form;
        form.Timer1.SetEnabled(false);
        form.show();
        ASSERT_TRUE(WaitHandlingEvents([&] { return !frames.empty(); }, "the first frame"));
        Settle();
        if (interval) {
            form.Timer1.SetInterval(interval);
            form.Timer1.SetEnabled(true);
        }

        // The server carries out the enlargement and asks for the new area while the program
        // handles nothing; then the quit request is queued, ahead of what the server sent.
        const QSize size = form.size(), serverSize = ServerSize(form);
        form.resize(size + QSize(100, 80));
        ASSERT_TRUE(WaitUntil(
            [&] {
                const QSize now = ServerSize(form);
                return now.width() > serverSize.width() && now.height() > serverSize.height();
            },
            "the X server to enlarge the window"));
        ProgramRoundTrip();
        const std::size_t before = frames.size();
        form.close();
        EXPECT_TRUE(LoopEnds("the loop to end after the render window's close"));
        proven = form.width() > size.width(); // the server's answer was in the last round
        if (proven) {
            EXPECT_EQ(frames.size(), before);
        }
        frames.clear();
    }
    EXPECT_TRUE(proven) << "the server's answer never came in the last round";
}

INSTANTIATE_TEST_SUITE_P(Timer, QuitRequest, ::testing::Values(0, 1), [](const auto &info) {
    return info.param ? "AtTheFastestSpeed" : "Stopped";
});

// The first frame after the window is shown comes from the window system's paint, before any
// tick, even when a tick has long been due.
enum class Before { Nothing, Hidden, Minimised };
struct ShowCase {
    const char *name;
    Before before; // what happened to the window before the slow show
    // The slow work after the show: the window system's answers wait for the loop. (A restore
    // is the window manager's to carry out: a tick due before it only counts.)
    bool answersWaiting;
};

void PrintTo(const ShowCase &c, std::ostream *os) {
    *os << c.name;
}

class FirstFrame : public EventOrder, public ::testing::WithParamInterface<ShowCase> {};

// The cases that minimise first (named "RestoredAfterMinimising..."): not without a manager, nor
// under a compositor.
const char *MinimisesFirst(const TestRun &run, const std::string &parameter) {
    if (!parameter.starts_with("RestoredAfterMinimising")) return nullptr;
    if (run.windowManager.startsWith("mutter"))
        return "a compositor asks for no paint of a restored window";
    return run.UnderAWindowManager() ? nullptr : "minimising needs a window manager";
}

TEST_P_LIMITED(FirstFrame, TheFirstFrameOfAShownWindowComesBeforeAnyTick, MinimisesFirst) {
    const ShowCase &c = GetParam();
    TMainForm form; // the timer counts from here, at 100 ms
    const auto id = QString::number(form.winId());
    if (c.before != Before::Nothing) {
        form.show();
        ASSERT_TRUE(WaitHandlingEvents([&] { return !frames.empty(); }, "the first frame"));
        Settle();
        if (c.before == Before::Minimised)
            Session().Xdotool({"windowminimize", id});
        else
            form.hide();
        ASSERT_TRUE(WaitHandlingEvents([&] { return !form.isExposed(); }, "the window unexposed"));
        Settle();
    }
    frames.clear();
    const double steps = form.RotationSteps, phase = form.WavePhase;

    // Slow work while the loop does not run: the next tick is overdue when it ends.
    QElapsedTimer slow;
    slow.start();
    if (c.before == Before::Minimised)
        Session().Xdotool({"windowactivate", id});
    else
        form.show();
    if (c.answersWaiting) {
        // The server has mapped the window, and its answers have reached the program.
        ASSERT_TRUE(WaitUntil([&] { return Session().IsViewable(form.winId()); },
                              "the X server to map the window"));
        ProgramRoundTrip();
    }
    while (slow.elapsed() < 150) QThread::msleep(10);

    // The real loop, until two frames are drawn.
    QTimer poll, guard;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (frames.size() >= 2) QCoreApplication::exit(0);
    });
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    poll.start(10);
    guard.setSingleShot(true);
    guard.start(WaitBoundMs());
    ASSERT_EQ(QApplication::exec(), 0) << "waited " << WaitBoundMs() << " ms for two frames";
    EXPECT_EQ(frames[0].rotationSteps, steps);
    EXPECT_NEAR(frames[0].wavePhase, phase + kFramePhase, 1e-9); // no frame before it
    EXPECT_EQ(frames[1].rotationSteps, steps + 1); // the waiting tick comes right after it
}

INSTANTIATE_TEST_SUITE_P(Shows, FirstFrame,
                         ::testing::Values(ShowCase{"SlowStartUp", Before::Nothing, false},
                                           ShowCase{"SlowStartUpTheAnswersToTheShowWaiting",
                                                    Before::Nothing, true},
                                           ShowCase{"ShownAgainAfterHiding", Before::Hidden, false},
                                           ShowCase{"RestoredAfterMinimisingTheAnswersWaiting",
                                                    Before::Minimised, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A viewable window keeps animating when the window manager ends or another takes over: the
// manager's unmap, reparent and map of the window hold the ticks for one paint at most.
TEST_F_LIMITED(EventOrder, AViewableWindowKeepsAnimatingWhenTheManagerEndsOrAnotherTakesOver,
               NeedsAManagerThatCanEnd) {
    TMainForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const auto id = static_cast<xcb_window_t>(form.winId());
    const auto animating = [&](const char *what) {
        ASSERT_TRUE(WaitHandlingEvents([&] { return Session().IsViewable(id); },
                                       "the render window viewable"))
            << what;
        const std::size_t before = frames.size();
        EXPECT_TRUE(
            WaitHandlingEvents([&] { return frames.size() >= before + 5; }, "five frames more"))
            << what << ": " << frames.size() - before << " frames";
    };
    animating("shown");
    const QString manager = ::Run().windowManager;
    const struct {
        const char *what;
        QString manager; // empty: the manager ends, none follows
    } steps[] = {{"the manager ended", {}},
                 {"a manager started again", manager},
                 {"the manager ended again", {}},
                 {"another manager", manager == "icewm" ? "openbox" : "icewm"},
                 {"the first manager back", manager}};
    for (const auto &step : steps) {
        if (step.manager.isEmpty())
            Session().StopWindowManager();
        else
            Session().StartWindowManager(step.manager);
        animating(step.what);
    }
    form.hide();
}

// A window shown where no part of it can be seen gets no paint request; its ticks still count.
TEST_F_LIMITED(EventOrder, AWindowShownWhereNothingOfItIsVisibleStillCounts,
               PlacesItsWindowsItself) {
    const struct {
        const char *what;
        bool offScreen; // otherwise covered by another window
    } cases[] = {{"off the screen", true}, {"covered whole", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TMainForm form;
        form.Timer1.SetInterval(20);
        const auto id = static_cast<xcb_window_t>(form.winId());
        QWidget cover(nullptr,
                      Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        if (c.offScreen) {
            const uint32_t place[] = {3000, 3000};
            xcb_configure_window(Session().connection(), id,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
            Session().RoundTrip();
        } else {
            cover.setGeometry(QRect(QPoint(0, 0), QSize(800, 700) / cover.devicePixelRatioF()));
            cover.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
        }
        form.show();
        ASSERT_TRUE(WaitHandlingEvents([&] { return Session().IsViewable(id); },
                                       "the render window viewable"));
        EXPECT_TRUE(WaitHandlingEvents([&] { return form.RotationSteps >= 5; }, "five ticks"))
            << "RotationSteps " << form.RotationSteps;
        form.hide();
        cover.hide();
    }
}

// A minimised window draws nothing, even where the manager keeps it mapped (mutter does); its
// ticks only count. Restoring draws again.
TEST_F_LIMITED(EventOrder, AMinimisedWindowDrawsNothingAndItsTicksCount, NeedsAManager) {
    TMainForm form;
    form.Timer1.SetInterval(20);
    form.show();
    const auto id = static_cast<xcb_window_t>(form.winId());
    ASSERT_TRUE(WaitHandlingEvents([&] { return frames.size() >= 3; }, "three frames"));
    const auto minimised = [&] {
        return Session().WmState(id) == 3u || Session().HasNetWmState(id, "_NET_WM_STATE_HIDDEN");
    };
    Session().Xdotool({"windowminimize", QString::number(id)});
    ASSERT_TRUE(WaitHandlingEvents(minimised, "the manager's record of the minimise"));
    Settle();
    const std::size_t drawn = frames.size();
    const double steps = form.RotationSteps;
    ASSERT_TRUE(WaitHandlingEvents([&] { return form.RotationSteps >= steps + 10; }, "ten ticks"));
    EXPECT_EQ(frames.size(), drawn) << "frames drawn while minimised";
    Session().Xdotool({"windowactivate", QString::number(id)});
    EXPECT_TRUE(WaitHandlingEvents([&] { return frames.size() >= drawn + 3; },
                                   "three frames after the restore"));
    form.hide();
}

// The server's paint request of another window is none of the render window's: mapped where
// nothing of it can be seen, after another window was asked to paint, it draws nothing.
TEST_F_LIMITED(EventOrder, AnExposeOfAnotherWindowIsNoPaintRequestOfTheRenderWindow,
               PlacesItsWindowsItself) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    const auto id = static_cast<xcb_window_t>(form.winId());
    QWidget cover(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    cover.setGeometry(QRect(QPoint(0, 0), QSize(800, 700) / cover.devicePixelRatioF()));
    cover.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
    Settle();
    form.show();
    ASSERT_TRUE(
        WaitHandlingEvents([&] { return Session().IsViewable(id); }, "the render window viewable"));
    Settle();
    EXPECT_EQ(frames.size(), 0u) << "drawn for the other window's paint request";
    form.hide();
    cover.hide();
}

// A window of the test's own on the X server, made through the session's connection: a frame
// of a window manager's, or a cover that no manager places. Destroyed with the test.
class ServerWindow {
  public:
    ServerWindow(QRect area, bool overrideRedirect) : c_(Session().connection()) {
        id = xcb_generate_id(c_);
        const uint32_t values[] = {uint32_t(overrideRedirect)};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, Session().Root(), int16_t(area.x()),
                          int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT, values);
        Session().RoundTrip();
    }
    ~ServerWindow() {
        xcb_destroy_window(c_, id);
        Session().RoundTrip();
    }
    void Resize(QSize size) {
        const uint32_t values[] = {uint32_t(size.width()), uint32_t(size.height())};
        xcb_configure_window(c_, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    }
    xcb_window_t id;

  private:
    xcb_connection_t *c_;
};

// Where the X server has the render window's own area, in screen pixels.
QRect ServerArea(const TMainForm &form) {
    const auto id = static_cast<xcb_window_t>(form.winId());
    return QRect(Session().ScreenPosition(id), ServerSize(form));
}

// What the X server has of the render window decides whether a tick draws: one that it does
// not show gets ticks that only count. The test changes the window's state itself, as a window
// manager would.
TEST_F_LIMITED(EventOrder, ATickDrawsOnlyWhereTheServerShowsTheWindow, ActsAsTheManager) {
    const struct {
        const char *what;
        // Changes the shown window's state on the server; the returned call undoes it.
        std::function<std::function<void()>(xcb_window_t)> hide;
        bool viewable; // what the server has of the window then
    } cases[] = {
        {"mapped inside an unmapped frame",
         [](xcb_window_t id) -> std::function<void()> {
             auto frame = std::make_shared<ServerWindow>(QRect(0, 0, 800, 700), false);
             xcb_reparent_window(Session().connection(), id, frame->id, 0, 0); // mapped in it
             Session().RoundTrip();
             return [frame, id] {
                 xcb_reparent_window(Session().connection(), id, Session().Root(), 0, 0);
                 Session().RoundTrip();
             };
         },
         false},
        {"marked hidden alone while a manager runs",
         [](xcb_window_t id) -> std::function<void()> {
             // The manager: a window of the test's own owns the manager selection, and a
             // mapped frame of the same client holds the window, so that its record counts.
             auto owner = std::make_shared<ServerWindow>(QRect(-10, -10, 1, 1), true);
             auto frame = std::make_shared<ServerWindow>(QRect(0, 0, 800, 700), true);
             xcb_connection_t *c = Session().connection();
             xcb_set_selection_owner(c, owner->id, Session().AtomOf("WM_S0"), XCB_CURRENT_TIME);
             xcb_map_window(c, frame->id);
             xcb_reparent_window(c, id, frame->id, 0, 0);
             const xcb_atom_t hidden = Session().AtomOf("_NET_WM_STATE_HIDDEN");
             xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, Session().AtomOf("_NET_WM_STATE"),
                                 XCB_ATOM_ATOM, 32, 1, &hidden);
             Session().RoundTrip();
             return [owner, frame, id] {
                 xcb_connection_t *c = Session().connection();
                 xcb_delete_property(c, id, Session().AtomOf("_NET_WM_STATE"));
                 xcb_reparent_window(c, id, Session().Root(), 0, 0);
                 Session().RoundTrip();
             };
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TMainForm form;
        form.Timer1.SetInterval(20);
        const auto id = static_cast<xcb_window_t>(form.winId());
        form.show();
        ASSERT_TRUE(WaitHandlingEvents([&] { return frames.size() >= 2; }, "two frames"));
        const std::function<void()> undo = c.hide(id);
        Settle();
        ASSERT_EQ(Session().IsViewable(id), c.viewable);
        const std::size_t drawn = frames.size();
        const double steps = form.RotationSteps;
        EXPECT_TRUE(
            WaitHandlingEvents([&] { return form.RotationSteps >= steps + 5; }, "five ticks"));
        EXPECT_EQ(frames.size(), drawn) << "frames drawn where the server does not show it";
        undo();
        EXPECT_TRUE(WaitHandlingEvents([&] { return frames.size() >= drawn + 3; },
                                       "three frames once it is shown again"));
        form.hide();
        frames.clear();
    }
}

// A window minimised when the window manager ends keeps the record the manager left on it
// (iconic, hidden), which no longer counts: once the window is viewable, it draws again.
TEST_F_LIMITED(EventOrder, AWindowMinimisedWhenTheManagerEndsDrawsAgainOnceViewable,
               NeedsAManagerThatCanEnd) {
    TMainForm form;
    form.Timer1.SetInterval(20);
    form.show();
    const auto id = static_cast<xcb_window_t>(form.winId());
    ASSERT_TRUE(WaitHandlingEvents([&] { return frames.size() >= 3; }, "three frames"));
    Session().Xdotool({"windowminimize", QString::number(id)});
    ASSERT_TRUE(WaitHandlingEvents([&] { return !Session().IsShown(id); }, "the minimise"));
    Settle();
    const std::size_t drawn = frames.size();
    Session().StopWindowManager();
    // A manager that ends maps its iconic windows or leaves them unmapped; the user's next
    // program would map such a window again.
    if (!Session().IsViewable(id)) {
        xcb_map_window(Session().connection(), id);
        Session().RoundTrip();
    }
    const bool recordLeft =
        Session().WmState(id) == 3u || Session().HasNetWmState(id, "_NET_WM_STATE_HIDDEN");
    EXPECT_TRUE(WaitHandlingEvents([&] { return frames.size() >= drawn + 3; },
                                   "three frames once it is viewable"))
        << (recordLeft ? "the ended manager's record is still on the window" : "no record left");
    form.hide();
    Session().StartWindowManager(::Run().windowManager);
}

// A paint that the server asked for before it unmapped the window is past: an uncover and a
// hide in one burst, then a show where the window is wholly covered, draw nothing.
TEST_F_LIMITED(EventOrder, APaintAskedForBeforeAnUnmapIsPast, ActsAsTheManager) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    const auto id = static_cast<xcb_window_t>(form.winId());
    form.show();
    ASSERT_TRUE(WaitHandlingEvents([&] { return !frames.empty(); }, "the first frame"));
    const QRect area = ServerArea(form);
    ServerWindow part(QRect(area.topLeft() + QPoint(20, 20), QSize(100, 80)), true);
    ServerWindow whole(area.adjusted(-10, -10, 10, 10), true);
    xcb_connection_t *c = Session().connection();
    xcb_map_window(c, part.id);
    Session().RoundTrip();
    Settle();
    const std::size_t drawn = frames.size();
    // One burst, none of it handled before the rest has reached the program: the cover goes
    // (the server asks for a paint of what it covered), the window is unmapped, a cover of the
    // whole window comes, and the window is mapped under it, where nothing of it can be seen.
    xcb_unmap_window(c, part.id);
    xcb_unmap_window(c, id);
    xcb_map_window(c, whole.id);
    xcb_map_window(c, id);
    Session().RoundTrip();
    ProgramRoundTrip();
    Settle();
    EXPECT_EQ(frames.size(), drawn) << "drawn for the paint asked for before the unmap";
    form.hide();
}

// Each hold on a shown window stands on its own. Until the server maps a shown window, its
// ticks wait; after a map, until the server has answered whether it asks for a paint, and while
// the window is hidden inside its frame, until the paint of its reveal. The test is the window
// manager: it maps the window late, or keeps it inside a frame that leaves it out and reveals
// it late, with ticks long due.
TEST_F_LIMITED(EventOrder, TheFirstFrameComesBeforeAnyTickWhenTheMapOrThePaintComesLate,
               ActsAsTheManager) {
    xcb_connection_t *c = Session().connection();
    // Ticks of 20 ms fall due meanwhile; well inside the program's bounds after which a window
    // never mapped, or left hidden inside its frame, ticks all the same.
    constexpr int kTicksDueMs = 150;
    static_assert(4 * kTicksDueMs <= std::min(kUnmappedShowMs, kHiddenInFrameMs));
    const auto tickDue = [] { QTest::qWait(kTicksDueMs); };
    const struct {
        const char *what;
        // Shows the window the case's way, with ticks long due before its paint is asked for;
        // returns the rotation steps from the moment ticks should have waited.
        std::function<double(TMainForm &)> show;
    } cases[] = {
        {"a manager that maps the window late",
         [&](TMainForm &form) -> double {
             // Map requests come to the test instead of being carried out.
             const double steps = form.RotationSteps;
             const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
             xcb_change_window_attributes(c, Session().Root(), XCB_CW_EVENT_MASK, &redirect);
             Session().RoundTrip();
             const auto id = static_cast<xcb_window_t>(form.winId());
             form.show();
             ProgramRoundTrip();
             tickDue();
             EXPECT_FALSE(Session().IsViewable(id)) << "the map request was carried out";
             xcb_map_window(c, id);
             const uint32_t none = 0;
             xcb_change_window_attributes(c, Session().Root(), XCB_CW_EVENT_MASK, &none);
             Session().RoundTrip();
             while (xcb_generic_event_t *e = xcb_poll_for_event(c)) std::free(e);
             return steps;
         }},
        {"a restore inside a frame that reveals the window late",
         [&](TMainForm &form) -> double {
             form.Timer1.SetEnabled(false);
             form.show();
             EXPECT_TRUE(WaitHandlingEvents([&] { return !frames.empty(); }, "the first frame"));
             // A manager's restore animation: the frame is mapped, the window mapped inside it
             // but outside its area, and the frame grows over it only later.
             const QRect area = ServerArea(form);
             const auto frame = std::make_shared<ServerWindow>(
                 QRect(area.topLeft() - QPoint(0, 20), QSize(area.width(), 20)), true);
             const auto id = static_cast<xcb_window_t>(form.winId());
             xcb_unmap_window(c, id);
             xcb_reparent_window(c, id, frame->id, 0, 20);
             xcb_map_window(c, frame->id);
             Session().RoundTrip();
             EXPECT_TRUE(WaitHandlingEvents([&] { return !form.isExposed(); }, "the unmap"));
             Settle();
             frames.clear();
             form.Timer1.SetEnabled(true);
             xcb_map_window(c, id);
             Session().RoundTrip();
             EXPECT_TRUE(WaitHandlingEvents([&] { return form.isExposed(); }, "the map"));
             const double steps = form.RotationSteps;
             tickDue();
             EXPECT_TRUE(frames.empty()) << "drawn while hidden inside its frame";
             frame->Resize(QSize(area.width(), area.height() + 20));
             Session().RoundTrip();
             // Back at the root once revealed, where the next case finds the screen as it was.
             EXPECT_TRUE(WaitHandlingEvents([&] { return !frames.empty(); }, "the paint"));
             xcb_reparent_window(c, id, Session().Root(), area.x(), area.y());
             Session().RoundTrip();
             return steps;
         }},
        {"a show inside a frame that is mapped late",
         [&](TMainForm &form) -> double {
             // The window is mapped inside its manager's frame before the frame itself is.
             const QRect area = ServerArea(form);
             const auto frame = std::make_shared<ServerWindow>(area, true);
             const auto id = static_cast<xcb_window_t>(form.winId());
             xcb_reparent_window(c, id, frame->id, 0, 0);
             Session().RoundTrip();
             const double steps = form.RotationSteps;
             form.show();
             ProgramRoundTrip();
             tickDue();
             EXPECT_TRUE(frames.empty()) << "drawn inside an unmapped frame";
             xcb_map_window(c, frame->id);
             Session().RoundTrip();
             EXPECT_TRUE(WaitHandlingEvents([&] { return !frames.empty(); }, "the paint"));
             xcb_reparent_window(c, id, Session().Root(), area.x(), area.y());
             Session().RoundTrip();
             return steps;
         }},
    };
    for (const auto &ca : cases) {
        SCOPED_TRACE(ca.what);
        frames.clear();
        TMainForm form;
        form.Timer1.SetInterval(20);
        const double steps = ca.show(form);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitHandlingEvents([&] { return !frames.empty(); }, "the first frame"));
        EXPECT_EQ(frames[0].rotationSteps, steps) << "ticks counted before the first frame";
        form.hide();
    }
}

// A frame that reveals the window where it is covered whole brings no paint: the window's ticks
// go on at the reveal's answer, without waiting for a paint or for the bound of the hold. No
// timer runs while the test lets the program handle the server's events, so that the hold's
// bound cannot end it meanwhile.
TEST_F(EventOrder, ARevealThatBringsNoPaintLetsTheTicksGoOnAtOnce) {
    if (UnderAWindowManager()) GTEST_SKIP() << "the test acts as the window manager itself";
    xcb_connection_t *c = Session().connection();
    TMainForm form;
    form.Timer1.SetInterval(20);
    const auto id = static_cast<xcb_window_t>(form.winId());
    const QRect area = ServerArea(form);
    ServerWindow frame(area, true);
    ServerWindow cover(area.adjusted(-10, -10, 10, 10), true); // made later: above the frame
    xcb_map_window(c, cover.id);
    xcb_reparent_window(c, id, frame.id, 0, 0);
    Session().RoundTrip();
    const auto handleAll = [] {
        // The program's own answer to a map goes through the server once more.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(HandleEverythingTheServerSent(QEventLoop::X11ExcludeTimers));
    };
    form.show();
    handleAll();
    ASSERT_TRUE(form.Timer1.Held()) << "not held while mapped inside an unmapped frame";
    const double steps = form.RotationSteps;
    xcb_map_window(c, frame.id);
    Session().RoundTrip();
    handleAll();
    EXPECT_TRUE(Session().IsViewable(id));
    EXPECT_TRUE(frames.empty()) << "the reveal brought a paint";
    EXPECT_FALSE(form.Timer1.Held()) << "the ticks wait for a paint that the reveal did not bring";
    EXPECT_TRUE(WaitHandlingEvents([&] { return form.RotationSteps >= steps + 3; }, "three ticks"));
    xcb_reparent_window(c, id, Session().Root(), area.x(), area.y());
    Session().RoundTrip();
    form.hide();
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
enum class Busy {
    InATick,
    InAQueuedCall,
    InAnInputHandler,
    InAnInputHandlerBeforeATick,
    BeforeTheLoop
};
struct InputCase {
    const char *name;
    Busy busy;
    int interval;                   // ms
    const char *slow;               // how long the slow work takes after its click, in seconds
    std::vector<std::string> after; // what comes between the slow work and the next tick
};

void PrintTo(const InputCase &c, std::ostream *os) {
    *os << c.name;
}

class Input : public EventOrder, public ::testing::WithParamInterface<InputCase> {};

TEST_P(Input, InputThatArrivesDuringALongFrameComesBeforeTheNextTick) {
    const InputCase &c = GetParam();
    std::vector<std::string> log;
    Pad pad(log);
    pad.show();
    ASSERT_TRUE(
        WaitHandlingEvents([&] { return pad.windowHandle()->isExposed(); }, "the pad shown"));
    Session().Xdotool(QStringList{"mousemove"} + pad.Centre());
    Settle();

    // Real input from the X server, arriving while the program is busy for a while: once
    // xdotool has ended the server has carried out its input, and after a round trip on the
    // program's connection the events are with the program, before the slow work ends.
    const auto busy = [&] {
        log.push_back("busy");
        Session().Xdotool({"click", "1", "sleep", c.slow});
        ProgramRoundTrip();
    };
    if (c.busy == Busy::InAnInputHandler) {
        pad.onFirstPress = busy;
        Session().Xdotool({"click", "1"});
    }
    int ticks = 0, ticksAfterBusy = 0;
    TTimer timer(c.interval, [&] {
        log.push_back("tick");
        if (std::find(log.begin(), log.end(), "busy") != log.end() && ++ticksAfterBusy == 3)
            QCoreApplication::exit(0);
        if (++ticks == 5) {
            if (c.busy == Busy::InATick) busy();
            if (c.busy == Busy::InAnInputHandlerBeforeATick) {
                pad.onFirstPress = busy;
                Session().Xdotool({"click", "1"});
            }
            if (c.busy == Busy::InAQueuedCall)
                QMetaObject::invokeMethod(qApp, busy, Qt::QueuedConnection);
        }
    });
    if (c.busy == Busy::BeforeTheLoop) busy();
    QTimer guard; // owned by this test: it ends this test's loop only
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(WaitBoundMs());
    ASSERT_EQ(QApplication::exec(), 0)
        << "waited " << WaitBoundMs() << " ms for three ticks after the slow work";

    const auto at = std::find(log.begin(), log.end(), "busy");
    ASSERT_NE(at, log.end());
    const auto nextTick = std::find(at, log.end(), "tick");
    EXPECT_EQ(std::vector<std::string>(at + 1, nextTick), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Busy, Input,
    ::testing::Values(
        InputCase{"ALongTick", Busy::InATick, 1, "0.1", {"press", "release"}},
        InputCase{"ALongQueuedCall", Busy::InAQueuedCall, 1, "0.1", {"press", "release"}},
        // A first click's press starts the slow work; its release is already waiting. The
        // press comes while the timer is not due yet, or while a due tick lets input go first.
        InputCase{"ALongInputHandler",
                  Busy::InAnInputHandler,
                  100,
                  "0.3",
                  {"release", "press", "release"}},
        InputCase{"ALongInputHandlerBeforeATick",
                  Busy::InAnInputHandlerBeforeATick,
                  1,
                  "0.1",
                  {"release", "press", "release"}},
        InputCase{"SlowWorkBeforeTheLoop", Busy::BeforeTheLoop, 1, "0.1", {"press", "release"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A restart of the timer (a new Speed, STOP then PLAY) made by input that is handled while a due
// tick lets events through discards that tick: the next comes from the new count. Input that
// leaves the interval as it is keeps the tick.
struct RestartCase {
    const char *name;
    const char *target; // the panel's control that gets the input
    int button;         // the mouse button clicked on it: 4 turns the wheel
    int clicks;
    bool sameSpeed; // the click runs the Speed handler with the position unchanged
    bool discards;  // whether the due tick is discarded
};

void PrintTo(const RestartCase &c, std::ostream *os) {
    *os << c.name;
}

// Watches the clicks on a control before the control handles them: what the timer had at the
// first press, and, once the last click has ended, a checkpoint that can only fire after the
// tick in hand has been delivered or discarded (a timer: none runs while a tick lets events
// through), and before the new count's first tick.
class ClickWatch : public QObject {
  public:
    ClickWatch(TMainForm &form, int clicks, bool sameSpeed)
        : form_(form), clicks_(clicks), sameSpeed_(sameSpeed) {
        checkpoint_.setSingleShot(true);
        checkpoint_.setTimerType(Qt::PreciseTimer);
        checkpoint_.setInterval(1);
        QObject::connect(&checkpoint_, &QTimer::timeout,
                         [this] { stepsAtCheckpoint = form_.RotationSteps; });
    }
    bool eventFilter(QObject *, QEvent *event) override {
        const bool wheel = event->type() == QEvent::Wheel; // a press without a release
        if ((event->type() == QEvent::MouseButtonPress || wheel) && !pressed) {
            pressed = true;
            stepsAtPress = form_.RotationSteps;
            remainingAtPress = form_.Timer1.RemainingTime();
            if (sameSpeed_) Form2->TrackBar1Change();
        }
        if ((event->type() == QEvent::MouseButtonRelease || wheel) && ++ended_ == clicks_)
            checkpoint_.start();
        return false;
    }

    bool pressed = false;
    double stepsAtPress = -1, stepsAtCheckpoint = -1;
    int remainingAtPress = -1;

  private:
    TMainForm &form_;
    int clicks_, ended_ = 0;
    bool sameSpeed_;
    QTimer checkpoint_;
};

class TimerRestart : public EventOrder, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(TimerRestart, InputHandledWhileATickIsDueDiscardsItWhenItRestartsTheTimer) {
    const RestartCase &c = GetParam();
    TMainForm form; // hidden: every tick counts, none waits for a paint
    TForm2 panel;
    const auto panelId = static_cast<xcb_window_t>(panel.winId());
    ASSERT_TRUE(WaitHandlingEvents(
        [&] { return Session().IsViewable(panelId) && panel.windowHandle()->isExposed(); },
        "the panel shown"));
    Settle();
    QWidget *target = panel.findChild<QWidget *>(c.target);
    ASSERT_NE(target, nullptr);
    // The control's centre in screen pixels.
    const QPoint at = Session().ScreenPosition(panelId) +
                      target->mapTo(&panel, target->rect().center()) * panel.devicePixelRatioF();
    Session().Xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    Settle();

    // Whether the clicks are handled while the tick is due, rather than before it falls due
    // (Qt hands out due timers ahead of the window system's events), is not the program's to
    // decide: a try in which they were not proves nothing and is made again.
    bool proven = false;
    for (int attempt = 0; attempt < 5 && !proven && !HasFailure(); ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt + 1);
        const double ticked = form.RotationSteps;
        ASSERT_TRUE(WaitHandlingEvents([&] { return form.RotationSteps > ticked; }, "a tick"));
        ClickWatch watch(form, c.clicks, c.sameSpeed);
        target->installEventFilter(&watch);
        // Real clicks, which reach the program while it is busy for longer than an interval:
        // when the loop runs again, a tick is due and the clicks are waiting.
        const double steps = form.RotationSteps;
        Session().Xdotool({"click", "--repeat", QString::number(c.clicks), "--delay", "50",
                           QString::number(c.button), "sleep", "0.3"});
        ProgramRoundTrip();
        ASSERT_TRUE(WaitHandlingEvents([&] { return watch.stepsAtCheckpoint >= 0; },
                                       "the clicks and the checkpoint after them"));
        target->removeEventFilter(&watch);
        // The timer had fired, and its tick was not delivered yet: it was letting events in.
        proven = watch.stepsAtPress == steps && watch.remainingAtPress > 0;
        if (!proven) continue;
        EXPECT_EQ(watch.stepsAtCheckpoint, steps + (c.discards ? 0 : 1))
            << (c.discards ? "the due tick was delivered after the restart"
                           : "the due tick was discarded");
        if (c.discards) {
            // The next tick comes from the new count, at the Speed the slider shows.
            EXPECT_TRUE(form.Timer1.Enabled());
            EXPECT_EQ(form.Timer1.Interval(), panel.TrackBar(Slider::TrackBar1)->value());
            EXPECT_TRUE(
                WaitHandlingEvents([&] { return form.RotationSteps > steps; }, "the next tick"));
        }
    }
    EXPECT_TRUE(proven) << "the clicks were never handled while a tick was due";
    if (c.target == std::string("TrackBar1")) {
        EXPECT_NE(form.Timer1.Interval(), 100) << "the wheel did not move the Speed slider";
    }
    EXPECT_EQ(panel.SpeedButton1->text(), "STOP");
    panel.hide();
}

INSTANTIATE_TEST_SUITE_P(
    Input, TimerRestart,
    ::testing::Values(RestartCase{"ANewSpeed", "TrackBar1", 4, 1, false, true},
                      RestartCase{"StopThenPlay", "SpeedButton1", 1, 2, false, true},
                      RestartCase{"TheSameSpeed", "Label1", 1, 1, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
