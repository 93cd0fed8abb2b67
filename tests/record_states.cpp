// Watches the program's two windows from a connection of its own and prints, at each change
// the X server reports, the windows' states as the server has them then: one line a report.
// The decision's fixtures are taken from these lines, recorded under each window manager.
//
//   record_states [seconds]      (DISPLAY names the display; 30 s unless given)
//
// A line: ms since the start, the report, then for the render window (M) and the panel (P):
// WM_STATE (n normal, i iconic, - none), h when _NET_WM_STATE_HIDDEN is set, v when viewable,
// f when framed (its parent is not the root); the manager (wm+ while WM_S0 has an owner or a
// live window names itself the manager's check window), which of the two is the active window,
// and whether the panel stands above the render window (above) or below it (below).

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

xcb_connection_t *c;
xcb_window_t root;

xcb_atom_t Atom(const char *name) {
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, false, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

std::vector<uint32_t> Property(xcb_window_t w, xcb_atom_t p) {
    std::vector<uint32_t> v;
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, false, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 32), nullptr);
    if (r && r->format == 32) {
        const auto *d = static_cast<const uint32_t *>(xcb_get_property_value(r));
        v.assign(d, d + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return v;
}

std::string Name(xcb_window_t w) {
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, false, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
        nullptr);
    std::string s;
    if (r)
        s.assign(static_cast<const char *>(xcb_get_property_value(r)),
                 xcb_get_property_value_length(r));
    std::free(r);
    return s;
}

xcb_window_t Find(xcb_window_t w, const char *caption, int depth) {
    if (Name(w) == caption) return w;
    if (depth == 0) return 0;
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!t) return 0;
    xcb_window_t found = 0;
    const xcb_window_t *k = xcb_query_tree_children(t);
    for (int i = 0; i < xcb_query_tree_children_length(t) && !found; ++i)
        found = Find(k[i], caption, depth - 1);
    std::free(t);
    return found;
}

xcb_atom_t wmState, netWmState, hidden, wmS0, activeWindow;

std::string Describe(xcb_window_t w) {
    std::string s;
    const std::vector<uint32_t> st = Property(w, wmState);
    s += st.empty() ? '-' : st[0] == 3 ? 'i' : st[0] == 1 ? 'n' : '?';
    for (uint32_t a : Property(w, netWmState))
        if (a == hidden) s += 'h';
    xcb_get_window_attributes_reply_t *a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) s += 'v';
    std::free(a);
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (t && t->parent != root) s += 'f';
    std::free(t);
    return s;
}

// The root's child that holds the window.
xcb_window_t TopLevel(xcb_window_t w) {
    for (;;) {
        xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!t) return 0;
        const xcb_window_t parent = t->parent;
        std::free(t);
        if (parent == root || parent == 0) return w;
        w = parent;
    }
}

bool Above(xcb_window_t upper, xcb_window_t lower) {
    const xcb_window_t a = TopLevel(upper), b = TopLevel(lower);
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!t) return false;
    const xcb_window_t *k = xcb_query_tree_children(t);
    const int n = xcb_query_tree_children_length(t);
    int ia = n, ib = n;
    for (int i = 0; i < n; ++i) {
        if (k[i] == a) ia = i;
        if (k[i] == b) ib = i;
    }
    std::free(t);
    return ia < n && ib < n && ia > ib; // bottom first
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    wmState = Atom("WM_STATE");
    netWmState = Atom("_NET_WM_STATE");
    hidden = Atom("_NET_WM_STATE_HIDDEN");
    wmS0 = Atom("WM_S0");
    activeWindow = Atom("_NET_ACTIVE_WINDOW");
    const xcb_atom_t changeState = Atom("WM_CHANGE_STATE");
    xcb_window_t main = 0, panel = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto ms = [&] {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
    };
    while (!main || !panel) {
        main = Find(root, "MainForm", 3);
        panel = Find(root, "Control", 3);
        if (ms() > seconds * 1000) return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const uint32_t own = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, main, XCB_CW_EVENT_MASK, &own);
    xcb_change_window_attributes(c, panel, XCB_CW_EVENT_MASK, &own);
    const uint32_t atRoot = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &atRoot);
    xcb_flush(c);
    const auto who = [&](xcb_window_t w) {
        return std::string(w == main ? "M" : w == panel ? "P" : "?");
    };
    const auto print = [&](const std::string &report) {
        xcb_get_selection_owner_reply_t *o =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, wmS0), nullptr);
        bool wm = o && o->owner;
        std::free(o);
        const std::vector<uint32_t> check = Property(root, Atom("_NET_SUPPORTING_WM_CHECK"));
        if (!check.empty()) {
            const std::vector<uint32_t> self = Property(check[0], Atom("_NET_SUPPORTING_WM_CHECK"));
            wm = wm || (!self.empty() && self[0] == check[0]);
        }
        const std::vector<uint32_t> active = Property(root, activeWindow);
        const xcb_window_t a = active.empty() ? 0 : active[0];
        std::printf("%6ld %-22s M %-5s P %-5s %s active %s %s\n", ms(), report.c_str(),
                    Describe(main).c_str(), Describe(panel).c_str(), wm ? "wm+" : "wm-",
                    a == main    ? "M"
                    : a == panel ? "P"
                                 : "-",
                    Above(panel, main) ? "above" : "below");
        std::fflush(stdout);
    };
    print("start");
    while (ms() < seconds * 1000) {
        xcb_generic_event_t *e = xcb_poll_for_event(c);
        if (!e) {
            if (xcb_connection_has_error(c)) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        std::string report;
        switch (e->response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY: {
            const auto *p = reinterpret_cast<const xcb_property_notify_event_t *>(e);
            if (p->window == root) {
                if (p->atom == activeWindow) report = "active";
                if (p->atom == Atom("_NET_SUPPORTING_WM_CHECK")) report = "wm-check";
            } else if (p->window == main || p->window == panel) {
                if (p->atom == wmState) report = who(p->window) + " WM_STATE";
                if (p->atom == netWmState) report = who(p->window) + " NET_WM_STATE";
            }
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto *m = reinterpret_cast<const xcb_map_notify_event_t *>(e);
            if (m->window == main || m->window == panel) report = who(m->window) + " map";
            break;
        }
        case XCB_UNMAP_NOTIFY: {
            const auto *m = reinterpret_cast<const xcb_unmap_notify_event_t *>(e);
            if (m->window == main || m->window == panel) report = who(m->window) + " unmap";
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto *m = reinterpret_cast<const xcb_configure_notify_event_t *>(e);
            if (m->window == main || m->window == panel) report = who(m->window) + " configure";
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto *m = reinterpret_cast<const xcb_reparent_notify_event_t *>(e);
            if (m->window == main || m->window == panel)
                report = who(m->window) + (m->parent == root ? " to root" : " framed");
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto *m = reinterpret_cast<const xcb_client_message_event_t *>(e);
            if (m->type == activeWindow) report = "ask activate " + who(m->window);
            if (m->type == changeState) report = "ask iconify " + who(m->window);
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto *d = reinterpret_cast<const xcb_destroy_notify_event_t *>(e);
            if (d->window == main || d->window == panel) {
                std::free(e);
                return 0;
            }
            break;
        }
        }
        std::free(e);
        if (!report.empty()) print(report);
    }
    return 0;
}
