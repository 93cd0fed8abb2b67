// The window system as the X server tells of it. Every request to the server is made here.
//
// Two connections: the toolkit's, for what concerns the windows' contents (their hints, their
// paints, the answer after a map), so that it stays in order with the toolkit's own requests;
// and one of the windows' records, which watches the root window and the window manager. The
// root's events (every top-level window's configure, the client messages meant for the
// manager) reach only the records: the toolkit never sees them.
//
// The records keep each state as the server's events tell it, in the order the server sent
// them. A value that no event carries (a property, the map state of a window inside a frame)
// is asked for without waiting, and the events after the one that led to the ask wait until
// its reply has come and been applied: each change is told of in its place among the others.
// The render window's ticks still ask for its state themselves (XFollower::Shown): the records
// come on another stream than the toolkit's paints and maps, and may be behind them.

#include "X11.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// Xlib's name of the display the toolkit opened (its header's macros would clash with the names
// here).
extern "C" char *XDisplayString(Display *display);

namespace {

// ---- Replies and atoms ------------------------------------------------------------------------

// A reply, an event or an error of libxcb, freed when it goes.
struct FreeWithFree {
    void operator()(void *p) const { std::free(p); }
};
template <class T> using Owned = std::unique_ptr<T, FreeWithFree>;

// The atoms the windows need, interned once for the server.
enum class A {
    WmState,
    WmChangeState,
    NetWmState,
    Hidden,
    WmS0,
    Manager,
    SupportingWmCheck,
    ActiveWindow,
    FrameExtents,
    MotifHints,
    MapAnswered, // the follower's marker behind a map (a property of the render window)
    CaughtUp,    // the records' marker (a property of a window of their own)
    Count
};
constexpr std::array<const char *, std::size_t(A::Count)> kAtomNames = {"WM_STATE",
                                                                        "WM_CHANGE_STATE",
                                                                        "_NET_WM_STATE",
                                                                        "_NET_WM_STATE_HIDDEN",
                                                                        "WM_S0",
                                                                        "MANAGER",
                                                                        "_NET_SUPPORTING_WM_CHECK",
                                                                        "_NET_ACTIVE_WINDOW",
                                                                        "_NET_FRAME_EXTENTS",
                                                                        "_MOTIF_WM_HINTS",
                                                                        "_WAVECLOUD_MAP_ANSWERED",
                                                                        "_WAVECLOUD_CAUGHT_UP"};

class Atoms {
  public:
    // All asked for at once: one wait for the answers.
    explicit Atoms(xcb_connection_t *c) {
        std::array<xcb_intern_atom_cookie_t, kAtomNames.size()> cookies;
        for (std::size_t i = 0; i < kAtomNames.size(); ++i)
            cookies[i] = xcb_intern_atom(c, false, std::strlen(kAtomNames[i]), kAtomNames[i]);
        for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
            const Owned<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
            atoms_[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        }
    }
    xcb_atom_t operator[](A a) const { return atoms_[std::size_t(a)]; }

  private:
    std::array<xcb_atom_t, kAtomNames.size()> atoms_{};
};

// The 32-bit values of a property's reply; none without one.
std::vector<uint32_t> Values32(const xcb_get_property_reply_t *reply) {
    if (!reply || reply->format != 32) return {};
    const auto *v = static_cast<const uint32_t *>(
        xcb_get_property_value(const_cast<xcb_get_property_reply_t *>(reply)));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(reply) / 4);
}

xcb_window_t Id(const QWindow &window) {
    return static_cast<xcb_window_t>(window.winId());
}

xcb_window_t Root(xcb_connection_t *connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// Selects events on a window that may be gone meanwhile: its error goes nowhere.
void Select(xcb_connection_t *c, xcb_window_t window, uint32_t mask) {
    xcb_discard_reply(
        c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask).sequence);
}

// The toolkit's connection, if the platform is X11 and the connection is live.
xcb_connection_t *ToolkitConnection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    return connection && !xcb_connection_has_error(connection) ? connection : nullptr;
}

// The toolkit's events as they reach it, before it handles them.
class EventFilter : public QAbstractNativeEventFilter {
  public:
    // The filter installed last runs first; the base class removes it again.
    EventFilter() { QCoreApplication::instance()->installNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type == "xcb_generic_event_t")
            Handle(static_cast<const xcb_generic_event_t *>(message));
        return false; // the toolkit handles the event as usual
    }
    virtual void Handle(const xcb_generic_event_t *event) = 0;
};

} // namespace

// ---- The windows' records -------------------------------------------------------------------

namespace {

// The windows' states and the window manager's, kept from the events of a connection of their
// own. Read at any time without asking the server.
class Records {
  public:
    // Each change goes to the listener, of the window it concerns (none: the manager's).
    using Listener = std::function<void(Change, xcb_window_t)>;

    // The connection to the toolkit's display; none if it cannot be had.
    static std::unique_ptr<Records> Open() {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        Display *display = x11 ? x11->display() : nullptr;
        xcb_connection_t *c = xcb_connect(display ? XDisplayString(display) : nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return nullptr;
        }
        return std::unique_ptr<Records>(new Records(c));
    }
    ~Records() { xcb_disconnect(c_); }

