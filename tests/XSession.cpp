#include "XSession.h"

#include "TestFonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Every process a session starts ends with the test process, however that ends: at a test's
// time limit ctest kills it, and a manager left running there would go on for hours. Each
// process leads a process group of its own and is killed by the kernel when the thread that
// started it ends (the tests start them from their main thread). What those processes start
// themselves (the bus's services, a manager's helpers) is caught by a watchdog: a process
// forked once, which holds the read end of a pipe from the test process and, when that pipe
// closes, kills every process group still listed in it.
// Every file goes the same way: the test process and all it starts have one temporary folder
// (TMPDIR), made when the test process starts, which the watchdog removes after those kills.
class Reaper {
  public:
    static Reaper &Instance() {
        static Reaper reaper;
        return reaper;
    }

    // Starts the process as one of the session's own.
    void Start(QProcess &process, const QString &program, const QStringList &arguments) {
        Sweep(process);
        const pid_t parent = getpid();
        process.setChildProcessModifier([parent] {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127); // the test process has ended already
        });
        process.start(program, arguments);
        const pid_t pid = pid_t(process.processId());
        if (pid <= 0) return;
        groups_[&process] = {pid, StartTime(pid)};
        Tell(pid);
    }

    // Once the process has ended: what is left of its group is killed, and the group is no
    // longer listed, since its number may then be given to another process. A process of that
    // number that started later than the one started here leads a group of someone else's.
    void Sweep(QProcess &process) {
        const auto group = groups_.find(&process);
        if (group == groups_.end()) return;
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        const auto [id, started] = group->second;
        const QByteArray now = StartTime(id);
        if (now.isEmpty() || now == started) kill(-id, SIGKILL);
        Tell(-id);
        groups_.erase(group);
    }

  private:
    // When the process of this number started, as /proc has it; empty for none.
    static QByteArray StartTime(pid_t pid) {
        QFile stat(QString("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return {};
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 19 ? fields[19] : QByteArray();
    }

    Reaper() {
        MakeTemporaryFolder();
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the watchdog");
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("no watchdog");
        if (pid == 0) Watch(ends[0]);
        close(ends[0]);
        pipe_ = ends[1];
    }

    // The test process's own folder inside the one it was given, its TMPDIR from now on.
    void MakeTemporaryFolder() {
        const char *given = std::getenv("TMPDIR");
        const std::string pattern =
            std::string(given && *given ? given : "/tmp") + "/wavecloud-test-XXXXXX";
        if (pattern.size() >= sizeof folder_) throw std::runtime_error("TMPDIR is too long");
        std::memcpy(folder_, pattern.c_str(), pattern.size() + 1);
        if (!mkdtemp(folder_)) throw std::runtime_error("no temporary folder");
        setenv("TMPDIR", folder_, 1);
    }

    // A group to kill when the test process ends (positive), or one no longer to (negative).
    void Tell(pid_t group) {
        const int32_t message = group;
        while (write(pipe_, &message, sizeof message) < 0 && errno == EINTR) {
        }
    }

    // The watchdog. It runs in a copy of a process that may have had threads, so it makes
    // only async-signal-safe calls. Its own group and ignored signals keep it alive until the
    // test process has gone, however that was ended.
    [[noreturn]] void Watch(int in) {
        setpgid(0, 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            sigaction(signal, &ignore, nullptr);
        dup2(in, 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        close_range(3, ~0u, 0);
        pid_t groups[4096];
        int count = 0;
        for (;;) {
            int32_t message = 0;
            const ssize_t got = read(0, &message, sizeof message);
            if (got < 0 && errno == EINTR) continue;
            if (got != sizeof message) break; // the test process has ended
            if (message > 0 && count < int(std::size(groups))) {
                groups[count++] = message;
            } else if (message < 0) {
                for (int i = 0; i < count; ++i)
                    if (groups[i] == -message) groups[i--] = groups[--count];
            }
        }
        for (int i = 0; i < count; ++i) kill(-groups[i], SIGKILL);
        char *const remove[] = {const_cast<char *>("rm"), const_cast<char *>("-rf"),
                                const_cast<char *>("--"), folder_, nullptr};
        char *const noEnvironment[] = {nullptr};
        execve("/bin/rm", remove, noEnvironment);
        _exit(1);
    }

    char folder_[4096] = {};
    int pipe_ = -1;
    std::map<QProcess *, std::pair<pid_t, QByteArray>> groups_; // leader, its start time
};

// Before anything else of the test process: its folder comes before any file in it.
[[gnu::constructor(101)]] void StartTheReaper() {
    Reaper::Instance();
}

} // namespace

TestProcess::~TestProcess() {
    Reaper::Instance().Sweep(*this);
}

void TestProcess::start(const QString &program, const QStringList &arguments) {
    Reaper::Instance().Start(*this, program, arguments);
}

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

QString XSession::WaylandDisplay() const {
    if (serverKind_ != Server::MutterXwayland) return {};
    const QStringList sockets = QDir(runtime_->path())
                                    .entryList({"wayland-*"}, QDir::System)
                                    .filter(QRegularExpression("^wayland-[0-9]+$"));
    return sockets.isEmpty() ? QString() : runtime_->filePath(sockets.first());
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
        // The services that the bus starts on request (a manager's helpers) run on this display,
        // in a home folder of the session's own: they start at once and write nothing outside.
        QDir(runtime_->path()).mkpath("home");
        QProcessEnvironment busEnvironment = SessionEnvironment();
        busEnvironment.insert("HOME", runtime_->filePath("home"));
        bus_.setProcessEnvironment(busEnvironment);
        // --print-address: the bus writes its address once it accepts connections. Its socket
        // is an abstract one, which goes with the bus however it ends: a killed bus cannot
        // remove a socket file (the session configuration's would be left in /tmp).
        const QString socket = QStringLiteral("wavecloud-bus-%1-%2")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(QRandomGenerator::global()->generate64(), 0, 16);
        Reaper::Instance().Start(
            bus_, "dbus-daemon",
            {"--session", "--nofork", "--print-address=1", "--address=unix:abstract=" + socket});
        if (!bus_.waitForStarted(10000)) throw std::runtime_error("dbus-daemon did not start");
        QElapsedTimer clock;
        clock.start();
        while (!bus_.canReadLine() && clock.elapsed() < 20000) bus_.waitForReadyRead(200);
        busAddress_ = QString::fromLatin1(bus_.readLine()).trimmed();
        if (busAddress_.isEmpty()) throw std::runtime_error("dbus-daemon gave no address");
    }
    QProcessEnvironment env = SessionEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    return env;
}

QProcessEnvironment XSession::SessionEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime_->path());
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

