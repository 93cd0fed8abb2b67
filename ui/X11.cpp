#include "X11.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

namespace {

// The X server's connection when the window system is X11 and the connection is live.
xcb_connection_t *Connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    return connection && !xcb_connection_has_error(connection) ? connection : nullptr;
}

xcb_atom_t Atom(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, false, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

xcb_window_t Id(const QWindow &window) {
    return static_cast<xcb_window_t>(window.winId());
}

xcb_window_t Root(xcb_connection_t *connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The atoms asked for often, interned once for the connection.
struct Atoms {
    explicit Atoms(xcb_connection_t *c)
        : wmState(Atom(c, "WM_STATE")), netWmState(Atom(c, "_NET_WM_STATE")),
          hidden(Atom(c, "_NET_WM_STATE_HIDDEN")), wmS0(Atom(c, "WM_S0")),
          supportingWmCheck(Atom(c, "_NET_SUPPORTING_WM_CHECK")) {}
    xcb_atom_t wmState, netWmState, hidden, wmS0, supportingWmCheck;
};

const Atoms &AtomsOf(xcb_connection_t *c) {
    static std::unique_ptr<Atoms> atoms;
    static xcb_connection_t *of = nullptr;
    if (!atoms || of != c) {
        atoms = std::make_unique<Atoms>(c);
        of = c;
    }
    return *atoms;
}

// The 32-bit values of a property's reply, which it frees; none without one.
std::vector<uint32_t> Values32(xcb_get_property_reply_t *reply) {
    std::vector<uint32_t> values;
    if (reply && reply->format == 32) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        values.assign(v, v + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

// The server's events as they reach Qt, before Qt handles them.
class EventFilter : public QAbstractNativeEventFilter {
  public:
    // The filter installed last runs first; the base class removes it again.
    EventFilter() { QCoreApplication::instance()->installNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type == "xcb_generic_event_t")
            Handle(static_cast<const xcb_generic_event_t *>(message));
        return false; // Qt handles the event as usual
    }
    virtual void Handle(const xcb_generic_event_t *event) = 0;
};

} // namespace

bool X11Active() {
    return Connection() != nullptr;
}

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

void MoveNativeWindow(const QWindow &window, QPoint position) {
    xcb_connection_t *c = Connection();
    if (!c) return;
    const uint32_t values[] = {uint32_t(position.x()), uint32_t(position.y())};
    xcb_configure_window(c, Id(window), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(c);
}

void PlaceOwnArea(const QWindow &window, QRect r) {
    xcb_connection_t *c = Connection();
    if (!c) return;
    // WM_NORMAL_HINTS: the position and size given by the program, north-west gravity.
    enum : uint32_t { USPosition = 1, USSize = 2, PWinGravity = 512 };
    uint32_t hints[18] = {USPosition | USSize | PWinGravity, uint32_t(r.x()), uint32_t(r.y()),
                          uint32_t(r.width()), uint32_t(r.height())};
    hints[17] = XCB_GRAVITY_NORTH_WEST;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, Id(window), XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    const uint32_t values[] = {uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()),
                               uint32_t(r.height())};
    xcb_configure_window(c, Id(window),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(c);
}

void ShowCaptionWithoutButtons(const QWindow &window) {
    xcb_connection_t *c = Connection();
    if (!c) return;
    enum : uint32_t { Functions = 1, Decorations = 2 };
    enum : uint32_t { Resize = 2, Move = 4, Minimize = 8, Maximize = 16, Close = 32 };
    enum : uint32_t { Border = 2, ResizeHandle = 4, Title = 8 };
    const uint32_t hints[5] = {Functions | Decorations, Resize | Move | Minimize | Maximize | Close,
                               Border | ResizeHandle | Title, 0, 0};
    const xcb_atom_t motifHints = Atom(c, "_MOTIF_WM_HINTS");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, Id(window), motifHints, motifHints, 32, 5, hints);
    xcb_flush(c);
}

void PaintNoBackground(const QWindow &window) {
    xcb_connection_t *c = Connection();
    if (!c) return;
    const uint32_t noBackground = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(c, Id(window), XCB_CW_BACK_PIXMAP, &noBackground);
    xcb_flush(c);
}

// Runs show under a grab of the server, then lets the window's hints be set right before the
// window manager can read any of them.
void ShowUnderGrab(const std::function<void()> &show,
                   const std::function<void(xcb_connection_t *)> &hints) {
    xcb_connection_t *c = Connection();
    if (!c) return show();
    xcb_grab_server(c);
    show();
    hints(c);
    xcb_ungrab_server(c);
    xcb_flush(c);
}

void ShowWithoutTransientHint(const QWindow &window, const std::function<void()> &show) {
    xcb_connection_t *c = Connection();
    if (!c) return show();
    // The toolkit writes its hint and maps the window in one go. A grab of the server does not
    // hold every manager off (mutter's Xwayland answers its manager through a grab), so the
    // window is first mapped inside an unmapped window of its own, where no manager is asked
    // to map it, and taken to the root only once the hint is gone: that map is the manager's
    // first sight of it.
    const xcb_window_t id = Id(window), root = Root(c);
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
    const int16_t x = g ? g->x : 0, y = g ? g->y : 0;
    std::free(g);
    const xcb_window_t holder = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, holder, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_reparent_window(c, id, holder, x, y);
    show();
    xcb_delete_property(c, id, XCB_ATOM_WM_TRANSIENT_FOR);
    xcb_reparent_window(c, id, root, x, y); // mapped there again, as the manager decides
    xcb_destroy_window(c, holder);
    xcb_flush(c);
}

void ShowAsNormal(const QWindow &window, const std::function<void()> &show) {
    ShowUnderGrab(show, [&](xcb_connection_t *c) {
        // WM_HINTS: flags, input, initial state, and six more; the state hint is flag 2.
        std::vector<uint32_t> hints = Values32(xcb_get_property_reply(
            c, xcb_get_property(c, false, Id(window), XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9),
            nullptr));
        hints.resize(9);
        constexpr uint32_t kStateHint = 2, kNormal = 1;
        hints[0] |= kStateHint;
        hints[2] = kNormal;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, Id(window), XCB_ATOM_WM_HINTS,
                            XCB_ATOM_WM_HINTS, 32, 9, hints.data());
        // A manager that minimised the window may have left it marked hidden when it was
        // withdrawn; mapped so marked, mutter takes it as minimised.
        const Atoms &a = AtomsOf(c);
        std::vector<uint32_t> states = Values32(xcb_get_property_reply(
            c, xcb_get_property(c, false, Id(window), a.netWmState, XCB_ATOM_ATOM, 0, 32),
            nullptr));
        const auto hidden = std::remove(states.begin(), states.end(), a.hidden);
        if (hidden != states.end()) {
            states.erase(hidden, states.end());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, Id(window), a.netWmState, XCB_ATOM_ATOM,
                                32, uint32_t(states.size()), states.data());
        }
    });
}