    const Atoms &atoms() const { return atoms_; }

    // Follows the window from now on: its map state, parent, WM_STATE and _NET_WM_STATE.
    void Track(xcb_window_t id) {
        if (Find(id)) return;
        windows_.push_back({id});
        Select(c_, id, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
        AskViewable(id);
        AskParent(id);
        AskWmState(id);
        AskNetWmState(id);
        xcb_flush(c_);
    }
    // Tells the listener of each change until Unlisten with the number returned.
    int Listen(Listener listener) {
        listeners_.push_back({++lastListener_, std::move(listener)});
        return lastListener_;
    }
    void Unlisten(int listener) {
        std::erase_if(listeners_, [&](const auto &l) { return l.first == listener; });
    }

    // The window's state as last told. Minimised counts only while the manager that runs now
    // has the window: it stands in a frame made by the same client as the manager's window (the
    // server gives each client its own range of ids). A manager's frames go with it when it
    // ends, and the server puts the windows back on the root.
    WindowState StateOf(xcb_window_t id) const {
        WindowState state;
        const Window *w = Find(id);
        if (!w) return state;
        state.viewable = w->viewable;
        if (HeldByManager(id)) {
            state.iconic = w->iconic;
            state.hidden = w->hidden;
        }
        return state;
    }
    bool HeldByManager(xcb_window_t id) const {
        const Window *w = Find(id);
        const xcb_window_t manager = ManagerWindow();
        const uint32_t client = ~xcb_get_setup(c_)->resource_id_mask;
        return w && manager != XCB_WINDOW_NONE && w->parent != XCB_WINDOW_NONE &&
               w->parent != root_ && (w->parent & client) == (manager & client);
    }

    // The window that stands for the window manager that runs now: the owner of the manager
    // selection, or else a live check window (a manager may own no selection: fluxbox); none
    // without a manager.
    xcb_window_t ManagerWindow() const { return owner_ != XCB_WINDOW_NONE ? owner_ : check_; }

    // Whether the first window's top-level window (itself or its frame) stands above the
    // second's among the root's children; either not known, or not there: yes.
    bool StandsAbove(xcb_window_t upper, xcb_window_t lower) const {
        const auto at = [&](xcb_window_t id) {
            const Window *w = Find(id);
            return w && w->top != XCB_WINDOW_NONE
                       ? std::find(stack_.begin(), stack_.end(), w->top) - stack_.begin()
                       : -1;
        };
        const auto a = at(upper), b = at(lower), n = std::ptrdiff_t(stack_.size());
        return a < 0 || b < 0 || a == n || b == n || a > b;
    }
    xcb_window_t TopOf(xcb_window_t id) const {
        const Window *w = Find(id);
        return w && w->top != XCB_WINDOW_NONE ? w->top : id;
    }

    // Runs caughtUp once every event the server sent before now has been handled.
    void CatchUp(std::function<void()> caughtUp) { SendMarker(std::move(caughtUp)); }

    // Handles every event that has come, without waiting for any. Not from within itself: a
    // listener that asks for the states gets them as they stand at the event it is told of.
    void Take() {
        if (taking_) return;
        taking_ = true;
        while (RepliesApplied())
            if (const Owned<xcb_generic_event_t> event{xcb_poll_for_event(c_)})
                Handle(*event);
            else
                break;
        taking_ = false;
        if (xcb_connection_has_error(c_)) notifier_.setEnabled(false);
    }

    // The records' own connection, for requests that need no order with the toolkit's.
    xcb_connection_t *connection() const { return c_; }

  private:
    struct Window {
        xcb_window_t id;
        bool viewable = false;
        bool iconic = false;
        bool hidden = false;
        xcb_window_t parent = XCB_WINDOW_NONE;
        xcb_window_t top = XCB_WINDOW_NONE; // the root's child that holds it; none: not known
        unsigned reparented = 0;            // counts the parents, so that a late answer is known
    };
    struct Asked {
        unsigned sequence;
        std::function<void(void *reply)> apply; // a reply of its kind, or none after an error
    };

    explicit Records(xcb_connection_t *c)
        : c_(c), atoms_(c), root_(Root(c)),
          notifier_(xcb_get_file_descriptor(c), QSocketNotifier::Read) {
        // A window of the records' own, unmapped, that carries the markers.
        marker_ = xcb_generate_id(c_);
        const uint32_t propertyChange = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, 0, marker_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &propertyChange);
        // The root's children come and go, move and restack; activation requests and a new
        // manager's announcement are sent to the root.
        Select(c_, root_,
               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                   XCB_EVENT_MASK_PROPERTY_CHANGE);
        // Each change of the manager selection's owner, as it happens: a manager need not
        // announce itself.
        const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
        if (xfixes && xfixes->present) {
            selectionNotify_ = xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
            xcb_discard_reply(c_, xcb_xfixes_query_version(c_, 1, 0).sequence);
            xcb_xfixes_select_selection_input(
                c_, marker_, atoms_[A::WmS0],
                XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
        Ask(xcb_query_tree(c_, root_).sequence, [this](void *r) {
            const auto *tree = static_cast<xcb_query_tree_reply_t *>(r);
            if (!tree) return;
            const xcb_window_t *children = xcb_query_tree_children(tree);
            stack_.assign(children, children + xcb_query_tree_children_length(tree));
            Changed(Change::Stacking, XCB_WINDOW_NONE);
        });
        AskOwner();
        AskCheck();
        xcb_flush(c_);
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { Take(); });
        // libxcb may have read events along with a reply meanwhile: the socket has nothing new.
        if (QAbstractEventDispatcher *d = QAbstractEventDispatcher::instance())
            QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, &notifier_,
                             [this] { Take(); });
    }