namespace {

std::set<const XSession *> &LiveSessions() {
    static std::set<const XSession *> sessions;
    return sessions;
}

// After a failed test, the log of each window manager of a session that outlives the test (one
// for the whole test process); a session that ends with the test prints its own as it ends.
class ManagerLogsOfAFailure : public ::testing::EmptyTestEventListener {
  public:
    void OnTestEnd(const ::testing::TestInfo &test) override {
        if (!test.result()->Failed()) return;
        for (const XSession *s : LiveSessions()) s->PrintWindowManagerLog();
    }
};

} // namespace

void XSession::PrintWindowManagerLog() const {
    if (windowManagerName_.isEmpty() && serverKind_ == Server::Xvfb) return; // none started
    const QString log = WindowManagerLog();
    std::fprintf(stderr, "The log of the window manager (%s):\n%s%s",
                 qPrintable(windowManagerName_.isEmpty() ? QStringLiteral("mutter-wayland")
                                                         : windowManagerName_),
                 log.isEmpty() ? "(empty)\n" : qPrintable(log),
                 log.endsWith('\n') || log.isEmpty() ? "" : "\n");
    if (recorder_.program().isEmpty()) return;
    // The recorder's columns: ms since the program's last start, the report, then for each
    // window WM_STATE (n, i, -), h hidden, v viewable, f framed; the manager, the active
    // window, and the panel above or below the render window (tests/record_states.cpp).
    std::fprintf(stderr, "The windows' states at each report since the program's last start:\n%s",
                 qPrintable(Recorded()));
}

