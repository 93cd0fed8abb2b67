#include "XSession.h"

#include "TestFonts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int WaitBoundMs() {
    return WAVECLOUD_WAIT_MS;
}

::testing::AssertionResult WaitUntil(const std::function<bool()> &condition, const char *what,
                                     int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return ::testing::AssertionFailure() << "waited " << ms << " ms for: " << what;
        QThread::msleep(10);
    }
    return ::testing::AssertionSuccess();
}

QString XSession::ProgramPath() {
    return QStringLiteral(WAVECLOUD_BINARY);
}

int XSession::ExitBoundMs() {
    return WAVECLOUD_EXIT_MS;
}

xcb_window_t XSession::Root() const {
    return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

void XSession::RoundTrip() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

XSession::Server XSession::ServerFor(const QString &windowManager) {
    return windowManager == "mutter-wayland" ? Server::MutterXwayland : Server::Xvfb;
}

QProcessEnvironment XSession::DesktopEnvironment() {
    if (!runtime_) {
        runtime_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/wavecloud-session-XXXXXX");
        if (!runtime_->isValid()) throw std::runtime_error("no runtime folder");
        QFile::setPermissions(runtime_->path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // --print-address: the bus writes its address once it accepts connections.
        bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!bus_.waitForStarted(10000)) throw std::runtime_error("dbus-daemon did not start");
        QElapsedTimer clock;
        clock.start();
        while (!bus_.canReadLine() && clock.elapsed() < 20000) bus_.waitForReadyRead(200);
        busAddress_ = QString::fromLatin1(bus_.readLine()).trimmed();
        if (busAddress_.isEmpty()) throw std::runtime_error("dbus-daemon gave no address");
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime_->path());
    env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    env.remove("WAYLAND_DISPLAY");
    env.remove("SESSION_MANAGER");
    if (display_.isEmpty())
        env.remove("DISPLAY");
    else
        env.insert("DISPLAY", display_);
    return env;
}

namespace {

// Removes a Unix socket that no process listens on any more (a connection is refused); one
// that is live, or anything else, stays.
void RemoveIfNobodyListens(const QString &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    if (name.size() >= int(sizeof(address.sun_path))) return;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return;
    const bool refused =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    close(fd);
    if (refused) unlink(name.constData());
}

} // namespace

XSession::XSession(Server server, const QStringList &serverArgs) : serverKind_(server) {
    if (server == Server::MutterXwayland) {
        // mutter names its Xwayland display in its log, and leaves the display's
        // authorisation in the runtime folder. Its Xwayland takes a display number that looks
        // free; another display server may take the same number at the same moment, and mutter
        // then ends: it is started again.
        const QRegularExpression named("Using public X11 display (:[0-9]+)");
        for (int attempt = 0;; ++attempt) {
            display_.clear();
            const QProcessEnvironment environment = DesktopEnvironment();
            for (const QString &stale :
                 QDir(runtime_->path())
                     .entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden))
                QFile::remove(runtime_->filePath(stale));
            windowManager_.setProcessEnvironment(environment);
            windowManager_.setProcessChannelMode(QProcess::MergedChannels);
            windowManager_.setStandardOutputFile(runtime_->filePath("manager.log"));
            windowManager_.start("mutter",
                                 {"--wayland", "--headless", "--virtual-monitor", "1280x1024"});
            if (!windowManager_.waitForStarted(10000))
                throw std::runtime_error("mutter did not start");
            QString auth;
            const bool up = WaitUntil(
                [&] {
                    // No event loop runs here: an ended process is found by asking.
                    if (windowManager_.waitForFinished(0) ||
                        windowManager_.state() == QProcess::NotRunning)
                        return true;
                    if (display_.isEmpty()) {
                        const QRegularExpressionMatch m = named.match(WindowManagerLog());
                        if (m.hasMatch()) display_ = m.captured(1);
                    }
                    const QStringList found =
                        QDir(runtime_->path())
                            .entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden);
                    if (!found.isEmpty()) auth = runtime_->filePath(found.first());
                    if (display_.isEmpty() || auth.isEmpty()) return false;
                    // The one process-wide authorisation that this session's clients need.
                    qputenv("XAUTHORITY", auth.toLocal8Bit());
                    xcb_connection_t *c = xcb_connect(display_.toLatin1().constData(), nullptr);
                    if (!xcb_connection_has_error(c)) return (connection_ = c) != nullptr;
                    xcb_disconnect(c);
                    return false;
                },
                "mutter's Xwayland to answer", 60000);
            if (up && connection_) return;
            const QString log = WindowManagerLog();
            if (windowManager_.state() != QProcess::NotRunning) {
                windowManager_.kill();
                windowManager_.waitForFinished(5000);
            }
            if (attempt == 4 || !up)
                throw std::runtime_error("mutter's Xwayland did not come: " + log.toStdString());
            // A display server that was killed leaves its socket behind. mutter does not bind
            // over it, and would choose the same display number again.
            const QRegularExpressionMatch taken =
                QRegularExpression(
                    "Failed to bind to (/tmp/\\.X11-unix/X[0-9]+): Address already in use")
                    .match(log);
            if (taken.hasMatch()) RemoveIfNobodyListens(taken.captured(1));
        }
    }
    // -displayfd: the server picks a free display and writes its number once it is ready. A
    // display server of another kind (an Xwayland that a compositor started) may take the same
    // number at the same moment; the connection then fails, and another server is started.
    for (int attempt = 0;; ++attempt) {
        server_.start("Xvfb", QStringList{"-displayfd", "1", "-screen", "0", "1280x1024x24",
                                          "-nolisten", "tcp"} +
                                  serverArgs);
        if (!server_.waitForStarted(10000)) throw std::runtime_error("Xvfb did not start");
        QElapsedTimer clock;
        clock.start();
        while (!server_.canReadLine() && clock.elapsed() < 20000) server_.waitForReadyRead(200);
        const QString number = QString::fromLatin1(server_.readLine()).trimmed();
        if (number.isEmpty()) throw std::runtime_error("Xvfb gave no display");
        display_ = ":" + number;
        connection_ = xcb_connect(display_.toLatin1().constData(), nullptr);
        if (!xcb_connection_has_error(connection_)) return;
        xcb_disconnect(connection_);
        connection_ = nullptr;
        server_.terminate();
        if (!server_.waitForFinished(5000)) server_.kill();
        server_.waitForFinished(5000);
        if (attempt == 4) throw std::runtime_error("cannot reach Xvfb");
    }
}