    const Window *Find(xcb_window_t id) const {
        for (const Window &w : windows_)
            if (w.id == id) return &w;
        return nullptr;
    }
    Window *Find(xcb_window_t id) {
        return const_cast<Window *>(static_cast<const Records *>(this)->Find(id));
    }

    void Changed(Change change, xcb_window_t of) {
        for (const auto &[number, listener] : std::vector(listeners_)) listener(change, of);
    }

    // ---- Asked without waiting, applied in the stream's order

    void Ask(unsigned sequence, std::function<void(void *)> apply) {
        asked_.push_back({sequence, std::move(apply)});
    }
    // Whether every reply asked for has been applied: the events after the one that made the
    // records ask wait for it, so that a change is told of in its place among the others (a
    // property that changed before an activation request, say, is reported before it). The
    // reply describes the server as it was when the request was handled.
    bool RepliesApplied() {
        if (!asked_.empty()) xcb_flush(c_);
        while (!asked_.empty()) {
            void *reply = nullptr;
            xcb_generic_error_t *error = nullptr;
            if (!xcb_poll_for_reply(c_, asked_.front().sequence, &reply, &error)) return false;
            std::free(error);
            const Owned<void> owned(reply);
            const Asked asked = std::move(asked_.front());
            asked_.pop_front();
            asked.apply(reply);
        }
        return true;
    }
    // A marker: its notification comes back behind every event the server sent before.
    void SendMarker(std::function<void()> caughtUp) {
        markers_.push_back(std::move(caughtUp));
        const uint32_t value = 0;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, marker_, atoms_[A::CaughtUp],
                            XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(c_);
    }

