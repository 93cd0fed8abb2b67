// The real program on a desktop: under window managers, minimised and restored again and again,
// with its icon and desktop name, and started where there is no X display at all.

#include "Waits.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSize>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

namespace {

// The root's child that holds the window: the manager's frame, or the window itself.
xcb_window_t TopLevel(XSession &s, xcb_window_t window) {
    xcb_connection_t *c = s.connection();
    const xcb_window_t root = s.Root();
    for (;;) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree) return 0;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == root || parent == 0) return window;
        window = parent;
    }
}

// Whether the first window stands above the second in the server's stacking order.
bool Above(XSession &s, xcb_window_t upper, xcb_window_t lower) {
    xcb_connection_t *c = s.connection();
    const xcb_window_t a = TopLevel(s, upper), b = TopLevel(s, lower);
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, s.Root()), nullptr);
    if (!tree) return false;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    const int ia = int(std::find(children, children + n, a) - children);
    const int ib = int(std::find(children, children + n, b) - children);
    std::free(tree);
    return ia < n && ib < n && ia > ib; // bottom first
}

// What the window system records of a window: ICCCM state (1 normal, 3 iconic) and whether
// the manager calls it hidden.
std::string Describe(XSession &s, xcb_window_t w) {
    const std::optional<uint32_t> wmState = s.WmState(w);
    return "WM_STATE " + (wmState ? std::to_string(*wmState) : std::string("none")) +
           (s.HasNetWmState(w, "_NET_WM_STATE_HIDDEN") ? ", hidden" : "") +
           (s.IsViewable(w) ? ", viewable" : ", unmapped");
}

class UnderAWindowManager : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        session.StartWindowManager(GetParam());
        const XSession::Windows w = session.StartProgramAndWaitForWindows();
        main = w.main;
        panel = w.panel;
        ASSERT_NE(main, 0u);
        ASSERT_NE(panel, 0u);
    }

    std::string State() {
        // Both windows destroyed read as withdrawn: say whether the program has ended.
        const std::optional<int> ended = session.WaitForExit(0);
        return "render window: " + Describe(session, main) +
               "; panel: " + Describe(session, panel) +
               (ended ? "; the program has ended, exit code " + std::to_string(*ended) : "");
    }

    void Minimise(xcb_window_t w) { session.Xdotool({"windowminimize", QString::number(w)}); }
    void Activate(xcb_window_t w) { session.Xdotool({"windowactivate", QString::number(w)}); }

    bool Shown(xcb_window_t w) { return session.IsShown(w); }
    bool BothHidden() { return !Shown(main) && !Shown(panel); }
    // The program's second thoughts on a restore come by its settle (a withdrawal) or by its
    // wait for a panel minimised on its own (a request to iconify), and a manager carries a
    // request out within a fraction of a second more.
    static constexpr int kSecondThoughtsMs = kSettleMs + kPanelAloneMs + 800;
    // A restore is never undone: the render window stays shown, and the panel is shown above
    // it once the program has settled. (A busy program may withdraw the panel just as the
    // user's activation crosses its look; the activation then brings the panel back.)
    ::testing::AssertionResult StaysRestored(int ms) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (!Shown(main))
                return ::testing::AssertionFailure() << "the render window minimised again after "
                                                     << waited << " ms; " << State();
            QThread::msleep(50);
        }
        if (!WaitUntil([&] { return BothShownPanelOnTop(); }, "both shown, the panel on top"))
            return ::testing::AssertionFailure() << State();
        return ::testing::AssertionSuccess();
    }
    bool BothShownPanelOnTop() {
        return Shown(main) && Shown(panel) && Above(session, panel, main);
    }

    XSession session{XSession::ServerFor(GetParam())};
    xcb_window_t main = 0, panel = 0;
};