void MarkTransientFor(const QWindow &window, const QWindow &parent) {
    xcb_connection_t *c = Connection();
    if (!c) return;
    const xcb_window_t id = Id(parent);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, Id(window), XCB_ATOM_WM_TRANSIENT_FOR,
                        XCB_ATOM_WINDOW, 32, 1, &id);
    xcb_flush(c);
}

namespace {

// The window that stands for the window manager that runs now: the owner of the manager
// selection, or else a live check window (a manager may own no selection: fluxbox); none
// without a manager. A check window that is gone names nothing.
xcb_window_t ManagerWindow(xcb_connection_t *c) {
    const Atoms &a = AtomsOf(c);
    if (xcb_get_selection_owner_reply_t *r =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a.wmS0), nullptr)) {
        const xcb_window_t owner = r->owner;
        std::free(r);
        if (owner != XCB_WINDOW_NONE) return owner;
    }
    const auto check = [&](xcb_window_t w) {
        return Values32(xcb_get_property_reply(
            c, xcb_get_property(c, false, w, a.supportingWmCheck, XCB_ATOM_WINDOW, 0, 1), nullptr));
    };
    const std::vector<uint32_t> named = check(Root(c));
    if (named.empty()) return XCB_WINDOW_NONE;
    const std::vector<uint32_t> self = check(named[0]);
    return !self.empty() && self[0] == named[0] ? xcb_window_t(named[0])
                                                : xcb_window_t(XCB_WINDOW_NONE);
}

// The root's child that holds the window: the manager's frame, or the window itself; none if
// the window is gone.
xcb_window_t TopLevel(xcb_connection_t *c, xcb_window_t window) {
    const xcb_window_t root = Root(c);
    for (;;) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree) return XCB_WINDOW_NONE;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == root || parent == XCB_WINDOW_NONE) return window;
        window = parent;
    }
}