QString XSession::ServerLog() {
    // What the server wrote before this call lies in the pipe already: read until it is empty.
    server_.setReadChannel(QProcess::StandardError);
    while (server_.waitForReadyRead(50)) serverLog_ += QString::fromLocal8Bit(server_.readAll());
    serverLog_ += QString::fromLocal8Bit(server_.readAll());
    server_.setReadChannel(QProcess::StandardOutput);
    return serverLog_;
}

XSession::XSession(Server server, const QStringList &serverArgs) : serverKind_(server) {
    [[maybe_unused]] static const bool listening = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new ManagerLogsOfAFailure);
        return true;
    }();
    LiveSessions().insert(this);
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
            windowManager_->setProcessEnvironment(environment);
            windowManager_->setProcessChannelMode(QProcess::MergedChannels);
            windowManager_->setStandardOutputFile(runtime_->filePath("manager.log"));
            Reaper::Instance().Start(*windowManager_, "mutter",
                                     {"--wayland", "--headless", "--virtual-monitor", "1280x1024"});
            if (!windowManager_->waitForStarted(10000))
                throw std::runtime_error("mutter did not start");
            QString auth;
            const bool up = WaitUntil(
                [&] {
                    // No event loop runs here: an ended process is found by asking.
                    if (windowManager_->waitForFinished(0) ||
                        windowManager_->state() == QProcess::NotRunning)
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
            Reaper::Instance().Sweep(*windowManager_);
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
        Reaper::Instance().Start(
            server_, "Xvfb",
            QStringList{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"} +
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
        server_.waitForFinished(5000);
        Reaper::Instance().Sweep(server_);
        if (attempt == 4) throw std::runtime_error("cannot reach Xvfb");
    }
}

XSession::~XSession() {
    LiveSessions().erase(this);
    if (::testing::UnitTest::GetInstance()->current_test_info() && ::testing::Test::HasFailure())
        PrintWindowManagerLog();
    Reaper::Instance().Sweep(program_);
    Reaper::Instance().Sweep(recorder_);
    // Ended, not killed: mutter on Wayland removes its display's lock and socket as it ends;
    // killed, it leaves them behind for the next display server to stumble on.
    if (windowManager_->state() != QProcess::NotRunning) {
        windowManager_->terminate();
        windowManager_->waitForFinished(5000);
    }
    Reaper::Instance().Sweep(*windowManager_);
    if (connection_) xcb_disconnect(connection_);
    server_.terminate();
    server_.waitForFinished(5000);
    Reaper::Instance().Sweep(server_);
    if (bus_.state() != QProcess::NotRunning) {
        bus_.terminate();
        bus_.waitForFinished(5000);
    }
    Reaper::Instance().Sweep(bus_);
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
    if (keepErrors_) {
        // A file rather than a pipe: a program that writes much never waits for the test.
        program_.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        program_.setStandardErrorFile(FilePath("stderr"));
    }
    Reaper::Instance().Start(program_, ProgramPath(), arguments);
    if (!program_.waitForStarted(WaitBoundMs()))
        throw std::runtime_error("wavecloud did not start");
    const QString recorder = qEnvironmentVariable("WAVECLOUD_TEST_RECORD_STATES");
    if (recorder.isEmpty()) return;
    QProcessEnvironment recorderEnvironment = QProcessEnvironment::systemEnvironment();
    recorderEnvironment.insert("DISPLAY", display_);
    recorder_.setProcessEnvironment(recorderEnvironment);
    recorder_.setStandardOutputFile(FilePath("states"));
    Reaper::Instance().Start(recorder_, recorder, {"3600"}); // it ends with the windows
}

QString XSession::FilePath(const char *name) {
    if (!files_) files_ = std::make_unique<QTemporaryDir>();
    return files_->filePath(name);
}

namespace {

QString ReadFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

} // namespace

QString XSession::ProgramErrors() const {
    return files_ ? ReadFile(files_->filePath("stderr")) : QString();
}

QString XSession::Recorded() const {
    return files_ ? ReadFile(files_->filePath("states")) : QString();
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
    // Each condition as the last look found it, for a failure to name those missing.
    std::pair<bool, const char *> conditions[] = {
        {false, "the render window managed"},
        {false, "the panel managed"},
        {false, "the first frame shown"},
        {false, "the panel painted"},
    };
    const bool ready = WaitUntil(
        [&] {
            const bool managed = UnderAWindowManager();
            conditions[0].first = !managed || WmState(w.main) == 1u;
            conditions[1].first = !managed || WmState(w.panel) == 1u;
            conditions[2].first = ShowsAFrame(w.main);
            conditions[3].first = IsPainted(w.panel);
            return std::all_of(std::begin(conditions), std::end(conditions),
                               [](const auto &c) { return c.first; });
        },
        "both windows managed, the first frame shown and the panel painted");
    if (!ready) {
        std::string missing;
        for (const auto &[met, what] : conditions)
            if (!met) missing += std::string(missing.empty() ? "" : ", ") + what;
        ADD_FAILURE() << "the program's windows came, but not: " << missing;
    }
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

namespace {

// A colour channel of a visual's pixels: where its bits lie, and how many there are.
struct Channel {
    uint32_t mask;
    int shift, bits;
    explicit Channel(uint32_t m)
        : mask(m), shift(m ? __builtin_ctz(m) : 0), bits(__builtin_popcount(m)) {}
    // The channel's value in the pixel on a scale of 0 to 255.
    uint32_t Of(uint32_t pixel) const {
        const uint32_t top = (1u << bits) - 1;
        return bits ? (((pixel & mask) >> shift) * 255 + top / 2) / top : 0;
    }
};

// The visual of this id on the server's screens; none for an unknown one.
const xcb_visualtype_t *VisualOf(xcb_connection_t *c, xcb_visualid_t id) {
    for (auto s = xcb_setup_roots_iterator(xcb_get_setup(c)); s.rem; xcb_screen_next(&s))
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == id) return v.data;
    return nullptr;
}

// How the server lays out an image of this depth: bits a pixel, and the bits each row is padded
// to.
std::pair<int, int> LayoutOf(xcb_connection_t *c, uint8_t depth) {
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth) return {f.data->bits_per_pixel, f.data->scanline_pad};
    return {0, 32};
}

// What a window shows, as 0xRRGGBB pixels row by row, and the fewest bits of a colour channel
// the window's visual has: 8 at depth 24, 5 at depths 15 and 16, 10 at depth 30.
struct Picture {
    std::vector<uint32_t> pixels;
    int bits = 8;
};

// The image's pixels, of 16 or 32 bits in rows of this many bytes, in 0xRRGGBB.
std::vector<uint32_t> Rgb(const uint8_t *data, QSize size, int bitsPerPixel, int stride,
                          const Channel &red, const Channel &green, const Channel &blue) {
    std::vector<uint32_t> pixels;
    if (bitsPerPixel == 32 && red.mask == 0xFF0000 && green.mask == 0xFF00 && blue.mask == 0xFF) {
        const auto *p = reinterpret_cast<const uint32_t *>(data); // depth 24: as they are
        pixels.assign(p, p + size.width() * size.height());
        for (uint32_t &pixel : pixels) pixel &= 0xFFFFFF;
        return pixels;
    }
    pixels.reserve(std::size_t(size.width() * size.height()));
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const uint8_t *at = data + y * stride + x * bitsPerPixel / 8;
            uint32_t p = 0;
            if (bitsPerPixel == 16) {
                uint16_t p16;
                std::memcpy(&p16, at, sizeof p16);
                p = p16;
            } else {
                std::memcpy(&p, at, sizeof p);
            }
            pixels.push_back(red.Of(p) << 16 | green.Of(p) << 8 | blue.Of(p));
        }
    return pixels;
}

// A window of colour channels (TrueColor, DirectColor) at any depth; nothing of a window of
// colour cells.
Picture Capture(xcb_connection_t *c, xcb_window_t window, QSize size) {
    Picture picture;
    xcb_get_image_reply_t *image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, size.width(), size.height(), ~0u),
        nullptr);
    if (!image) return picture;
    const xcb_visualtype_t *visual = VisualOf(c, image->visual);
    const auto [bitsPerPixel, pad] = LayoutOf(c, image->depth);
    const int stride = (size.width() * bitsPerPixel + pad - 1) / pad * pad / 8;
    if (visual && visual->red_mask && (bitsPerPixel == 16 || bitsPerPixel == 32) &&
        xcb_get_image_data_length(image) >= stride * size.height()) {
        const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
        picture.bits = std::min({red.bits, green.bits, blue.bits});
        picture.pixels =
            Rgb(xcb_get_image_data(image), size, bitsPerPixel, stride, red, green, blue);
    }
    std::free(image);
    return picture;
}

} // namespace