TEST_P(UnderAWindowManager, MinimisingEitherWindowHidesBothAndActivatingTheRenderWindowShowsBoth) {
    // Each step minimises one window; activating the render window, as a taskbar does, then
    // brings both back, the panel above the render window.
    struct Step {
        const char *what;
        bool panel; // which window is minimised
    };
    std::vector<Step> steps(5, Step{"render window minimised", false});
    steps.push_back({"panel minimised on its own", true});
    steps.insert(steps.end(), 5, Step{"render window minimised", false});
    steps.push_back({"panel minimised on its own", true});
    steps.push_back({"render window minimised", false});

    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + steps[i].what);
        const xcb_window_t target = steps[i].panel ? panel : main;
        // A manager may refuse to minimise the panel, which offers no minimise box; then
        // both windows stay as they are. (xfwm4 offers none but minimises it all the same.)
        const std::vector<uint32_t> actions = session.Property32(target, "_NET_WM_ALLOWED_ACTIONS");
        const bool offered = std::find(actions.begin(), actions.end(),
                                       session.AtomOf("_NET_WM_ACTION_MINIMIZE")) != actions.end();
        Minimise(target);
        ASSERT_TRUE(session.WaitForWindowManager());
        if (offered || !Shown(target)) {
            ASSERT_TRUE(WaitUntil([&] { return BothHidden(); }, "both windows hidden")) << State();
        } else {
            ASSERT_TRUE(BothShownPanelOnTop())
                << "a refused minimise changed a window; " << State();
        }
        ASSERT_TRUE(session.WaitForWindowManager());
        QThread::msleep(100); // as a user would, not in the same instant
        Activate(main);
        ASSERT_TRUE(
            WaitUntil([&] { return BothShownPanelOnTop(); }, "both shown, the panel on top"))
            << State();
        // The program's own second thoughts would come within a fraction of a second.
        ASSERT_TRUE(StaysRestored(3 * kSettleMs));
    }
    EXPECT_EQ(session.WaitForExit(0), std::nullopt) << "the program ended by itself";

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// The panel minimised on its own minimises the program; the render window activated soon
// after, as a user quick to change their mind would, brings both back for good, whatever the
// program still had to decide about the two windows' states.
TEST_P(UnderAWindowManager, AQuickRestoreIsNeverUndone) {
    const std::vector<uint32_t> actions = session.Property32(panel, "_NET_WM_ALLOWED_ACTIONS");
    if (std::find(actions.begin(), actions.end(), session.AtomOf("_NET_WM_ACTION_MINIMIZE")) ==
        actions.end())
        GTEST_SKIP() << "the manager offers no minimise of the panel";
    // Within the program's settle on the render window's minimise, as it ends, and after it.
    for (int delay : {0, kSettleMs, 3 * kSettleMs}) {
        SCOPED_TRACE("activated " + std::to_string(delay) + " ms after the program's minimise");
        Minimise(panel);
        ASSERT_TRUE(WaitUntil([&] { return !session.IsViewable(main); },
                              "the program's minimise of the render window"))
            << State();
        QThread::msleep(delay);
        Activate(main);
        ASSERT_TRUE(
            WaitUntil([&] { return BothShownPanelOnTop(); }, "both shown, the panel on top"))
            << State();
        ASSERT_TRUE(StaysRestored(kSecondThoughtsMs));
    }
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// The panel is transient for the render window without the manager ever finding a hint that
// names a window it does not manage (metacity, marco and mutter warn of one).
TEST_P(UnderAWindowManager, ThePanelIsTransientForTheRenderWindowWithAValidHint) {
    EXPECT_TRUE(WaitUntil(
        [&] {
            return session.Property32(panel, "WM_TRANSIENT_FOR") == std::vector<uint32_t>{main};
        },
        "the panel transient for the render window"));
    ASSERT_TRUE(session.WaitForWindowManager());
    EXPECT_FALSE(session.WindowManagerLog().contains("Invalid WM_TRANSIENT_FOR"))
        << session.WindowManagerLog().toStdString();
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// The panel keeps its size whatever asks for another: the manager's own resize from the frame's
// bottom-right corner, started as a frame starts it (_NET_WM_MOVERESIZE at a press there) and
// dragged by the pointer, and a configure request, as another program may send.
TEST_P(UnderAWindowManager, ThePanelCannotBeResized) {
    const QSize size = session.GeometryOf(panel).size();
    // Where the manager does resize it, the panel asks for its size back at once; then it stays.
    const auto now = [&] {
        const QSize s = session.GeometryOf(panel).size();
        return std::to_string(s.width()) + "x" + std::to_string(s.height());
    };
    const std::string own = now();
    const auto keepsItsSize = [&](const char *after) {
        EXPECT_TRUE(WaitUntil([&] { return now() == own; }, "the panel's own size"))
            << after << ": " << now();
        ASSERT_TRUE(session.WaitForWindowManager());
        EXPECT_EQ(now(), own) << after << ", later";
    };

    const QPoint corner = session.OuterGeometry(panel).bottomRight();
    const QString x = QString::number(corner.x()), y = QString::number(corner.y());
    session.Xdotool({"mousemove", x, y, "mousedown", "1"});
    constexpr uint32_t kBottomRight = 4, kLeftButton = 1, kNormalSource = 1;
    session.SendClientMessage(
        panel, "_NET_WM_MOVERESIZE",
        {uint32_t(corner.x()), uint32_t(corner.y()), kBottomRight, kLeftButton, kNormalSource},
        XSession::To::Root);
    ASSERT_TRUE(session.WaitForWindowManager());
    for (int step = 1; step <= 4; ++step)
        session.Xdotool({"mousemove", QString::number(corner.x() + 15 * step),
                         QString::number(corner.y() + 10 * step)});
    session.Xdotool({"mouseup", "1"});
    ASSERT_TRUE(session.WaitForWindowManager());
    keepsItsSize("after a drag of the frame's corner");

    const uint32_t bigger[] = {uint32_t(size.width() + 60), uint32_t(size.height() + 40)};
    xcb_configure_window(session.connection(), panel,
                         XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, bigger);
    xcb_flush(session.connection());
    ASSERT_TRUE(session.WaitForWindowManager());
    keepsItsSize("after a configure request");

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// The panel's close ends the program at any moment of a minimise and restore: while the
// program is still withdrawing the panel or bringing it back, and while it keeps it withdrawn.
TEST_P(UnderAWindowManager, ThePanelsCloseEndsTheProgramAtAnyMomentOfAMinimiseAndRestore) {
    const struct {
        const char *moment;
        std::function<void()> before; // what happens just before the close
    } moments[] = {
        {"right after the render window's minimise", [&] { Minimise(main); }},
        {"while both are hidden",
         [&] {
             Minimise(main);
             ASSERT_TRUE(WaitUntil([&] { return BothHidden(); }, "both windows hidden")) << State();
         }},
        {"right after the render window's activation",
         [&] {
             Minimise(main);
             ASSERT_TRUE(WaitUntil([&] { return BothHidden(); }, "both windows hidden")) << State();
             Activate(main);
         }},
        {"right after the panel's own minimise", [&] { Minimise(panel); }},
    };
    for (std::size_t i = 0; i < std::size(moments); ++i) {
        SCOPED_TRACE(std::string("closed ") + moments[i].moment);
        if (i > 0) {
            const XSession::Windows w = session.StartProgramAndWaitForWindows();
            main = w.main;
            panel = w.panel;
            ASSERT_NE(main, 0u);
            ASSERT_NE(panel, 0u);
        }
        moments[i].before();
        if (HasFatalFailure()) return;
        session.Close(panel);
        ASSERT_EQ(session.WaitForExit(), 0) << State();
    }
}

// How the panel follows the render window where managers differ most: a quick change of mind,
// and a manager that ends abruptly or is replaced.
class Following : public UnderAWindowManager {
  protected:
    bool Offered(xcb_window_t w) {
        const std::vector<uint32_t> actions = session.Property32(w, "_NET_WM_ALLOWED_ACTIONS");
        return std::find(actions.begin(), actions.end(),
                         session.AtomOf("_NET_WM_ACTION_MINIMIZE")) != actions.end();
    }
    void Raise(xcb_window_t w) { session.Xdotool({"windowraise", QString::number(w)}); }
    bool NoneRuns() {
        // The manager selection has no owner, and nothing names itself the manager's.
        xcb_connection_t *c = session.connection();
        xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
            c, xcb_get_selection_owner(c, session.AtomOf("WM_S0")), nullptr);
        const bool owned = r && r->owner;
        std::free(r);
        return !owned;
    }
};

// The cases that end the manager, under each manager that can end before its display (mutter
// on Wayland is the display): none starts a session only to skip.
class ManagerThatCanEnd : public Following {};

std::vector<const char *> ManagersThatCanEnd() {
    std::vector<const char *> managers = WindowManagerParams();
    std::erase_if(managers,
                  [](const char *m) { return XSession::ServerFor(m) != XSession::Server::Xvfb; });
    return managers;
}

// When the manager ends while the program is minimised, the X server maps the render window
// again: the panel comes back with it, and its close still ends the program.
TEST_P(ManagerThatCanEnd, WhenTheManagerEndsWhileMinimisedThePanelComesBack) {
    Minimise(main);
    ASSERT_TRUE(WaitUntil([&] { return BothHidden(); }, "both windows hidden")) << State();
    session.StopWindowManager();
    EXPECT_TRUE(WaitUntil([&] { return session.IsViewable(main) && session.IsViewable(panel); },
                          "both windows shown without a manager"))
        << State();
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// The render window activated soon after the user minimised the panel, before the program has
// taken the panel's minimise for the whole program's: both stay shown. Some managers restore
// only the render window and leave its transient panel iconic.
TEST_P(Following, AnActivationSoonAfterThePanelsMinimiseKeepsBothShown) {
    // Past the program's settle on the panel's minimise, and before its wait for a panel
    // minimised on its own ends, with a settle to spare twice over.
    static_assert(2 * kSettleMs < kPanelAloneMs - 2 * kSettleMs);
    for (int delay : {kSettleMs, 2 * kSettleMs, kPanelAloneMs - 2 * kSettleMs}) {
        SCOPED_TRACE("activated " + std::to_string(delay) + " ms after the panel's minimise");
        Minimise(panel);
        QThread::msleep(delay);
        Activate(main);
        ASSERT_TRUE(
            WaitUntil([&] { return BothShownPanelOnTop(); }, "both shown, the panel on top"))
            << State();
        // The program's second thoughts, and room for a program that counted its wait for a
        // panel minimised on its own from the activation rather than from the minimise.
        for (int waited = 0; waited < kSecondThoughtsMs + kPanelAloneMs; waited += 50) {
            ASSERT_TRUE(BothShownPanelOnTop()) << "undone after " << waited << " ms; " << State();
            QThread::msleep(50);
        }
    }
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// Killed while the program is shown, or ended: without a manager the program keeps its
// stay-on-top panel above the render window itself, also when the render window is raised.
TEST_P(ManagerThatCanEnd, WithoutAManagerThePanelStaysAboveTheRenderWindow) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        if (killed)
            session.KillWindowManager();
        else
            session.StopWindowManager();
        ASSERT_TRUE(WaitUntil([&] { return NoneRuns(); }, "the manager's selection let go"));
        EXPECT_TRUE(WaitUntil([&] { return BothShownPanelOnTop(); },
                              "both shown without a manager, the panel on top"))
            << State();
        Raise(main);
        EXPECT_TRUE(WaitUntil([&] { return BothShownPanelOnTop(); },
                              "the panel on top again after the render window's raise"))
            << State();
        session.StartWindowManager(GetParam());
        ASSERT_TRUE(
            WaitUntil([&] { return BothShownPanelOnTop(); }, "both shown under the new manager"))
            << State();
    }
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

// Killed while the program is minimised: the server maps the windows again with the records
// the manager left on them, and its root property names a check window that is gone. Until a
// new manager has taken the windows over, also once it owns the manager selection, those
// records count for nothing: the program is shown and draws, the panel above it.
TEST_P(ManagerThatCanEnd, AKilledManagersRecordsCountForNothing) {
    Minimise(main);
    ASSERT_TRUE(WaitUntil([&] { return BothHidden(); }, "both windows hidden")) << State();
    session.KillWindowManager();
    ASSERT_TRUE(WaitUntil([&] { return NoneRuns(); }, "the manager's selection let go"));
    EXPECT_TRUE(WaitUntil([&] { return session.IsViewable(main) && session.IsViewable(panel); },
                          "both windows shown without a manager"))
        << State();
    // openbox, killed during its minimise's animation, can leave the window off the screen,
    // where its picture cannot be read: moved back, as a user would.
    const uint32_t origin[] = {0, 0};
    xcb_configure_window(session.connection(), main, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         origin);
    session.RoundTrip();
    EXPECT_TRUE(session.WaitForChanges(main, 2)) << State();
    // A new manager's first step: it owns the selection, and has taken no window yet.
    xcb_connection_t *c = session.connection();
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, session.Root(), -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, owner, session.AtomOf("WM_S0"), XCB_CURRENT_TIME);
    // What the old one left: kept, or put there where it left none.
    if (session.WmState(main) != 3u && !session.HasNetWmState(main, "_NET_WM_STATE_HIDDEN")) {
        const xcb_atom_t hidden = session.AtomOf("_NET_WM_STATE_HIDDEN");
        xcb_change_property(c, XCB_PROP_MODE_APPEND, main, session.AtomOf("_NET_WM_STATE"),
                            XCB_ATOM_ATOM, 32, 1, &hidden);
    }
    session.RoundTrip();
    EXPECT_TRUE(session.WaitForChanges(main, 2))
        << "the render window froze under a new manager that has not taken it yet; " << State();
    EXPECT_TRUE(session.IsViewable(panel)) << State();
    xcb_destroy_window(c, owner);
    session.RoundTrip();
    // The new manager may take the program as minimised, as the old one left it.
    session.StartWindowManager(GetParam());
    Activate(main);
    EXPECT_TRUE(
        WaitUntil([&] { return BothShownPanelOnTop(); }, "both shown under the new manager"))
        << State();
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktop, Following, ::testing::ValuesIn(WindowManagerParams()),
                         WindowManagerTestName);
INSTANTIATE_TEST_SUITE_P(Desktop, ManagerThatCanEnd, ::testing::ValuesIn(ManagersThatCanEnd()),
                         WindowManagerTestName);

INSTANTIATE_TEST_SUITE_P(Desktop, UnderAWindowManager, ::testing::ValuesIn(WindowManagerParams()),
                         WindowManagerTestName);

// What the root window tells of other windows is the program's business, not the toolkit's:
// Qt's own connection hears nothing of other top-level windows, nor of the requests meant for
// the manager. Qt warns of a client message it cannot handle ("Unhandled client message"), as
// openbox's _KDE_WM_CHANGE_STATE to the root would be, and under QT_FATAL_WARNINGS=1 such a
// warning ends the program.
class RootEvents : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        session.StartWindowManager(GetParam());
        session.KeepProgramErrors();
    }
    void Start(const QStringList &environment) {
        const XSession::Windows w = session.StartProgramAndWaitForWindows(environment);
        main = w.main;
        panel = w.panel;
    }
    // The program's standard error, for a failure to show.
    std::string Errors() {
        const std::optional<int> ended = session.WaitForExit(0);
        return (ended ? "the program has ended, exit code " + std::to_string(*ended)
                      : std::string("the program runs")) +
               "; its standard error:\n" + session.ProgramErrors().toStdString();
    }
    // Sends the render window a client message of a type of the test's own, which Qt does not
    // know and so names in its log, and waits until it has named it so many times in all: Qt
    // has handled everything the server sent it before.
    ::testing::AssertionResult Mark(int times) {
        constexpr const char *kMark = "_WAVECLOUD_TEST_MARK";
        session.SendClientMessage(main, kMark, {}, XSession::To::Window);
        return WaitUntil([&] { return session.ProgramErrors().count(kMark) >= times; }, kMark);
    }

    XSession session{XSession::ServerFor(GetParam())};
    xcb_window_t main = 0, panel = 0;
};