    void AskViewable(xcb_window_t id) {
        Ask(xcb_get_window_attributes(c_, id).sequence, [this, id](void *r) {
            Window *w = Find(id);
            const auto *a = static_cast<xcb_get_window_attributes_reply_t *>(r);
            const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            if (!w || w->viewable == viewable) return;
            w->viewable = viewable;
            Changed(Change::MapState, id);
        });
    }
    void AskWmState(xcb_window_t id) {
        const xcb_atom_t wmState = atoms_[A::WmState];
        Ask(xcb_get_property(c_, false, id, wmState, wmState, 0, 1).sequence, [this, id](void *r) {
            constexpr uint32_t kIconic = 3;
            const std::vector<uint32_t> v = Values32(static_cast<xcb_get_property_reply_t *>(r));
            Window *w = Find(id);
            if (!w) return;
            w->iconic = !v.empty() && v[0] == kIconic;
            Changed(Change::WmState, id);
        });
    }
    void AskNetWmState(xcb_window_t id) {
        Ask(xcb_get_property(c_, false, id, atoms_[A::NetWmState], XCB_ATOM_ATOM, 0, 32).sequence,
            [this, id](void *r) {
                const std::vector<uint32_t> v =
                    Values32(static_cast<xcb_get_property_reply_t *>(r));
                Window *w = Find(id);
                if (!w) return;
                w->hidden = std::find(v.begin(), v.end(), atoms_[A::Hidden]) != v.end();
                Changed(Change::Record, id);
            });
    }
    // The window's parent, and from it the root's child that holds the window.
    void AskParent(xcb_window_t id) {
        Ask(xcb_query_tree(c_, id).sequence, [this, id](void *r) {
            Window *w = Find(id);
            const auto *tree = static_cast<xcb_query_tree_reply_t *>(r);
            if (w && tree) Reparented(*w, tree->parent);
        });
    }
    void Reparented(Window &w, xcb_window_t parent) {
        w.parent = parent;
        ++w.reparented;
        w.top = parent == root_ ? w.id : xcb_window_t{XCB_WINDOW_NONE};
        if (w.top == XCB_WINDOW_NONE) AskTop(w.id, w.reparented, parent);
        AskViewable(w.id);
        Changed(Change::MapState, w.id);
    }
    // Goes up from an ancestor of the window until the root's child; the frames of a manager
    // may stand inside each other.
    void AskTop(xcb_window_t id, unsigned reparented, xcb_window_t from) {
        Ask(xcb_query_tree(c_, from).sequence, [this, id, reparented, from](void *r) {
            Window *w = Find(id);
            const auto *tree = static_cast<xcb_query_tree_reply_t *>(r);
            if (!w || w->reparented != reparented || !tree) return;
            if (tree->parent == root_) {
                w->top = from;
                Changed(Change::Stacking, id);
            } else {
                AskTop(id, reparented, tree->parent);
            }
        });
    }
    void AskOwner() {
        Ask(xcb_get_selection_owner(c_, atoms_[A::WmS0]).sequence, [this](void *r) {
            const auto *reply = static_cast<xcb_get_selection_owner_reply_t *>(r);
            SetOwner(reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE});
        });
    }
    void SetOwner(xcb_window_t owner) {
        if (owner == owner_) return;
        // The manager's window goes when the manager ends, whichever way it ends.
        if (owner != XCB_WINDOW_NONE) Select(c_, owner, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        owner_ = owner;
        Changed(Change::Manager, XCB_WINDOW_NONE);
    }
    // The window the root names as the manager's counts only if it names itself so: a check
    // window that is gone names nothing.
    void AskCheck() {
        const xcb_atom_t check = atoms_[A::SupportingWmCheck];
        Ask(xcb_get_property(c_, false, root_, check, XCB_ATOM_WINDOW, 0, 1).sequence,
            [this, check](void *r) {
                const std::vector<uint32_t> named =
                    Values32(static_cast<xcb_get_property_reply_t *>(r));
                if (named.empty()) return SetCheck(XCB_WINDOW_NONE);
                const xcb_window_t w = named[0];
                Select(c_, w, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
                Ask(xcb_get_property(c_, false, w, check, XCB_ATOM_WINDOW, 0, 1).sequence,
                    [this, w](void *r) {
                        const std::vector<uint32_t> self =
                            Values32(static_cast<xcb_get_property_reply_t *>(r));
                        SetCheck(!self.empty() && self[0] == w ? w : xcb_window_t(XCB_WINDOW_NONE));
                    });
            });
    }
    void SetCheck(xcb_window_t check) {
        if (check == check_) return;
        check_ = check;
        Changed(Change::Manager, XCB_WINDOW_NONE);
    }

    // ---- The events

    void Handle(const xcb_generic_event_t &event) {
        if (selectionNotify_ && (event.response_type & 0x7F) == selectionNotify_) {
            const auto &e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t &>(event);
            if (e.selection == atoms_[A::WmS0]) SetOwner(e.owner);
            return;
        }
        switch (event.response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY:
            return Property(reinterpret_cast<const xcb_property_notify_event_t &>(event));
        case XCB_MAP_NOTIFY: {
            const auto &e = reinterpret_cast<const xcb_map_notify_event_t &>(event);
            return Mapped(e.event, e.window, true);
        }
        case XCB_UNMAP_NOTIFY: {
            const auto &e = reinterpret_cast<const xcb_unmap_notify_event_t &>(event);
            return Mapped(e.event, e.window, false);
        }
        case XCB_REPARENT_NOTIFY: {
            const auto &e = reinterpret_cast<const xcb_reparent_notify_event_t &>(event);
            if (e.event == root_) {
                Unstack(e.window);
                if (e.parent == root_) stack_.push_back(e.window);
            } else if (Window *w = Find(e.window)) {
                Reparented(*w, e.parent);
            }
            return;
        }
        case XCB_CREATE_NOTIFY: {
            const auto &e = reinterpret_cast<const xcb_create_notify_event_t &>(event);
            // Told of already in the root's children asked for at the start, maybe.
            if (e.parent == root_) {
                Unstack(e.window);
                stack_.push_back(e.window);
            }
            return;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto &e = reinterpret_cast<const xcb_destroy_notify_event_t &>(event);
            if (e.event == root_) Unstack(e.window);
            if (e.window == owner_) {
                SetOwner(XCB_WINDOW_NONE);
                AskOwner();
            }
            if (e.window == check_) SetCheck(XCB_WINDOW_NONE);
            return;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto &e = reinterpret_cast<const xcb_configure_notify_event_t &>(event);
            if (e.event == root_ && e.window != root_) Restacked(e.window, e.above_sibling);
            return;
        }
        case XCB_CIRCULATE_NOTIFY: {
            const auto &e = reinterpret_cast<const xcb_circulate_notify_event_t &>(event);
            if (e.event != root_) return;
            Unstack(e.window);
            if (e.place == XCB_PLACE_ON_TOP)
                stack_.push_back(e.window);
            else
                stack_.insert(stack_.begin(), e.window);
            return StackingChanged(e.window);
        }
        case XCB_CLIENT_MESSAGE: {
            const auto &e = reinterpret_cast<const xcb_client_message_event_t &>(event);
            if (e.type == atoms_[A::ActiveWindow] && Find(e.window))
                Changed(Change::Activated, e.window);
            if (e.type == atoms_[A::Manager] && e.data.data32[1] == atoms_[A::WmS0]) {
                AskOwner();
            }
            return;
        }
        }
    }

    void Property(const xcb_property_notify_event_t &e) {
        if (e.window == marker_ && e.atom == atoms_[A::CaughtUp]) {
            if (markers_.empty()) return;
            const std::function<void()> caughtUp = std::move(markers_.front());
            markers_.pop_front();
            if (caughtUp) caughtUp();
        } else if (e.window == root_ && e.atom == atoms_[A::SupportingWmCheck]) {
            AskCheck();
            AskOwner();
        } else if (Find(e.window) && e.atom == atoms_[A::WmState]) {
            AskWmState(e.window);
        } else if (Find(e.window) && e.atom == atoms_[A::NetWmState]) {
            AskNetWmState(e.window);
        }
    }

    // A map or unmap of one of the windows, or of the root's child that holds it: an unmap
    // makes it unviewable at once, a map viewable only if all its ancestors are mapped.
    void Mapped(xcb_window_t event, xcb_window_t window, bool mapped) {
        for (Window &w : windows_) {
            const bool own = window == w.id && event == w.id;
            const bool top = event == root_ && window == w.top && w.top != w.id;
            if (!own && !top) continue;
            if (mapped) {
                AskViewable(w.id);
            } else {
                w.viewable = false;
            }
            Changed(Change::MapState, w.id);
        }
    }

    void Unstack(xcb_window_t window) {
        const auto at = std::find(stack_.begin(), stack_.end(), window);
        if (at != stack_.end()) stack_.erase(at);
    }
    // Right above the sibling, or at the bottom without one.
    void Restacked(xcb_window_t window, xcb_window_t sibling) {
        const auto at = std::find(stack_.begin(), stack_.end(), window);
        if (at == stack_.end()) return;
        const auto from = at - stack_.begin();
        stack_.erase(at);
        const auto below = std::find(stack_.begin(), stack_.end(), sibling);
        const auto to = sibling == XCB_WINDOW_NONE ? stack_.begin()
                        : below == stack_.end()    ? stack_.end()
                                                   : below + 1;
        const auto now = to - stack_.begin();
        stack_.insert(to, window);
        if (now != from) StackingChanged(window);
    }
    void StackingChanged(xcb_window_t top) {
        for (const Window &w : windows_)
            if (w.top == top) Changed(Change::Stacking, w.id);
    }

    xcb_connection_t *c_;
    Atoms atoms_;
    xcb_window_t root_;
    xcb_window_t marker_ = XCB_WINDOW_NONE;
    QSocketNotifier notifier_;
    uint8_t selectionNotify_ = 0; // XFixes' event of a new selection owner; none without XFixes
    bool taking_ = false;
    std::vector<Window> windows_;
    std::vector<xcb_window_t> stack_; // the root's children, bottom first
    xcb_window_t owner_ = XCB_WINDOW_NONE, check_ = XCB_WINDOW_NONE;
    std::deque<Asked> asked_;                   // in the order sent
    std::deque<std::function<void()>> markers_; // one for each marker on its way, in order
    std::vector<std::pair<int, Listener>> listeners_;
    int lastListener_ = 0;
};

} // namespace

// ---- The render window's own events ---------------------------------------------------------

namespace {

// The server's events for the window on the toolkit's connection, before the toolkit handles
// them: its size, its frame, its paints and the answer after each map. Whether it is shown
// comes from the records.
class XFollower : public OwnWindowFollower, EventFilter {
  public:
    XFollower(QWindow &window, Reports reports, xcb_connection_t *c, const Atoms &atoms,
              Records &records)
        : window_(window), c_(c), reports_(std::move(reports)), id_(Id(window)),
          extents_(atoms[A::FrameExtents]), marker_(atoms[A::MapAnswered]),
          wmState_(atoms[A::WmState]), netWmState_(atoms[A::NetWmState]), hidden_(atoms[A::Hidden]),
          records_(records) {
        records.Track(id_);
    }