XSession::~XSession() {
    if (program_.state() != QProcess::NotRunning) {
        program_.kill();
        program_.waitForFinished(5000);
    }
    // Ended, not killed: mutter on Wayland removes its display's lock and socket as it ends;
    // killed, it leaves them behind for the next display server to stumble on.
    if (windowManager_.state() != QProcess::NotRunning) {
        windowManager_.terminate();
        if (!windowManager_.waitForFinished(5000)) {
            windowManager_.kill();
            windowManager_.waitForFinished(5000);
        }
    }
    if (connection_) xcb_disconnect(connection_);
    server_.terminate();
    server_.waitForFinished(5000);
    if (bus_.state() != QProcess::NotRunning) {
        bus_.terminate();
        bus_.waitForFinished(5000);
    }
}

void XSession::StartProgram(const QStringList &environment, const QStringList &arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // In the tests' own font, unless the test chooses one.
    static const QTemporaryDir fonts;
    static const QString fontConfig = WriteFontConfig(fonts.path(), kTestFontFamily);
    env.insert("FONTCONFIG_FILE", fontConfig);
    for (const QString &e : environment) env.insert(e.section('=', 0, 0), e.section('=', 1));
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    StartProgram(env, arguments);
}

void XSession::StartProgram(QProcessEnvironment environment, const QStringList &arguments) {
    environment.insert("DISPLAY", display_);
    program_.setProcessEnvironment(environment);
    program_.setProcessChannelMode(QProcess::ForwardedChannels);
    program_.start(ProgramPath(), arguments);
    if (!program_.waitForStarted(WaitBoundMs()))
        throw std::runtime_error("wavecloud did not start");
}

std::optional<int> XSession::WaitForExit(int ms) {
    if (!program_.waitForFinished(ms) && program_.state() != QProcess::NotRunning)
        return std::nullopt;
    if (program_.exitStatus() != QProcess::NormalExit) return -1;
    return program_.exitCode();
}