// Whether the window stands in a frame of the manager that runs now: the frame was made by the
// same client as the manager's window (the server gives each client its own range of ids). A
// manager's frames go with it when it ends, and the server puts the windows back on the root.
bool HeldByRunningManager(xcb_connection_t *c, xcb_window_t window) {
    const xcb_window_t manager = ManagerWindow(c);
    if (manager == XCB_WINDOW_NONE) return false;
    const xcb_window_t top = TopLevel(c, window);
    if (top == XCB_WINDOW_NONE || top == window) return false;
    const uint32_t client = ~xcb_get_setup(c)->resource_id_mask;
    return (top & client) == (manager & client);
}

} // namespace

WindowState StateOf(const QWindow &window) {
    WindowState state;
    xcb_connection_t *c = Connection();
    if (!c) {
        state.viewable = window.isVisible();
        state.iconic = window.windowStates() & Qt::WindowMinimized;
        return state;
    }
    const Atoms &a = AtomsOf(c);
    const xcb_window_t id = Id(window);
    // All three asked for at once: one wait for the answers.
    const auto attributes = xcb_get_window_attributes(c, id);
    const auto wmState = xcb_get_property(c, false, id, a.wmState, a.wmState, 0, 1);
    const auto netState = xcb_get_property(c, false, id, a.netWmState, XCB_ATOM_ATOM, 0, 32);
    if (xcb_get_window_attributes_reply_t *r =
            xcb_get_window_attributes_reply(c, attributes, nullptr)) {
        state.viewable = r->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(r);
    }
    constexpr uint32_t kIconic = 3;
    const std::vector<uint32_t> wm = Values32(xcb_get_property_reply(c, wmState, nullptr));
    const std::vector<uint32_t> net = Values32(xcb_get_property_reply(c, netState, nullptr));
    const bool iconic = !wm.empty() && wm[0] == kIconic;
    const bool hidden = std::find(net.begin(), net.end(), a.hidden) != net.end();
    // Whose record it is matters only where it says minimised: a shown window, as at each
    // tick, costs no more round trips.
    if ((iconic || hidden) && HeldByRunningManager(c, id)) {
        state.iconic = iconic;
        state.hidden = hidden;
    }
    return state;
}

bool WindowManagerRuns() {
    xcb_connection_t *c = Connection();
    if (!c) return true;
    return ManagerWindow(c) != XCB_WINDOW_NONE;
}

void AskToIconify(QWindow &window) {
    xcb_connection_t *c = Connection();
    if (!c) return window.showMinimized();
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = Id(window);
    event.type = Atom(c, "WM_CHANGE_STATE");
    event.data.data32[0] = 3; // iconic
    xcb_send_event(c, false, Root(c),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(c);
}

bool StandsAbove(const QWindow &upper, const QWindow &lower) {
    xcb_connection_t *c = Connection();
    if (!c) return true;
    const xcb_window_t a = TopLevel(c, Id(upper)), b = TopLevel(c, Id(lower));
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, Root(c)), nullptr);
    if (!tree) return true;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    const int ia = int(std::find(children, children + n, a) - children);
    const int ib = int(std::find(children, children + n, b) - children);
    std::free(tree);
    return ia == n || ib == n || ia > ib; // bottom first
}