    // Asked for, at a configure of the window alone (TMainForm::Configured says why).
    QSize Size() const override {
        const Owned<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, id_), nullptr));
        return g ? QSize(g->width, g->height) : QSize();
    }
    QMargins Extents() const override {
        const Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, false, id_, extents_, XCB_ATOM_CARDINAL, 0, 4), nullptr));
        const std::vector<uint32_t> v = Values32(reply.get());
        return v.size() == 4 ? QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3])) : QMargins();
    }
    void Place(QRect r) override {
        // WM_NORMAL_HINTS: the position and size given by the program, north-west gravity.
        xcb_size_hints_t hints{};
        xcb_icccm_size_hints_set_position(&hints, 1, r.x(), r.y());
        xcb_icccm_size_hints_set_size(&hints, 1, r.width(), r.height());
        xcb_icccm_size_hints_set_win_gravity(&hints, XCB_GRAVITY_NORTH_WEST);
        xcb_icccm_set_wm_normal_hints(c_, id_, &hints);
        const uint32_t values[] = {uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()),
                                   uint32_t(r.height())};
        xcb_configure_window(c_, id_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(c_);
    }
    bool Shown() override {
        // Asked at once, all three in one round trip: the records, kept from another stream,
        // may be behind the toolkit's paints and maps. Whose record counts comes from them.
        const auto attributes = xcb_get_window_attributes(c_, id_);
        const auto wmState = xcb_get_property(c_, false, id_, wmState_, wmState_, 0, 1);
        const auto netState = xcb_get_property(c_, false, id_, netWmState_, XCB_ATOM_ATOM, 0, 32);
        const Owned<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c_, attributes, nullptr));
        const Owned<xcb_get_property_reply_t> wm(xcb_get_property_reply(c_, wmState, nullptr));
        const Owned<xcb_get_property_reply_t> net(xcb_get_property_reply(c_, netState, nullptr));
        if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) return false;
        const std::vector<uint32_t> w = Values32(wm.get()), n = Values32(net.get());
        const bool minimised = (!w.empty() && w[0] == XCB_ICCCM_WM_STATE_ICONIC) ||
                               std::find(n.begin(), n.end(), hidden_) != n.end();
        records_.Take(); // what has come, without waiting
        return !minimised || !records_.HeldByManager(id_);
    }
    bool TakePaintAsked() override { return std::exchange(paintAsked_, false); }

  private:
    void Handle(const xcb_generic_event_t *event) override {
        switch (event->response_type & 0x7F) {
        case XCB_CONFIGURE_NOTIFY: {
            const auto *e = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
            if (e->window == id_)
                reports_.configured();
            else if (Around(e->window))
                SendMarker();
            break;
        }
        case XCB_EXPOSE:
            if (reinterpret_cast<const xcb_expose_event_t *>(event)->window == id_)
                paintAsked_ = askedSinceMap_ = true, hiddenInFrame_ = false;
            break;
        case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<const xcb_unmap_notify_event_t *>(event)->window == id_)
                paintAsked_ = askedSinceMap_ = mapped_ = hiddenInFrame_ = false;
            break;
        case XCB_MAP_NOTIFY: {
            const xcb_window_t w = reinterpret_cast<const xcb_map_notify_event_t *>(event)->window;
            if (w == id_) {
                mapped_ = true;
                askedSinceMap_ = false;
                reports_.mapped();
                SendMarker();
            } else if (Around(w)) {
                SendMarker();
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto *e = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            if (e->window != id_) break;
            if (e->atom == extents_) reports_.extentsChanged();
            if (e->atom == marker_ && mapped_) {
                const Answer answer{!askedSinceMap_ && HiddenInFrame()};
                hiddenInFrame_ = answer.hiddenInFrame;
                reports_.answered(answer);
            }
            break;
        }
        }
    }

    // Whether the window is one of those around the window that hide it now.
    bool Around(xcb_window_t w) const {
        return hiddenInFrame_ && std::find(around_.begin(), around_.end(), w) != around_.end();
    }

    // A change of the marker property: its notification comes back behind every event the
    // server sent before it, the paint a map brought among them.
    void SendMarker() {
        const uint32_t value = 0;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, marker_, XCB_ATOM_CARDINAL, 32, 1,
                            &value);
        xcb_flush(c_);
    }

    // Whether nothing of the window can be seen inside its ancestors: one of them unmapped, or
    // the window's area outside one of theirs. Each ancestor below the root is watched from
    // here on, so that its map, move or resize (the reveal) asks again. Asked after a map that
    // brought no paint, which is rare: the answers are waited for.
    bool HiddenInFrame() {
        const Owned<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id_), nullptr));
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        QRect area; // what is left of the window, in the coordinates of the one at hand
        around_.clear();
        xcb_window_t w = id_;
        for (bool own = true; w != XCB_WINDOW_NONE; own = false) {
            const auto geometry = xcb_get_geometry(c_, w);
            const auto tree = xcb_query_tree(c_, w);
            const Owned<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, geometry, nullptr));
            const Owned<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, tree, nullptr));
            const xcb_window_t parent = t ? t->parent : xcb_window_t{XCB_WINDOW_NONE};
            if (g) {
                const QRect whole(0, 0, g->width, g->height);
                area = own ? whole : area.intersected(whole);
                area.translate(g->x + g->border_width, g->y + g->border_width);
            }
            if (!own && parent != XCB_WINDOW_NONE) around_.push_back(w); // not the root
            w = parent;
        }
        for (const xcb_window_t a : around_) Select(c_, a, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        xcb_flush(c_);
        return !viewable || area.isEmpty();
    }

    QWindow &window_;
    xcb_connection_t *c_;
    Reports reports_;
    xcb_window_t id_;
    xcb_atom_t extents_, marker_, wmState_, netWmState_, hidden_;
    Records &records_;
    bool paintAsked_ = false;    // not yet taken
    bool askedSinceMap_ = false; // taken or not
    bool mapped_ = false;
    bool hiddenInFrame_ = false;       // hidden in its frame at the last answer, no paint since
    std::vector<xcb_window_t> around_; // the window's ancestors below the root
};