XSession::Windows XSession::StartProgramAndWaitForWindows(const QStringList &environment,
                                                          const QStringList &arguments) {
    StartProgram(environment, arguments);
    return WaitForWindows();
}

XSession::Windows XSession::StartProgramAndWaitForWindows(const QProcessEnvironment &environment) {
    StartProgram(environment);
    return WaitForWindows();
}

XSession::Windows XSession::WaitForWindows() {
    Windows w{WaitForWindow("MainForm"), WaitForWindow("Control")};
    if (!w.main || !w.panel) return w;
    // Managed: the manager has given both windows their state. Running: the render window's
    // first frame is drawn only once the program's event loop runs, and the panel is painted.
    const bool ready = WaitUntil(
        [&] {
            return (!UnderAWindowManager() || (WmState(w.main) == 1u && WmState(w.panel) == 1u)) &&
                   ShowsAFrame(w.main) && IsPainted(w.panel);
        },
        "both windows managed, the first frame shown and the panel painted");
    if (!ready) ADD_FAILURE() << "the program's windows came, but not its first frame";
    return w;
}

void XSession::SetXftDpi(int dpi) {
    const QByteArray resources = "Xft.dpi:\t" + QByteArray::number(dpi) + "\n";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, Root(), XCB_ATOM_RESOURCE_MANAGER,
                        XCB_ATOM_STRING, 8, resources.size(), resources.constData());
    RoundTrip();
}

std::vector<xcb_window_t> XSession::MappedWindows() {
    std::vector<xcb_window_t> mapped;
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, Root()), nullptr);
    if (!tree) return mapped;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect)
            mapped.push_back(children[i]);
        std::free(a);
    }
    std::free(tree);
    return mapped;
}

QString XSession::Caption(xcb_window_t window) {
    xcb_get_property_reply_t *p =
        xcb_get_property_reply(connection_,
                               xcb_get_property(connection_, false, window, XCB_ATOM_WM_NAME,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                               nullptr);
    QString caption;
    if (p)
        caption = QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(p)),
                                    xcb_get_property_value_length(p));
    std::free(p);
    return caption;
}

xcb_atom_t XSession::AtomOf(const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, false, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

std::vector<uint32_t> XSession::Property32(xcb_window_t window, const char *name) {
    std::vector<uint32_t> values;
    xcb_get_property_reply_t *p =
        xcb_get_property_reply(connection_,
                               xcb_get_property(connection_, false, window, AtomOf(name),
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                               nullptr);
    if (p && p->format == 32) {
        const auto *data = static_cast<const uint32_t *>(xcb_get_property_value(p));
        values.assign(data, data + xcb_get_property_value_length(p) / 4);
    }
    std::free(p);
    return values;
}

bool XSession::HasNetWmState(xcb_window_t window, const char *state) {
    const std::vector<uint32_t> states = Property32(window, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), AtomOf(state)) != states.end();
}

std::optional<uint32_t> XSession::WmState(xcb_window_t window) {
    const std::vector<uint32_t> state = Property32(window, "WM_STATE");
    if (state.empty()) return std::nullopt;
    return state[0];
}

namespace {

// The viewable window with this caption at or below this one; a window manager puts the
// program's windows inside frames of its own.
xcb_window_t FindCaption(XSession &session, xcb_connection_t *c, xcb_window_t window,
                         const QString &caption, int depth) {
    if (session.IsViewable(window) && session.Caption(window) == caption) return window;
    if (depth == 0) return 0;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree) return 0;
    xcb_window_t found = 0;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i)
        found = FindCaption(session, c, children[i], caption, depth - 1);
    std::free(tree);
    return found;
}

} // namespace

xcb_window_t XSession::WaitForWindow(const char *caption, int ms) {
    xcb_window_t found = 0;
    const auto there = [&] {
        return (found = FindCaption(*this, connection_, Root(), caption, 3));
    };
    return WaitUntil(there, caption, ms) ? found : 0;
}

QRect XSession::GeometryOf(xcb_window_t window) {
    xcb_get_geometry_reply_t *r =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (!r) return {};
    const QRect g(r->x, r->y, r->width, r->height);
    std::free(r);
    return g;
}