std::vector<uint32_t> XSession::Grab(xcb_window_t window) {
    return Capture(connection_, window, GeometryOf(window).size()).pixels;
}

bool XSession::ShowsAFrame(xcb_window_t window) {
    const Picture picture = Capture(connection_, window, GeometryOf(window).size());
    // (0, 0.1, 0.2), within a step of the channels' precision (of rounding, at 8 bits or more)
    const int step = std::max(1, (255 + (1 << picture.bits) - 2) / ((1 << picture.bits) - 1));
    const auto clear = [step](uint32_t p) {
        const int r = int(p >> 16), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
        return r == 0 && std::abs(g - 26) <= step && std::abs(b - 51) <= step;
    };
    return std::any_of(picture.pixels.begin(), picture.pixels.end(), clear);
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
    Reaper::Instance().Start(xdotool, "xdotool", args);
    const bool done = xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
    Reaper::Instance().Sweep(xdotool);
    if (!done) throw std::runtime_error("xdotool failed");
}

void XSession::Click(int x, int y) {
    Xdotool({"mousemove", QString::number(x), QString::number(y), "click", "1"});
}

void XSession::Key(const char *keysym) {
    Xdotool({"key", keysym});
}

void XSession::StopWindowManager() {
    if (windowManager_->state() == QProcess::NotRunning) return;
    if (serverKind_ == Server::MutterXwayland)
        throw std::runtime_error("mutter on Wayland is the display; it cannot end before it");
    DropStatesProbe();
    windowManager_->terminate(); // it gives its windows back to the root
    windowManager_->waitForFinished(5000);
    Reaper::Instance().Sweep(*windowManager_);
    // What a manager leaves behind would pass for the next one's arrival.
    xcb_delete_property(connection_, Root(), AtomOf("_NET_SUPPORTING_WM_CHECK"));
    RoundTrip();
}