void RestackAbove(QWindow &upper, const QWindow &lower) {
    xcb_connection_t *c = Connection();
    if (!c) return upper.raise();
    const uint32_t values[] = {TopLevel(c, Id(lower)), XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, TopLevel(c, Id(upper)),
                         XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    xcb_flush(c);
}

// On X11 the follower reads the server's events for the window; elsewhere Qt's events for it.
struct OwnWindowFollower::Filter : EventFilter, QObject {
    Filter(QWindow &window, Reports reports)
        : window(window), connection(Connection()), reports(std::move(reports)) {
        if (!connection) {
            margins = window.frameMargins();
            window.installEventFilter(this);
            return;
        }
        id = Id(window);
        extents = Atom(connection, "_NET_FRAME_EXTENTS");
        marker = Atom(connection, "_WAVECLOUD_MAP_ANSWERED");
    }

    // Qt's events, off X11.
    bool eventFilter(QObject *, QEvent *event) override {
        switch (event->type()) {
        case QEvent::Resize:
            reports.configured();
            break;
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Show:
            // The platform may learn of the frame only as it shows the window.
            if (window.frameMargins() != margins) {
                margins = window.frameMargins();
                reports.extentsChanged();
            }
            break;
        default:
            break;
        }
        return false;
    }

    // The server's events, on X11.
    void Handle(const xcb_generic_event_t *event) override {
        switch (event->response_type & 0x7F) {
        case XCB_CONFIGURE_NOTIFY: {
            const xcb_window_t w =
                reinterpret_cast<const xcb_configure_notify_event_t *>(event)->window;
            if (w == id)
                reports.configured();
            else if (Around(w))
                SendMarker();
            break;
        }
        case XCB_EXPOSE:
            if (reinterpret_cast<const xcb_expose_event_t *>(event)->window == id)
                paintAsked = askedSinceMap = true, hidden = false;
            break;
        case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<const xcb_unmap_notify_event_t *>(event)->window == id)
                paintAsked = askedSinceMap = mapped = hidden = false;
            break;
        case XCB_MAP_NOTIFY: {
            const xcb_window_t w = reinterpret_cast<const xcb_map_notify_event_t *>(event)->window;
            if (w == id) {
                mapped = true;
                askedSinceMap = false;
                reports.mapped();
                SendMarker();
            } else if (Around(w)) {
                SendMarker();
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto *e = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            if (e->window != id) break;
            if (e->atom == extents) reports.extentsChanged();
            if (e->atom == marker && mapped) {
                const Answer answer{!askedSinceMap && HiddenInFrame()};
                hidden = answer.hiddenInFrame;
                reports.answered(answer);
            }
            break;
        }
        }
    }

    // Whether the window is one of those around the window that hide it now.
    bool Around(xcb_window_t w) const {
        return hidden && std::find(around.begin(), around.end(), w) != around.end();
    }

    // A change of the marker property: its notification comes back behind every event the
    // server sent before it, the paint a map brought among them.
    void SendMarker() {
        const uint32_t value = 0;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, marker, XCB_ATOM_CARDINAL, 32, 1,
                            &value);
        xcb_flush(connection);
    }

    // Whether nothing of the window can be seen inside its ancestors: one of them unmapped, or
    // the window's area outside one of theirs. Each ancestor below the root is watched from
    // here on, so that its map, move or resize (the reveal) asks again.
    bool HiddenInFrame() {
        bool viewable = false;
        if (xcb_get_window_attributes_reply_t *r = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, id), nullptr)) {
            viewable = r->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(r);
        }
        QRect area; // what is left of the window, in the coordinates of the one at hand
        around.clear();
        xcb_window_t w = id;
        for (bool own = true; w != XCB_WINDOW_NONE; own = false) {
            const auto geometry = xcb_get_geometry(connection, w);
            const auto tree = xcb_query_tree(connection, w);
            xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(connection, geometry, nullptr);
            xcb_query_tree_reply_t *t = xcb_query_tree_reply(connection, tree, nullptr);
            const xcb_window_t parent = t ? t->parent : xcb_window_t{XCB_WINDOW_NONE};
            if (g) {
                const QRect whole(0, 0, g->width, g->height);
                area = own ? whole : area.intersected(whole);
                area.translate(g->x + g->border_width, g->y + g->border_width);
            }
            std::free(g);
            std::free(t);
            if (!own && parent != XCB_WINDOW_NONE) around.push_back(w); // not the root
            w = parent;
        }
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        for (const xcb_window_t a : around)
            // A window that has gone meanwhile answers with an error, which nobody needs.
            xcb_discard_reply(connection, xcb_change_window_attributes_checked(
                                              connection, a, XCB_CW_EVENT_MASK, &mask)
                                              .sequence);
        xcb_flush(connection);
        return !viewable || area.isEmpty();
    }

    QWindow &window;
    xcb_connection_t *connection;
    Reports reports;
    QMargins margins; // off X11, the frame last reported
    xcb_window_t id = XCB_WINDOW_NONE;
    xcb_atom_t extents = XCB_ATOM_NONE, marker = XCB_ATOM_NONE;
    bool paintAsked = false;    // not yet taken
    bool askedSinceMap = false; // taken or not
    bool mapped = false;
    bool hidden = false;              // hidden in its frame at the last answer, no paint since
    std::vector<xcb_window_t> around; // the window's ancestors below the root
};