std::vector<uint32_t> XSession::Grab(xcb_window_t window) {
    const QRect g = GeometryOf(window);
    std::vector<uint32_t> pixels;
    xcb_get_image_reply_t *image =
        xcb_get_image_reply(connection_,
                            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                          g.width(), g.height(), ~0u),
                            nullptr);
    if (!image) return pixels;
    const auto *data = reinterpret_cast<const uint32_t *>(xcb_get_image_data(image));
    pixels.assign(data, data + g.width() * g.height()); // 24-bit depth: 32 bits a pixel
    for (uint32_t &p : pixels) p &= 0xFFFFFF;
    std::free(image);
    return pixels;
}

bool XSession::ShowsAFrame(xcb_window_t window) {
    const auto clear = [](uint32_t p) { // (0, 0.1, 0.2), within a step of rounding
        const int r = int(p >> 16), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
        return r == 0 && std::abs(g - 26) <= 1 && std::abs(b - 51) <= 1;
    };
    const std::vector<uint32_t> pixels = Grab(window);
    return std::any_of(pixels.begin(), pixels.end(), clear);
}

bool XSession::IsPainted(xcb_window_t window) {
    const std::vector<uint32_t> pixels = Grab(window);
    return std::adjacent_find(pixels.begin(), pixels.end(), std::not_equal_to<>()) != pixels.end();
}

::testing::AssertionResult XSession::WaitForChanges(xcb_window_t window, int changes) {
    std::vector<uint32_t> last = Grab(window);
    int seen = 0;
    const std::string what = "the window's picture to change " + std::to_string(changes) + " times";
    return WaitUntil(
        [&] {
            std::vector<uint32_t> now = Grab(window);
            if (now != last) ++seen, last = std::move(now);
            return seen >= changes;
        },
        what.c_str());
}

void XSession::SendClientMessage(xcb_window_t window, const char *type,
                                 std::array<uint32_t, 5> data, To to) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = AtomOf(type);
    std::copy(data.begin(), data.end(), event.data.data32);
    if (to == To::Root)
        xcb_send_event(connection_, false, Root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    else
        xcb_send_event(connection_, false, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&event));
    xcb_flush(connection_);
}

void XSession::Close(xcb_window_t window) {
    SendClientMessage(window, "WM_PROTOCOLS", {AtomOf("WM_DELETE_WINDOW"), XCB_CURRENT_TIME},
                      To::Window);
}

void XSession::Xdotool(const QStringList &args) {
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    xdotool.setProcessEnvironment(env);
    xdotool.start("xdotool", args);
    if (!xdotool.waitForFinished(10000) || xdotool.exitCode() != 0)
        throw std::runtime_error("xdotool failed");
}

void XSession::Click(int x, int y) {
    Xdotool({"mousemove", QString::number(x), QString::number(y), "click", "1"});
}

void XSession::Key(const char *keysym) {
    Xdotool({"key", keysym});
}

void XSession::StopWindowManager(Ending ending) {
    if (windowManager_.state() == QProcess::NotRunning) return;
    if (serverKind_ == Server::MutterXwayland)
        throw std::runtime_error("mutter on Wayland is the display; it cannot end before it");
    if (ending == Ending::Killed) {
        // The server gives its windows back to the root; its records and its root property
        // naming a check window that is gone stay behind.
        windowManager_.kill();
        windowManager_.waitForFinished(5000);
        RoundTrip();
        return;
    }
    windowManager_.terminate(); // it gives its windows back to the root
    if (!windowManager_.waitForFinished(5000)) {
        windowManager_.kill();
        windowManager_.waitForFinished(5000);
    }
    // What a manager leaves behind would pass for the next one's arrival.
    xcb_delete_property(connection_, Root(), AtomOf("_NET_SUPPORTING_WM_CHECK"));
    RoundTrip();
}

