// The real program on a desktop: under window managers, minimised and restored again and again,
// with its icon and desktop name, and started where there is no X display at all.

#include "XSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

namespace {

bool Within5s(const std::function<bool()> &condition) {
    for (int waited = 0; waited < 5000 && !condition(); waited += 20) QThread::msleep(20);
    return condition();
}

xcb_window_t Root(xcb_connection_t *c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// The root's child that holds the window: the manager's frame, or the window itself.
xcb_window_t TopLevel(xcb_connection_t *c, xcb_window_t window) {
    const xcb_window_t root = Root(c);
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
bool Above(xcb_connection_t *c, xcb_window_t upper, xcb_window_t lower) {
    const xcb_window_t a = TopLevel(c, upper), b = TopLevel(c, lower);
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, Root(c)), nullptr);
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
    const std::vector<uint32_t> wmState = s.Property32(w, "WM_STATE");
    const std::vector<uint32_t> netState = s.Property32(w, "_NET_WM_STATE");
    const bool hidden = std::find(netState.begin(), netState.end(),
                                  s.AtomOf("_NET_WM_STATE_HIDDEN")) != netState.end();
    return "WM_STATE " + (wmState.empty() ? std::string("none") : std::to_string(wmState[0])) +
           (hidden ? ", hidden" : "") + (s.IsViewable(w) ? ", viewable" : ", unmapped");
}

class UnderAWindowManager : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        session.StartWindowManager(GetParam());
        session.StartProgram();
        main = session.WaitForWindow("MainForm");
        panel = session.WaitForWindow("Control");
        ASSERT_NE(main, 0u);
        ASSERT_NE(panel, 0u);
        QThread::msleep(500);
    }

    std::string State() {
        return "render window: " + Describe(session, main) + "; panel: " + Describe(session, panel);
    }

    void Minimise(xcb_window_t w) { session.Xdotool({"windowminimize", QString::number(w)}); }
    void Activate(xcb_window_t w) { session.Xdotool({"windowactivate", QString::number(w)}); }

    bool BothHidden() { return !session.IsViewable(main) && !session.IsViewable(panel); }
    bool BothShownPanelOnTop() {
        return session.IsViewable(main) && session.IsViewable(panel) &&
               Above(session.connection(), panel, main);
    }

    XSession session;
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
        // both windows stay as they are.
        const std::vector<uint32_t> actions = session.Property32(target, "_NET_WM_ALLOWED_ACTIONS");
        const bool offered = std::find(actions.begin(), actions.end(),
                                       session.AtomOf("_NET_WM_ACTION_MINIMIZE")) != actions.end();
        Minimise(target);
        if (offered) {
            ASSERT_TRUE(Within5s([&] { return BothHidden(); })) << State();
        } else {
            QThread::msleep(500);
            ASSERT_TRUE(BothShownPanelOnTop())
                << "a refused minimise changed a window; " << State();
        }
        QThread::msleep(100); // as a user would, not in the same instant
        Activate(main);
        ASSERT_TRUE(Within5s([&] { return BothShownPanelOnTop(); })) << State();
        QThread::msleep(300); // the manager may still undo it
        ASSERT_TRUE(BothShownPanelOnTop()) << State();
    }
    EXPECT_EQ(session.WaitForExit(0), std::nullopt) << "the program ended by itself";

    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktop, UnderAWindowManager, ::testing::Values("openbox", "icewm"),
                         [](const auto &info) { return std::string(info.param); });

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

Start StartWith(const QStringList &arguments) {
    XSession session;
    session.StartProgram({}, arguments);
    Start start;
    const xcb_window_t main = session.WaitForWindow("MainForm");
    const xcb_window_t panel = session.WaitForWindow("Control");
    if (!main || !panel) return start;
    QThread::msleep(300);
    start = {session.GeometryOf(main), session.GeometryOf(panel), session.MappedWindows().size()};
    session.Close(panel);
    EXPECT_EQ(session.WaitForExit(WAVECLOUD_EXIT_MS), 0);
    return start;
}

// The toolkit's own options are not taken: each start looks like one without arguments.
TEST(CommandLine, ToolkitOptionsChangeNothing) {
    const Start plain = StartWith({});
    ASSERT_EQ(plain.windows, 2u);
    const QStringList cases[] = {
        {"-qwindowgeometry", "600x200+10+10", "-qwindowtitle", "Foo"},
        {"-platform", "offscreen"},
        {"-display", ":65000"},
        {"-geometry", "600x200+10+10", "-title", "Foo", "-name", "other"},
        {"-reverse", "-style", "windows"},
    };
    for (const QStringList &arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        EXPECT_EQ(StartWith(arguments), plain);
    }
}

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
TEST(WithoutADisplay, EndsWithOneLineOrRunsOffscreen) {
    XSession live; // a display that answers, for the offscreen case that has one
    struct Case {
        const char *what;
        QStringList environment; // NAME=value; DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM
                                 // are unset unless given here
        bool runs;
    };
    const Case cases[] = {
        {"no DISPLAY, no WAYLAND_DISPLAY", {}, false},
        {"a DISPLAY that nothing answers", {"DISPLAY=:65000"}, false},
        {"X11 chosen, no DISPLAY", {"QT_QPA_PLATFORM=xcb"}, false},
        {"offscreen, no display", {"QT_QPA_PLATFORM=offscreen"}, true},
        {"offscreen, a live DISPLAY",
         {"QT_QPA_PLATFORM=offscreen", "DISPLAY=" + live.display()},
         true},
        {"minimal, no display", {"QT_QPA_PLATFORM=minimal"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        for (const QString &e : c.environment) env.insert(e.section('=', 0, 0), e.section('=', 1));
        env.insert("XDG_RUNTIME_DIR", QDir::tempPath()); // no note about a missing one
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(WAVECLOUD_BINARY, QStringList{});
        ASSERT_TRUE(program.waitForStarted(10000));
        if (c.runs) {
            EXPECT_FALSE(program.waitForFinished(2000))
                << "ended with " << program.exitCode() << ": "
                << program.readAllStandardError().toStdString();
            program.kill();
            program.waitForFinished(5000);
            continue;
        }
        ASSERT_TRUE(program.waitForFinished(WAVECLOUD_EXIT_MS));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.endsWith('\n'));
        EXPECT_TRUE(err.contains("no display could be opened")) << err.toStdString();
        EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    }
}

} // namespace
