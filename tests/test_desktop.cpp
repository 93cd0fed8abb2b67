// The real program on a desktop: under window managers, minimised and restored again and again,
// with its icon and desktop name, and started where there is no X display at all.

#include "XSession.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <functional>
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
            ASSERT_TRUE(BothShownPanelOnTop()) << "a refused minimise changed a window; " << State();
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

} // namespace