// The records' changes of the two windows, and a catch-up that waits for the toolkit's
// requests as well: an unmap the toolkit has sent for the program is told of behind it.
class XReporter : public StateChangeReporter, EventFilter {
  public:
    XReporter(const QWindow &main, const QWindow &panel, std::function<void(Change, Whose)> changed,
              xcb_connection_t *c, Records &records)
        : c_(c), records_(records), main_(Id(main)), panel_(Id(panel)),
          marker_(records.atoms()[A::CaughtUp]), changed_(std::move(changed)) {
        records.Track(main_);
        records.Track(panel_);
        listener_ = records.Listen([this](Change change, xcb_window_t of) {
            changed_(change, of == main_    ? Whose::RenderWindow
                             : of == panel_ ? Whose::Panel
                                            : Whose::Neither);
        });
        // The toolkit's own view of the windows' states.
        const auto connect = [this](const QWindow &w, Whose whose) {
            QObject::connect(&w, &QWindow::windowStateChanged, &context_,
                             [this, whose] { changed_(Change::Record, whose); });
            QObject::connect(&w, &QWindow::visibleChanged, &context_,
                             [this, whose] { changed_(Change::MapState, whose); });
        };
        connect(main, Whose::RenderWindow);
        connect(panel, Whose::Panel);
    }
    ~XReporter() override { records_.Unlisten(listener_); }