// The managers that send messages of their own to the root, where whoever listens to the
// root's children hears them: openbox's _KDE_WM_CHANGE_STATE, twice at a start and once at a
// minimise or an activation. (Under the others Qt was sent none that it warns of.)
class ManagerMessages : public RootEvents {};

TEST_P(ManagerMessages, UnderFatalWarningsBothWindowsShowAndRun) {
    Start({"QT_FATAL_WARNINGS=1"});
    ASSERT_NE(main, 0u) << Errors();
    ASSERT_NE(panel, 0u) << Errors();
    EXPECT_TRUE(session.WaitForChanges(main, 2)) << Errors();
    EXPECT_EQ(session.WaitForExit(0), std::nullopt) << Errors();
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0) << Errors();
}

// A start, the panel's minimise (which has the program minimise the render window) and the
// render window's activation, as a taskbar asks for it: Qt has nothing to warn of.
TEST_P(ManagerMessages, AMinimiseAndARestoreLeaveQtNothingToWarnOf) {
    Start({});
    ASSERT_NE(main, 0u) << Errors();
    ASSERT_NE(panel, 0u) << Errors();
    session.Xdotool({"windowminimize", QString::number(panel)});
    ASSERT_TRUE(WaitUntil([&] { return !session.IsShown(main) && !session.IsShown(panel); },
                          "both windows minimised"))
        << Errors();
    session.Xdotool({"windowactivate", QString::number(main)});
    ASSERT_TRUE(WaitUntil([&] { return session.IsShown(main) && session.IsShown(panel); },
                          "both windows shown"))
        << Errors();
    ASSERT_TRUE(session.WaitForWindowManager());
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0) << Errors();
    EXPECT_FALSE(session.ProgramErrors().contains("Unhandled client message")) << Errors();
}

