// The real program's end as the X server sees it: which window goes first, and the exit code,
// after each of the two ways of closing, with and without a window manager.

#include "XSession.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct WindowEvent {
    const char *window; // "panel" or "main"
    const char *what;   // "unmap" or "destroy"
    bool operator==(const WindowEvent &o) const {
        return std::string_view(window) == o.window && std::string_view(what) == o.what;
    }
};

std::ostream &operator<<(std::ostream &os, const WindowEvent &e) {
    return os << e.window << " " << e.what;
}

// A connection of its own that watches the two windows' structure: every unmap and the
// destruction of each, in the order the server carries them out.
class Watcher {
  public:
    Watcher(const QString &display, xcb_window_t panel, xcb_window_t main)
        : connection_(xcb_connect(display.toLatin1().constData(), nullptr)), panel_(panel),
          main_(main) {
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        for (xcb_window_t w : {panel, main})
            xcb_change_window_attributes(connection_, w, XCB_CW_EVENT_MASK, &mask);
        // A round trip: the selection is in force before anything is closed.
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    ~Watcher() { xcb_disconnect(connection_); }

    // Collects events until both windows are destroyed or the time is up.
    std::vector<WindowEvent> Collect(int ms) {
        QElapsedTimer clock;
        clock.start();
        int destroyed = 0;
        while (destroyed < 2 && clock.elapsed() < ms) {
            xcb_generic_event_t *event = xcb_poll_for_event(connection_);
            if (!event) {
                QThread::msleep(5);
                continue;
            }
            const uint8_t type = event->response_type & 0x7F;
            if (type == XCB_UNMAP_NOTIFY) {
                const auto *e = reinterpret_cast<xcb_unmap_notify_event_t *>(event);
                if (const char *name = Name(e->window)) events_.push_back({name, "unmap"});
            } else if (type == XCB_DESTROY_NOTIFY) {
                const auto *e = reinterpret_cast<xcb_destroy_notify_event_t *>(event);
                if (const char *name = Name(e->window)) {
                    events_.push_back({name, "destroy"});
                    ++destroyed;
                }
            }
            std::free(event);
        }
        return events_;
    }

  private:
    const char *Name(xcb_window_t w) const {
        return w == panel_ ? "panel" : w == main_ ? "main" : nullptr;
    }

    xcb_connection_t *connection_;
    xcb_window_t panel_, main_;
    std::vector<WindowEvent> events_;
};

struct Case {
    const char *windowManager; // none when empty
    bool closePanel;           // the panel's close, or the render window's close command
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << (*c.windowManager ? c.windowManager : "no window manager") << ", closing "
        << (c.closePanel ? "the panel" : "the render window");
}

class Shutdown : public ::testing::TestWithParam<Case> {};

TEST_P(Shutdown, ThePanelGoesFirstEachWindowHiddenBeforeItIsDestroyedAndTheExitCodeIsZero) {
    const std::vector<WindowEvent> expected = {
        {"panel", "unmap"}, {"panel", "destroy"}, {"main", "unmap"}, {"main", "destroy"}};
    XSession session;
    if (*GetParam().windowManager) session.StartWindowManager(GetParam().windowManager);
    const XSession::Windows w = session.StartProgramAndWaitForWindows();
    ASSERT_NE(w.panel, 0u);
    ASSERT_NE(w.main, 0u);

    Watcher watcher(session.display(), w.panel, w.main);
    session.Close(GetParam().closePanel ? w.panel : w.main);
    EXPECT_EQ(watcher.Collect(XSession::ExitBoundMs()), expected);
    EXPECT_EQ(session.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Closes, Shutdown,
                         ::testing::Values(Case{"", true}, Case{"", false}, Case{"openbox", true},
                                           Case{"openbox", false}, Case{"icewm", true},
                                           Case{"icewm", false}),
                         [](const auto &info) {
                             return std::string(*info.param.windowManager ? info.param.windowManager
                                                                          : "none") +
                                    (info.param.closePanel ? "_panel" : "_renderwindow");
                         });

} // namespace