    DesktopState Now() override {
        DesktopState s;
        s.managerRuns = records_.ManagerWindow() != XCB_WINDOW_NONE;
        s.main = records_.StateOf(main_);
        s.panel = records_.StateOf(panel_);
        s.panelAbove = records_.StandsAbove(panel_, main_);
        return s;
    }

    // First a marker through the toolkit's connection, then one through the records': the
    // second is sent once the server has handled every request the toolkit sent before.
    void CatchUp(std::function<void()> caughtUp) override {
        waiting_.push_back(std::move(caughtUp));
        const uint32_t value = 0;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, panel_, marker_, XCB_ATOM_CARDINAL, 32, 1,
                            &value);
        xcb_flush(c_);
    }

  private:
    void Handle(const xcb_generic_event_t *event) override {
        if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return;
        const auto *e = reinterpret_cast<const xcb_property_notify_event_t *>(event);
        if (e->window != panel_ || e->atom != marker_ || waiting_.empty()) return;
        std::function<void()> caughtUp = std::move(waiting_.front());
        waiting_.pop_front();
        records_.CatchUp(std::move(caughtUp));
    }

    xcb_connection_t *c_;
    Records &records_;
    xcb_window_t main_, panel_;
    xcb_atom_t marker_;
    std::function<void(Change, Whose)> changed_;
    int listener_ = 0;
    std::deque<std::function<void()>> waiting_; // for the toolkit's marker, in order
    QObject context_;                           // the toolkit's signals end with the reporter
};

// Runs show under a grab of the server, then lets the window's hints be set right before the
// window manager can read any of them.
void ShowUnderGrab(xcb_connection_t *c, const std::function<void()> &show,
                   const std::function<void()> &hints) {
    xcb_grab_server(c);
    show();
    hints();
    xcb_ungrab_server(c);
    xcb_flush(c);
}

class XWindows : public WindowSystem {
  public:
    XWindows(xcb_connection_t *c, std::unique_ptr<Records> records)
        : c_(c), records_(std::move(records)), atoms_(records_->atoms()) {}

    void MoveNativeWindow(const QWindow &window, QPoint position) override {
        const uint32_t values[] = {uint32_t(position.x()), uint32_t(position.y())};
        xcb_configure_window(c_, Id(window), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        xcb_flush(c_);
    }

    void ShowCaptionWithoutButtons(const QWindow &window) override {
        enum : uint32_t { Functions = 1, Decorations = 2 };
        enum : uint32_t { Resize = 2, Move = 4, Minimize = 8, Maximize = 16, Close = 32 };
        enum : uint32_t { Border = 2, ResizeHandle = 4, Title = 8 };
        const uint32_t hints[5] = {Functions | Decorations,
                                   Resize | Move | Minimize | Maximize | Close,
                                   Border | ResizeHandle | Title, 0, 0};
        const xcb_atom_t motif = atoms_[A::MotifHints];
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, Id(window), motif, motif, 32, 5, hints);
        xcb_flush(c_);
    }

    void PaintNoBackground(const QWindow &window) override {
        const uint32_t noBackground = XCB_BACK_PIXMAP_NONE;
        xcb_change_window_attributes(c_, Id(window), XCB_CW_BACK_PIXMAP, &noBackground);
        xcb_flush(c_);
    }