// Another client's window, moved many times: Qt's event log (qt.qpa.events) names no
// ConfigureNotify of it, counted from a mark sent to the render window before the moves to one
// after the last.
TEST_P(RootEvents, AnotherClientsMovesDoNotReachQt) {
    Start({"QT_LOGGING_RULES=qt.qpa.events=true"});
    ASSERT_NE(main, 0u) << Errors();
    xcb_connection_t *c = session.connection();
    const xcb_window_t other = xcb_generate_id(c);
    const uint32_t overrideRedirect = 1; // left alone by the manager: its moves are the test's
    xcb_create_window(c, XCB_COPY_FROM_PARENT, other, session.Root(), 0, 0, 16, 16, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                      &overrideRedirect);
    xcb_map_window(c, other);
    // Qt takes a burst of ConfigureNotify of one window for its last: each move waits for a
    // mark behind it, so that Qt would handle every one it is sent.
    ASSERT_TRUE(Mark(1)) << Errors();
    const qsizetype before = session.ProgramErrors().count("XCB_CONFIGURE_NOTIFY");
    constexpr int kMoves = 20;
    for (int i = 1; i <= kMoves; ++i) {
        const uint32_t place[] = {uint32_t(10 * i), uint32_t(5 * i)};
        xcb_configure_window(c, other, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        ASSERT_TRUE(Mark(1 + i)) << Errors();
    }
    xcb_destroy_window(c, other);
    session.RoundTrip();
    // The program's own windows may be configured meanwhile, once or twice, never each time.
    EXPECT_LT(session.ProgramErrors().count("XCB_CONFIGURE_NOTIFY") - before, kMoves / 2)
        << "ConfigureNotify events that Qt handled during " << kMoves
        << " moves of another client's window";
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktop, RootEvents, ::testing::ValuesIn(WindowManagerParams()),
                         WindowManagerTestName);
INSTANTIATE_TEST_SUITE_P(Desktop, ManagerMessages, ::testing::Values("openbox"),
                         WindowManagerTestName);

// A Wayland desktop hands its programs both displays: the program takes X11, through the
// compositor's Xwayland, where its windows' places and stacking hold. Its windows are then
// clients of the Xwayland display; on Wayland they would be none.
class OnAWaylandDesktop : public ::testing::TestWithParam<const char *> {};

TEST_P(OnAWaylandDesktop, TheProgramTakesX11ThroughXwayland) {
    XSession session(XSession::ServerFor(GetParam()));
    const QString wayland = session.WaylandDisplay();
    ASSERT_FALSE(wayland.isEmpty()) << "the compositor offers no Wayland display";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("XDG_CURRENT_DESKTOP");
    env.insert("WAYLAND_DISPLAY", wayland);
    env.insert("XDG_SESSION_TYPE", "wayland");
    const XSession::Windows w = session.StartProgramAndWaitForWindows(env);
    const char *program = session.WaitForExit(0) ? "the program has ended" : "the program runs";
    EXPECT_NE(w.main, 0u) << "the render window is no client of the X display; " << program;
    EXPECT_NE(w.panel, 0u) << "the panel is no client of the X display; " << program;
    if (!w.main) return;
    session.Close(w.main);
    EXPECT_EQ(session.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktop, OnAWaylandDesktop, ::testing::Values("mutter-wayland"),
                         WindowManagerTestName);

// What a start shows: both windows' captions and places, and how many windows are mapped.
struct Start {
    QRect main, panel;
    std::size_t windows = 0;
    bool operator==(const Start &) const = default;
};

void PrintTo(const Start &s, std::ostream *os) {
    const auto rect = [](const QRect &r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
               std::to_string(r.width()) + "x" + std::to_string(r.height());
    };
    *os << "MainForm " << rect(s.main) << ", Control " << rect(s.panel) << ", " << s.windows
        << " windows";
}

// A start, and what its panel shows once painted. The pointer stays off both windows, so that
// no control is drawn under it.
Start StartWith(const QStringList &arguments, std::vector<uint32_t> *panelShows) {
    XSession session;
    session.Xdotool({"mousemove", "0", "0"});
    const XSession::Windows w = session.StartProgramAndWaitForWindows({}, arguments);
    Start start;
    if (!w.main || !w.panel) return start;
    start = {session.GeometryOf(w.main), session.GeometryOf(w.panel),
             session.MappedWindows().size()};
    *panelShows = session.Grab(w.panel);
    session.Close(w.panel);
    EXPECT_EQ(session.WaitForExit(), 0);
    return start;
}

// A command line, printed as it is typed and named by its options.
struct Arguments {
    QStringList list;
};

void PrintTo(const Arguments &a, std::ostream *os) {
    *os << a.list.join(' ').toStdString();
}

std::string OptionsOf(const Arguments &a) {
    QStringList options = a.list.filter(QRegularExpression("^-"));
    options.replaceInStrings("-", "");
    return options.join('_').toStdString();
}

// The toolkit's own options are not taken: each start looks like one without arguments, in
// its windows' places and in what the panel shows (a mirrored or restyled panel keeps them).
class CommandLine : public ::testing::TestWithParam<Arguments> {};

TEST_P(CommandLine, ToolkitOptionsChangeNothing) {
    std::vector<uint32_t> plainShows, shows;
    const Start plain = StartWith({}, &plainShows);
    ASSERT_EQ(plain.windows, 2u);
    EXPECT_EQ(StartWith(GetParam().list, &shows), plain);
    ASSERT_EQ(shows.size(), plainShows.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < shows.size(); ++i) differing += shows[i] != plainShows[i];
    EXPECT_EQ(differing, 0u) << "pixels of the panel that differ from a start without arguments";
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(Arguments{{"-qwindowgeometry", "600x200+10+10", "-qwindowtitle", "Foo"}},
                      Arguments{{"-platform", "offscreen"}}, Arguments{{"-display", ":65000"}},
                      Arguments{{"-geometry", "600x200+10+10", "-title", "Foo", "-name", "other"}},
                      Arguments{{"-reverse", "-style", "windows"}}),
    [](const auto &info) { return OptionsOf(info.param); });

// A string property as its NUL-separated parts.
QStringList StringProperty(XSession &s, xcb_window_t w, xcb_atom_t property) {
    xcb_connection_t *c = s.connection();
    xcb_get_property_reply_t *p = xcb_get_property_reply(
        c, xcb_get_property(c, false, w, property, XCB_ATOM_STRING, 0, 256), nullptr);
    QStringList parts;
    if (p && p->format == 8)
        parts = QString::fromLatin1(static_cast<const char *>(xcb_get_property_value(p)),
                                    xcb_get_property_value_length(p))
                    .split(QChar(0), Qt::SkipEmptyParts);
    std::free(p);
    return parts;
}

TEST(Desktop, BothWindowsCarryTheProgramsIconAndClass) {
    XSession session;
    session.StartWindowManager();
    session.StartProgram();
    for (const char *caption : {"MainForm", "Control"}) {
        SCOPED_TRACE(caption);
        const xcb_window_t w = session.WaitForWindow(caption);
        ASSERT_NE(w, 0u);
        // _NET_WM_ICON: width, height, then that many ARGB pixels, for each size given.
        const std::vector<uint32_t> icon = session.Property32(w, "_NET_WM_ICON");
        ASSERT_GE(icon.size(), 2u) << "no icon";
        EXPECT_GE(icon[0], 16u);
        EXPECT_EQ(icon[0], icon[1]);
        const auto opaque = std::count_if(icon.begin() + 2, icon.end(),
                                          [](uint32_t argb) { return (argb >> 24) == 0xFF; });
        EXPECT_GT(opaque, 0) << "the icon is empty";
        EXPECT_EQ(StringProperty(session, w, XCB_ATOM_WM_CLASS),
                  (QStringList{"wavecloud", "wavecloud"}));
    }
}

// Where no display can be opened the program says so and ends; a platform that needs no
// display runs.
struct Case {
    const char *name;
    QStringList environment; // NAME=value; DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are
                             // unset unless given here ("@live" stands for a display that answers)
    bool runs;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class WithoutADisplay : public ::testing::TestWithParam<Case> {};

TEST_P(WithoutADisplay, EndsWithOneLineOrRunsOffscreen) {
    const Case &c = GetParam();
    std::optional<XSession> live; // a display that answers, for the cases that name one
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    for (QString e : c.environment) {
        if (e.contains("@live")) e.replace("@live", live.emplace().display());
        env.insert(e.section('=', 0, 0), e.section('=', 1));
    }
    env.insert("XDG_RUNTIME_DIR", QDir::tempPath()); // no note about a missing one
    TestProcess program;
    program.setProcessEnvironment(env);
    program.start(XSession::ProgramPath(), QStringList{});
    ASSERT_TRUE(program.waitForStarted(WaitBoundMs()));
    if (c.runs) {
        // Past the start's wait for a session bus and a shown window's wait for its map: the
        // longest a start may take before it would end.
        EXPECT_FALSE(program.waitForFinished(kBusAnswersMs + kUnmappedShowMs))
            << "ended with " << program.exitCode() << ": "
            << program.readAllStandardError().toStdString();
        program.kill();
        program.waitForFinished(WaitBoundMs());
        return;
    }
    ASSERT_TRUE(program.waitForFinished(XSession::ExitBoundMs()));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.endsWith('\n'));
    EXPECT_TRUE(err.contains("no display could be opened")) << err.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutADisplay,
    ::testing::Values(
        Case{"NoDisplayNoWaylandDisplay", {}, false},
        Case{"ADisplayThatNothingAnswers", {"DISPLAY=:65000"}, false},
        Case{"X11ChosenNoDisplay", {"QT_QPA_PLATFORM=xcb"}, false},
        Case{"OffscreenNoDisplay", {"QT_QPA_PLATFORM=offscreen"}, true},
        Case{"OffscreenALiveDisplay", {"QT_QPA_PLATFORM=offscreen", "DISPLAY=@live"}, true},
        Case{"MinimalNoDisplay", {"QT_QPA_PLATFORM=minimal"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