OwnWindowFollower::OwnWindowFollower(QWindow &window, Reports reports)
    : filter_(std::make_unique<Filter>(window, std::move(reports))) {}

OwnWindowFollower::~OwnWindowFollower() = default;

QSize OwnWindowFollower::Size() const {
    xcb_connection_t *c = filter_->connection;
    if (!c) {
        const qreal dpr = filter_->window.devicePixelRatio();
        return QSize(qRound(filter_->window.width() * dpr), qRound(filter_->window.height() * dpr));
    }
    xcb_get_geometry_reply_t *reply =
        xcb_get_geometry_reply(c, xcb_get_geometry(c, filter_->id), nullptr);
    const QSize size = reply ? QSize(reply->width, reply->height) : QSize();
    std::free(reply);
    return size;
}

QMargins OwnWindowFollower::Extents() const {
    xcb_connection_t *c = filter_->connection;
    if (!c) {
        const qreal dpr = filter_->window.devicePixelRatio();
        const QMargins m = filter_->window.frameMargins();
        return QMargins(qRound(m.left() * dpr), qRound(m.top() * dpr), qRound(m.right() * dpr),
                        qRound(m.bottom() * dpr));
    }
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        c, xcb_get_property(c, false, filter_->id, filter_->extents, XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    QMargins m;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        m = QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
    }
    std::free(reply);
    return m;
}

void OwnWindowFollower::Place(QRect area) {
    QWindow &w = filter_->window;
    if (filter_->connection) return PlaceOwnArea(w, area);
    // Qt's logical coordinates come as close as the scale factor lets them. A resize moves the
    // client area, so the frame is put in place after it.
    const qreal dpr = w.devicePixelRatio();
    w.resize(qRound(area.width() / dpr), qRound(area.height() / dpr));
    w.setFramePosition(QPoint(qRound(area.x() / dpr), qRound(area.y() / dpr)));
}

bool OwnWindowFollower::Shown() const {
    const QWindow &w = filter_->window;
    if (!filter_->connection) return w.isExposed() && !(w.windowStates() & Qt::WindowMinimized);
    // A record counts only while the manager that made it runs (StateOf).
    const WindowState state = StateOf(w);
    return state.viewable && !state.iconic && !state.hidden;
}

bool OwnWindowFollower::TakePaintAsked() {
    // Off X11 there is no telling the window system's own requests from Qt's: every expose is one.
    return !filter_->connection || std::exchange(filter_->paintAsked, false);
}