    void ShowWithoutTransientHint(const QWindow &window,
                                  const std::function<void()> &show) override {
        // The toolkit writes its hint and maps the window in one go. A grab of the server does
        // not hold every manager off (mutter's Xwayland answers its manager through a grab), so
        // the window is first mapped inside an unmapped window of its own, where no manager is
        // asked to map it, and taken to the root only once the hint is gone: that map is the
        // manager's first sight of it.
        const xcb_window_t id = Id(window), root = Root(c_);
        const Owned<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, id), nullptr));
        const int16_t x = g ? g->x : 0, y = g ? g->y : 0;
        const xcb_window_t holder = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, holder, root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_reparent_window(c_, id, holder, x, y);
        show();
        xcb_delete_property(c_, id, XCB_ATOM_WM_TRANSIENT_FOR);
        xcb_reparent_window(c_, id, root, x, y); // mapped there again, as the manager decides
        xcb_destroy_window(c_, holder);
        xcb_flush(c_);
    }

    void ShowAsNormal(const QWindow &window, const std::function<void()> &show) override {
        const xcb_window_t id = Id(window);
        ShowUnderGrab(c_, show, [&] {
            xcb_icccm_wm_hints_t hints{};
            xcb_icccm_get_wm_hints_reply(c_, xcb_icccm_get_wm_hints(c_, id), &hints, nullptr);
            xcb_icccm_wm_hints_set_normal(&hints);
            xcb_icccm_set_wm_hints(c_, id, &hints);
            // A manager that minimised the window may have left it marked hidden when it was
            // withdrawn; mapped so marked, mutter takes it as minimised.
            const Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                c_, xcb_get_property(c_, false, id, atoms_[A::NetWmState], XCB_ATOM_ATOM, 0, 32),
                nullptr));
            std::vector<uint32_t> states = Values32(reply.get());
            if (std::erase(states, atoms_[A::Hidden]) > 0)
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atoms_[A::NetWmState],
                                    XCB_ATOM_ATOM, 32, uint32_t(states.size()), states.data());
        });
    }

    void MarkTransientFor(const QWindow &window, const QWindow &parent) override {
        xcb_icccm_set_wm_transient_for(c_, Id(window), Id(parent));
        xcb_flush(c_);
    }

    void AskToIconify(QWindow &window) override {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = Id(window);
        event.type = atoms_[A::WmChangeState];
        event.data.data32[0] = XCB_ICCCM_WM_STATE_ICONIC;
        xcb_send_event(c_, false, Root(c_),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
        xcb_flush(c_);
    }

    void RestackAbove(QWindow &upper, const QWindow &lower) override {
        const uint32_t values[] = {records_->TopOf(Id(lower)), XCB_STACK_MODE_ABOVE};
        xcb_configure_window(c_, records_->TopOf(Id(upper)),
                             XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        xcb_flush(c_);
    }

    std::unique_ptr<OwnWindowFollower> Follow(QWindow &window,
                                              OwnWindowFollower::Reports reports) override {
        return std::make_unique<XFollower>(window, std::move(reports), c_, atoms_, *records_);
    }
    std::unique_ptr<StateChangeReporter>
    Watch(const QWindow &main, const QWindow &panel,
          std::function<void(Change, Whose)> changed) override {
        return std::make_unique<XReporter>(main, panel, std::move(changed), c_, *records_);
    }

  private:
    xcb_connection_t *c_; // the toolkit's
    std::unique_ptr<Records> records_;
    const Atoms &atoms_;
};

} // namespace

std::unique_ptr<WindowSystem> X11WindowSystem() {
    xcb_connection_t *c = ToolkitConnection();
    if (!c) return nullptr;
    std::unique_ptr<Records> records = Records::Open();
    if (!records) return nullptr;
    return std::make_unique<XWindows>(c, std::move(records));
}

// ---- Before the application object ----------------------------------------------------------

namespace {

// Whether the screen has a visual of colour channels of the least depth or more.
bool OffersColours(const xcb_screen_t &screen) {
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (d.data->depth >= kLeastColourDepth &&
                (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                 v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR))
                return true;
    return false;
}

// The screen's default visual: its class as the X protocol names it, and its depth.
std::string DefaultVisual(const xcb_screen_t &screen) {
    static const char *const kClasses[] = {"StaticGray",  "GrayScale", "StaticColor",
                                           "PseudoColor", "TrueColor", "DirectColor"};
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen.root_visual && v.data->_class < std::size(kClasses))
                return std::string(kClasses[v.data->_class]) + " of depth " +
                       std::to_string(d.data->depth);
    return "of a kind unknown";
}

// The colours the connection's screen offers; a screen that is not there is the toolkit's to
// report.
X11Colours ColoursOf(xcb_connection_t *connection, int screenNumber) {
    auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screen.rem; ++i) xcb_screen_next(&screen);
    if (!screen.rem || OffersColours(*screen.data)) return {};
    return {false, DefaultVisual(*screen.data)};
}

} // namespace

namespace {
xcb_connection_t *heldProbe = nullptr; // the probe's connection, until the toolkit has its own
} // namespace

void X11ProbeDone() {
    if (heldProbe) xcb_disconnect(heldProbe);
    heldProbe = nullptr;
}

bool X11DisplayAnswers(std::string *refusal, X11Colours *colours) {
    // libxcb writes a refusing server's reason on standard error: it goes into a pipe instead.
    std::fflush(stderr);
    int ends[2] = {-1, -1};
    const int saved = ::dup(STDERR_FILENO);
    const bool caught = saved >= 0 && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0 &&
                        ::dup2(ends[1], STDERR_FILENO) >= 0;
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screen);
    const bool answers = !xcb_connection_has_error(connection);
    if (answers && colours) *colours = ColoursOf(connection, screen);
    X11ProbeDone();
    if (answers)
        heldProbe = connection;
    else
        xcb_disconnect(connection);
    if (caught) ::dup2(saved, STDERR_FILENO);
    std::string said;
    if (ends[1] >= 0) {
        ::close(ends[1]);
        char buffer[256];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, std::size_t(n));
        ::close(ends[0]);
    }
    if (saved >= 0) ::close(saved);
    if (refusal) *refusal = QString::fromLocal8Bit(said).simplified().toStdString();
    return answers;
}