QString XSession::WindowManagerLog() const {
    if (!runtime_) return {};
    QFile log(runtime_->filePath("manager.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString();
}

namespace {
constexpr const char *kWindowManagers[] = {"openbox",        "icewm",    "xfwm4",    "mutter-x11",
                                           "mutter-wayland", "metacity", "kwin-x11", "fluxbox"};
} // namespace

const QStringList &XSession::WindowManagers() {
    static const QStringList managers(std::begin(kWindowManagers), std::end(kWindowManagers));
    return managers;
}

std::vector<const char *> WindowManagerParams(bool withNone) {
    std::vector<const char *> params;
    if (withNone) params.push_back("none");
    params.insert(params.end(), std::begin(kWindowManagers), std::end(kWindowManagers));
    return params;
}

std::string WindowManagerTestName(const ::testing::TestParamInfo<const char *> &info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

xcb_window_t XSession::ScreenOwner() {
    xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, AtomOf("WM_S0")), nullptr);
    const xcb_window_t owner = r ? r->owner : 0;
    std::free(r);
    return owner;
}

xcb_window_t XSession::SupportingWmCheck() {
    const std::vector<uint32_t> named = Property32(Root(), "_NET_SUPPORTING_WM_CHECK");
    if (named.empty()) return 0;
    // A window that is gone has no properties: what a killed manager left names nothing.
    return Property32(named[0], "_NET_SUPPORTING_WM_CHECK") == named ? named[0] : 0;
}

// How a window manager is started: each without session management, a compositor, or anything
// else that would outlive the test; replacing, it takes the screen over from a running one.
struct XSession::ManagerCommand {
    QString program;
    QStringList arguments;
    QStringList environment;         // NAME=value
    bool ownHome = false;            // settings and caches in the session's home folder
    bool answersFrameExtents = true; // a request for an unmanaged window's frame extents
};

XSession::ManagerCommand XSession::CommandFor(const QString &name, bool replacing) {
    ManagerCommand c;
    c.program = name;
    if (name == "openbox") {
        c.arguments = {"--sm-disable"};
        if (replacing) c.arguments << "--replace";
    } else if (name == "icewm") {
        c.arguments = {"--replace"};
    } else if (name == "xfwm4") {
        c.arguments = {"--compositor=off", "--replace"};
    } else if (name == "mutter-x11") {
        c.program = "mutter";
        c.arguments = {"--x11", "--replace"};
    } else if (name == "metacity") {
        c.arguments = {"--no-composite", "--sm-disable", "--replace"};
        c.ownHome = true;
    } else if (name == "kwin-x11") {
        c.program = "kwin_x11";
        c.arguments = {"--replace", "--no-kactivities"};
        // KDE_DEBUG: a crash ends it, instead of starting it again behind the test's back.
        c.environment = {"KWIN_COMPOSE=N", "KDE_DEBUG=1"};
        c.ownHome = true;
        c.answersFrameExtents = false;
    } else if (name == "fluxbox" && !replacing) {
        // Its settings of the current version, so that it writes none of its own, and no
        // wallpaper: setting one fails on this display and leaves a message window open.
        const QString folder = runtime_->filePath("home/.fluxbox");
        QDir().mkpath(folder);
        const auto write = [&](const char *file, const QByteArray &text) {
            QFile f(folder + "/" + file);
            if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
                throw std::runtime_error("cannot write fluxbox's settings");
        };
        write("init", "session.configVersion: 13\n");
        write("overlay", "background: none\n");
        c.ownHome = true;
        c.answersFrameExtents = false;
    } else {
        throw std::runtime_error(replacing
                                     ? name.toStdString() + " cannot replace a running manager"
                                     : "unknown window manager");
    }
    return c;
}

std::unique_ptr<QProcess> XSession::LaunchWindowManager(const QString &name, bool replacing) {
    QProcessEnvironment environment = DesktopEnvironment();
    const ManagerCommand command = CommandFor(name, replacing);
    for (const QString &e : command.environment)
        environment.insert(e.section('=', 0, 0), e.section('=', 1));
    if (command.ownHome) environment.insert("HOME", runtime_->filePath("home"));
    answersFrameExtents_ = command.answersFrameExtents;
    auto manager = std::make_unique<QProcess>();
    manager->setProcessEnvironment(environment);
    manager->setProcessChannelMode(QProcess::MergedChannels);
    manager->setStandardOutputFile(runtime_->filePath("manager.log"), QIODevice::Append);
    Reaper::Instance().Start(*manager, command.program, command.arguments);
    if (!manager->waitForStarted(10000))
        throw std::runtime_error("the window manager did not start");
    return manager;
}

bool XSession::TakenOver(const QString &name, xcb_window_t formerOwner) {
    // fluxbox claims no WM_S0.
    const xcb_window_t owner = name == "fluxbox" ? 1 : ScreenOwner();
    return SupportingWmCheck() && owner && owner != formerOwner;
}

void XSession::StartWindowManager(const QString &name) {
    if (!WindowManagers().contains(name)) throw std::runtime_error("unknown window manager");
    if (ServerFor(name) != serverKind_)
        throw std::runtime_error(name.toStdString() + " needs a session of its own kind");
    if (serverKind_ == Server::Xvfb) {
        StopWindowManager();
        DesktopEnvironment(); // the runtime folder, for the log
        QFile::remove(runtime_->filePath("manager.log"));
        windowManager_ = LaunchWindowManager(name, false);
    } else if (!UnderAWindowManager()) {
        throw std::runtime_error("mutter on Wayland has ended");
    }
    windowManagerName_ = name;
    // Taken over: the manager owns the screen's WM_S0 selection (where it claims one) and
    // names a live check window of its own on the root.
    const xcb_window_t root = Root();
    QElapsedTimer clock;
    clock.start();
    while (!TakenOver(name, 0)) {
        if (windowManager_->waitForFinished(0) || clock.elapsed() > WaitBoundMs())
            throw std::runtime_error("the window manager did not take over: " +
                                     WindowManagerLog().toStdString());
        QThread::msleep(20);
    }
    // A manager announces itself before it is ready to frame windows, and openbox can miss a
    // window mapped while it starts until some later event wakes it: map a window of the
    // session's own, again and again, until the manager has taken it.
    const xcb_window_t probe = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe, root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    const uint32_t offLists[] = {AtomOf("_NET_WM_STATE_SKIP_TASKBAR"),
                                 AtomOf("_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, probe, AtomOf("_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, 2, offLists);
    for (int polls = 0; Property32(probe, "WM_STATE").empty(); ++polls) {
        if (windowManager_->waitForFinished(0) || clock.elapsed() > WaitBoundMs())
            throw std::runtime_error("the window manager frames nothing: " +
                                     WindowManagerLog().toStdString());
        if (polls % 25 == 0) {
            xcb_unmap_window(connection_, probe);
            xcb_map_window(connection_, probe);
            xcb_flush(connection_);
        }
        QThread::msleep(20);
    }
    if (answersFrameExtents_) {
        xcb_destroy_window(connection_, probe);
        xcb_flush(connection_);
        return;
    }
    // A manager that answers no frame-extents request keeps this window, minimised, for
    // WaitForWindowManager to ask for state changes of.
    statesProbe_ = probe;
    SendClientMessage(probe, "WM_CHANGE_STATE", {3, 0, 0, 0, 0}, To::Root);
    if (!WaitUntil([&] { return WmState(probe) == 3u; }, "the manager to minimise a window"))
        throw std::runtime_error("the window manager minimises nothing");
}

void XSession::DropStatesProbe() {
    if (!statesProbe_) return;
    xcb_destroy_window(connection_, statesProbe_);
    statesProbe_ = 0;
    RoundTrip();
}

void XSession::KillWindowManager() {
    if (!UnderAWindowManager()) return;
    if (serverKind_ == Server::MutterXwayland)
        throw std::runtime_error("mutter on Wayland is the display; it cannot end before it");
    windowManager_->kill();
    windowManager_->waitForFinished(5000);
    Reaper::Instance().Sweep(*windowManager_);
    DropStatesProbe();
}

void XSession::ReplaceWindowManager() {
    if (!UnderAWindowManager()) throw std::runtime_error("no window manager to replace");
    if (serverKind_ == Server::MutterXwayland)
        throw std::runtime_error("mutter on Wayland is the display; it cannot be replaced");
    const xcb_window_t former = ScreenOwner();
    std::unique_ptr<QProcess> next = LaunchWindowManager(windowManagerName_, true);
    QElapsedTimer clock;
    clock.start();
    // Taken over: a new owner of WM_S0, and the old manager gone. (The check window is no sign
    // here: an outgoing mutter deletes the root's record of it as it ends, the new one's too.)
    for (xcb_window_t owner = ScreenOwner();
         !owner || owner == former || !windowManager_->waitForFinished(0); owner = ScreenOwner()) {
        if (next->waitForFinished(0) || clock.elapsed() > WaitBoundMs())
            throw std::runtime_error("the new window manager did not take over: " +
                                     WindowManagerLog().toStdString());
        QThread::msleep(20);
    }
    Reaper::Instance().Sweep(*windowManager_);
    windowManager_ = std::move(next);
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
    if (statesProbe_) { // the manager's own minimised window: below others, or not
        const bool below = HasNetWmState(statesProbe_, "_NET_WM_STATE_BELOW");
        SendClientMessage(statesProbe_, "_NET_WM_STATE",
                          {below ? 0u : 1u, AtomOf("_NET_WM_STATE_BELOW"), 0, 1, 0}, To::Root);
        return WaitUntil(
            [&] { return HasNetWmState(statesProbe_, "_NET_WM_STATE_BELOW") != below; },
            "the window manager to answer a request sent after the others");
    }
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