QString XSession::WindowManagerLog() const {
    if (!runtime_) return {};
    QFile log(runtime_->filePath("manager.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString();
}

void XSession::StartWindowManager(const QString &name) {
    if (ServerFor(name) != serverKind_)
        throw std::runtime_error(name.toStdString() + " needs a session of its own kind");
    if (serverKind_ == Server::Xvfb) {
        StopWindowManager();
        windowManager_.setProcessEnvironment(DesktopEnvironment());
        windowManager_.setProcessChannelMode(QProcess::MergedChannels);
        windowManager_.setStandardOutputFile(runtime_->filePath("manager.log"));
        // Each without session management or anything else that would outlive the test.
        if (name == "openbox")
            windowManager_.start("openbox", {"--sm-disable"});
        else if (name == "icewm")
            windowManager_.start("icewm", {"--replace"});
        else if (name == "xfwm4")
            windowManager_.start("xfwm4", {"--compositor=off", "--replace"});
        else if (name == "mutter-x11")
            windowManager_.start("mutter", {"--x11", "--replace"});
        else if (name == "metacity")
            windowManager_.start("metacity", {"--replace"});
        else if (name == "kwin_x11")
            windowManager_.start("kwin_x11", {"--replace"});
        else if (name == "fluxbox") {
            // It keeps its settings in the home folder: one of the session's own.
            QProcessEnvironment env = DesktopEnvironment();
            env.insert("HOME", runtime_->path());
            windowManager_.setProcessEnvironment(env);
            windowManager_.start("fluxbox", {});
        } else
            throw std::runtime_error("unknown window manager");
        if (!windowManager_.waitForStarted(10000))
            throw std::runtime_error("the window manager did not start");
    } else if (windowManager_.state() == QProcess::NotRunning) {
        throw std::runtime_error("mutter on Wayland has ended");
    }
    const xcb_window_t root = Root();
    QElapsedTimer clock;
    clock.start();
    // A killed manager's root property names a window that is gone.
    const auto announced = [&] {
        const std::vector<uint32_t> check = Property32(root, "_NET_SUPPORTING_WM_CHECK");
        return !check.empty() && Property32(check[0], "_NET_SUPPORTING_WM_CHECK") == check;
    };
    while (!announced()) {
        if (windowManager_.waitForFinished(0) || clock.elapsed() > 20000)
            throw std::runtime_error("the window manager did not take over: " +
                                     WindowManagerLog().toStdString());
        QThread::msleep(20);
    }
    // A manager announces itself before it is ready to frame windows, and openbox can miss a
    // window mapped while it starts until some later event wakes it: map a window of the
    // session's own, again and again, until the manager has taken it.
    const xcb_window_t probe = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    for (int polls = 0; Property32(probe, "WM_STATE").empty(); ++polls) {
        if (clock.elapsed() > 20000) throw std::runtime_error("the window manager frames nothing");
        if (polls % 25 == 0) {
            xcb_unmap_window(connection_, probe);
            xcb_map_window(connection_, probe);
            xcb_flush(connection_);
        }
        QThread::msleep(20);
    }
    xcb_destroy_window(connection_, probe);
    xcb_flush(connection_);
}

QPoint XSession::ScreenPosition(xcb_window_t window) {
    xcb_translate_coordinates_reply_t *r = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, Root(), 0, 0), nullptr);
    QPoint p;
    if (r) p = QPoint(r->dst_x, r->dst_y);
    std::free(r);
    return p;
}

bool XSession::IsViewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return viewable;
}

bool XSession::IsShown(xcb_window_t window) {
    return IsViewable(window) && WmState(window) != 3u &&
           !HasNetWmState(window, "_NET_WM_STATE_HIDDEN");
}

QMargins XSession::FrameExtents(xcb_window_t window) {
    const std::vector<uint32_t> e = Property32(window, "_NET_FRAME_EXTENTS");
    return e.size() == 4 ? QMargins(int(e[0]), int(e[2]), int(e[1]), int(e[3])) : QMargins();
}

QRect XSession::OuterGeometry(xcb_window_t window) {
    const QRect own(ScreenPosition(window), GeometryOf(window).size());
    return own.marginsAdded(FrameExtents(window));
}

::testing::AssertionResult XSession::WaitForWindowManager() {
    if (!probe_) {
        probe_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe_, Root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    xcb_delete_property(connection_, probe_, AtomOf("_NET_FRAME_EXTENTS"));
    SendClientMessage(probe_, "_NET_REQUEST_FRAME_EXTENTS", {}, To::Root);
    return WaitUntil([&] { return !Property32(probe_, "_NET_FRAME_EXTENTS").empty(); },
                     "the window manager to answer a request sent after the others");
}