// Off X11 the reports are Qt's alone, and a marker is an event queued behind the others.
struct StateChangeReporter::Filter : EventFilter {
    Filter(const QWindow &main, const QWindow &panel,
           std::function<void(Report, ReportedWindow)> reported)
        : connection(Connection()), windows{Id(main), Id(panel)}, changed(std::move(reported)) {
        if (!connection) return;
        atoms = std::make_unique<Atoms>(connection);
        marker = Atom(connection, "_WAVECLOUD_CAUGHT_UP");
        activeWindow = Atom(connection, "_NET_ACTIVE_WINDOW");
        // A request to activate a window goes to the root, for the manager and for whoever
        // else listens to the root's children: added to what the toolkit asks of the root.
        const xcb_window_t root = Root(connection);
        if (xcb_get_window_attributes_reply_t *r = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, root), nullptr)) {
            const uint32_t mask = r->your_event_mask | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            std::free(r);
            xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        }
        WatchManager();
    }

    void Handle(const xcb_generic_event_t *event) override {
        if (!connection) return;
        switch (event->response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY: {
            const auto *e = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            if (e->atom == marker && e->window == windows[0]) {
                if (caughtUp.empty()) break;
                const std::function<void()> run = std::move(caughtUp.front());
                caughtUp.pop_front();
                run();
            } else if (e->atom == atoms->supportingWmCheck && e->window == Root(connection)) {
                WatchManager();
                changed(Report::Manager, ReportedWindow::Neither);
            } else if (const ReportedWindow of = Of(e->window); of != ReportedWindow::Neither) {
                if (e->atom == atoms->wmState)
                    changed(Report::WmState, of);
                else if (e->atom == atoms->netWmState)
                    changed(Report::Record, of);
            }
            break;
        }
        case XCB_MAP_NOTIFY:
            Changed(Report::MapState,
                    reinterpret_cast<const xcb_map_notify_event_t *>(event)->window);
            break;
        case XCB_UNMAP_NOTIFY:
            Changed(Report::MapState,
                    reinterpret_cast<const xcb_unmap_notify_event_t *>(event)->window);
            break;
        case XCB_REPARENT_NOTIFY:
            if (Of(reinterpret_cast<const xcb_reparent_notify_event_t *>(event)->window) !=
                ReportedWindow::Neither)
                WatchManager();
            Changed(Report::MapState,
                    reinterpret_cast<const xcb_reparent_notify_event_t *>(event)->window);
            break;
        case XCB_CONFIGURE_NOTIFY:
            Changed(Report::Stacking,
                    reinterpret_cast<const xcb_configure_notify_event_t *>(event)->window);
            break;
        case XCB_CLIENT_MESSAGE: {
            const auto *e = reinterpret_cast<const xcb_client_message_event_t *>(event);
            if (e->type == activeWindow && e->window == windows[0])
                changed(Report::Activated, ReportedWindow::RenderWindow);
            break;
        }
        case XCB_DESTROY_NOTIFY:
            if (manager != XCB_WINDOW_NONE &&
                reinterpret_cast<const xcb_destroy_notify_event_t *>(event)->window == manager) {
                WatchManager();
                changed(Report::Manager, ReportedWindow::Neither);
            }
            break;
        }
    }

    ReportedWindow Of(xcb_window_t w) const {
        return w == windows[0]   ? ReportedWindow::RenderWindow
               : w == windows[1] ? ReportedWindow::Panel
                                 : ReportedWindow::Neither;
    }
    void Changed(Report report, xcb_window_t w) {
        if (const ReportedWindow of = Of(w); of != ReportedWindow::Neither) changed(report, of);
    }

    // The manager's window goes when the manager ends, whichever way it ends.
    void WatchManager() {
        const xcb_window_t owner = ManagerWindow(connection);
        if (owner == manager) return;
        manager = owner;
        if (owner == XCB_WINDOW_NONE) return;
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, owner, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
    }

    xcb_connection_t *connection;
    std::unique_ptr<Atoms> atoms;
    xcb_atom_t marker = XCB_ATOM_NONE, activeWindow = XCB_ATOM_NONE;
    xcb_window_t windows[2];
    std::function<void(Report, ReportedWindow)> changed;
    std::deque<std::function<void()>> caughtUp; // one for each marker on its way, in order
    xcb_window_t manager = XCB_WINDOW_NONE;
    QObject qtReports; // Qt's reports end with the reporter
};

StateChangeReporter::StateChangeReporter(const QWindow &main, const QWindow &panel,
                                         std::function<void(Report, ReportedWindow)> changed)
    : filter_(std::make_unique<Filter>(main, panel, std::move(changed))) {
    // Qt's own view of the windows' states, on every platform.
    const auto connect = [this](const QWindow &w, ReportedWindow of) {
        QObject::connect(&w, &QWindow::windowStateChanged, &filter_->qtReports,
                         [this, of] { filter_->changed(Report::Record, of); });
        QObject::connect(&w, &QWindow::visibleChanged, &filter_->qtReports,
                         [this, of] { filter_->changed(Report::MapState, of); });
    };
    connect(main, ReportedWindow::RenderWindow);
    connect(panel, ReportedWindow::Panel);
    if (!filter_->connection)
        QObject::connect(&main, &QWindow::activeChanged, &filter_->qtReports, [this, &main] {
            if (main.isActive()) filter_->changed(Report::Activated, ReportedWindow::RenderWindow);
        });
}

StateChangeReporter::~StateChangeReporter() = default;

void StateChangeReporter::CatchUp(std::function<void()> caughtUp) {
    if (!filter_->connection) {
        QMetaObject::invokeMethod(&filter_->qtReports, std::move(caughtUp), Qt::QueuedConnection);
        return;
    }
    // The marker is a property of the render window, which only this filter reads.
    filter_->caughtUp.push_back(std::move(caughtUp));
    const uint32_t value = uint32_t(filter_->caughtUp.size());
    xcb_change_property(filter_->connection, XCB_PROP_MODE_REPLACE, filter_->windows[0],
                        filter_->marker, XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_flush(filter_->connection);
}
