/*
 * Sets up an X display for benchmarks and drives two processes on it: the program itself and a
 * bare loop that draws the same frame in a plain window. A private folder and environment come
 * first, then an Xvfb, an optional openbox, and a separate xcb connection that inspects and moves
 * windows. RunProgram runs the benchmarks inside the program's own event loop, once both its
 * windows show. BareLoop starts this executable again and talks to it over two pipes: one command
 * line out, one line of numbers back, in a format that Line writes and Ask reads.
 */
#include "XBench.h"

#include "Application.h"
#include "Frame.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Wave.h"
#include "XTraffic.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QSocketNotifier>
#include <QSurfaceFormat>
#include <QWindow>

#include <GL/gl.h>
#include <GL/glu.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace xbench {

namespace {

// Runs as an exit handler, so it takes the overload that reports errors instead of throwing: an
// exception leaving an exit handler would terminate the process.
void RemoveTemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(TemporaryFolder(), ignored);
}

} // namespace

// The first call makes the folder and redirects this process's environment into it; later calls
// only return the path. It has to come before Qt or a child process reads these variables.
const std::string &TemporaryFolder() {
    // Never destroyed: the removal at exit still reads it.
    static const std::string &folder = *new std::string([] {
        const char *given = std::getenv("TMPDIR");
        // With TMPDIR unset or empty the pattern is "/tmp/wavecloud-bench-XXXXXX". mkdtemp writes
        // the chosen letters over the X's in place, so from then on the string is the real path.
        std::string pattern =
            std::string(given && *given ? given : "/tmp") + "/wavecloud-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        for (const char *name : {"config", "cache", "data", "state", "runtime"})
            std::filesystem::create_directory(pattern + "/" + name);
        // The runtime folder must belong to its user alone (mode 0700); Qt warns about one that
        // others can enter.
        std::filesystem::permissions(pattern + "/runtime", std::filesystem::perms::owner_all);
        setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (pattern + "/cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (pattern + "/state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (pattern + "/runtime").c_str(), 1);
        // Temporary files made from here on, by children too, land in the folder and go with it.
        setenv("TMPDIR", pattern.c_str(), 1);
        // No session bus: nothing to start, nothing left behind.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // The surrounding desktop must not show through: Qt could choose its Wayland display, and
        // its X authority file has nothing to do with the Xvfb started here.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XAUTHORITY");
        std::atexit(RemoveTemporaryFolder);
        return pattern;
    }());
    return folder;
}

// Starts argv[0], looked up in PATH, in a process group of its own. Entries of environment replace
// inherited ones of the same name. displayFd becomes descriptor 3; a negative in or out means
// /dev/null, and standard error is silenced only when out is negative too. A program that cannot
// be executed throws nothing here: the child exits with 127.
Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
             int displayFd, int in, int out) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        // Names are compared up to the "=": a given "DISPLAY=:7" drops an inherited "DISPLAY=:0",
        // so the child never sees both.
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &given : environment)
            replaced |= given.substr(0, given.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char *> args, envp;
    // These pointers reach into the strings of argv and env, so neither may change between here
    // and the exec.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    // Other threads do not exist in the child: allocating memory there could wait for ever on a
    // lock that one of them held at the fork.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("no fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl took effect sends no signal any more; the child then
        // already has another parent, and leaves by itself.
        if (getppid() != parent) _exit(127);
        // dup2 clears close-on-exec on the copy, so pipe ends made with O_CLOEXEC survive the exec
        // as 0, 1 or 3.
        if (displayFd >= 0) dup2(displayFd, 3);
        const int null = open("/dev/null", O_RDWR);
        dup2(in >= 0 ? in : null, 0);
        dup2(out >= 0 ? out : null, 1);
        if (out < 0) dup2(null, 2);
        // Keeps the parent's other pipes and connections out of the child: a stray copy of a write
        // end would keep its reader from ever seeing the end of the pipe.
        close_range(4, ~0u, 0);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first, and Stop can signal
    // it at once. After the exec this call fails, but by then the child has made its own.
    setpgid(pid_, pid_);
}

// Ends the process held so far, then takes over the other one. The right side is built first, so
// the new process already runs while the old one is stopped. The source is left with -1, on which
// Stop does nothing.
Child &Child::operator=(Child &&other) noexcept {
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
    return *this;
}

// waitpid gives 0 only while the child runs. The first call after its end collects it; later ones
// fail with -1, which also reads as not running.
bool Child::Running() {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Asks the whole group to end and checks 100 times, 10 ms apart, so about a second; then it kills
// the group. The last waitpid blocks until the child is collected, so no zombie stays. A second
// call returns at once.
void Child::Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) != 0) {
            kill(-pid_, SIGKILL); // whatever it started
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// With -displayfd the server picks a free display number itself and writes it to descriptor 3 once
// it takes connections, so reading the number is also the wait for the server.
XServer::XServer(const std::vector<std::string> &arguments) {
    TemporaryFolder();
    // A display number whose port another server holds fails at once: another number then.
    for (int attempt = 0; attempt < 5 && number_ < 0; ++attempt) {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("no pipe");
        std::vector<std::string> argv = {"Xvfb", "-displayfd", "3"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_ = Child(argv, {}, ends[1]);
        // With the parent's write end closed, a server that exits without a word ends the read
        // below at once, instead of after the 20 seconds.
        close(ends[1]);
        std::string said;
        pollfd p{ends[0], POLLIN, 0};
        char buffer[32];
        while (said.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
            const ssize_t n = read(ends[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, size_t(n));
        }
        close(ends[0]);
        // "7\n" gives 7, as stoi stops at the newline. Nothing said leaves the number negative,
        // and the loop tries again.
        if (!said.empty()) number_ = std::stoi(said);
    }
    if (number_ < 0) throw std::runtime_error("Xvfb did not start");
}

Probe::Probe(const std::string &display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails; only this call tells.
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no connection to " + display);
    xtraffic::LeaveOut(c_);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

Probe::~Probe() {
    xcb_disconnect(c_);
}

// Creates the atom if the server does not know it yet, so NONE comes back only when the request
// fails. Each call waits for a reply.
xcb_atom_t Probe::Atom(const char *name) {
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, false, strlen(name), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return atom;
}

// The server handles one connection's requests in order, so once this reply is here, everything
// sent before it on this connection has been carried out. The reply itself does not matter.
void Probe::RoundTrip() {
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// Reads at most 64 values. The length comes in bytes: 8 bytes are two values. A missing property,
// another format or a vanished window gives an empty list.
std::vector<uint32_t> Probe::Property32(xcb_window_t w, const char *name) {
    std::vector<uint32_t> values;
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c_, xcb_get_property(c_, false, w, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
    if (r && r->format == 32) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(r));
        values.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return values;
}

// Viewable means that the window and all its ancestors are mapped, so a mapped window inside an
// unmapped frame does not count.
bool Probe::Viewable(xcb_window_t w) {
    xcb_get_window_attributes_reply_t *r =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    const bool viewable = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    free(r);
    return viewable;
}

// Being mapped is not enough, as a manager may mark a minimised window instead of unmapping it: 3
// in WM_STATE is the iconic state. Without a manager neither property is there, and the map state
// decides.
bool Probe::Shown(xcb_window_t w) {
    if (!Viewable(w)) return false;
    const std::vector<uint32_t> wm = Property32(w, "WM_STATE");
    if (!wm.empty() && wm[0] == 3) return false;
    const std::vector<uint32_t> net = Property32(w, "_NET_WM_STATE");
    const xcb_atom_t hidden = Atom("_NET_WM_STATE_HIDDEN");
    for (const uint32_t a : net)
        if (a == hidden) return false;
    return true;
}

// Climbs to the ancestor directly below the root: the manager's frame where there is one,
// otherwise the window itself. Gives NONE if a window vanishes on the way.
xcb_window_t Probe::TopLevel(xcb_window_t w) {
    for (;;) {
        xcb_query_tree_reply_t *t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        if (!t) return XCB_WINDOW_NONE;
        const xcb_window_t parent = t->parent;
        free(t);
        if (parent == root_ || parent == XCB_WINDOW_NONE) return w;
        w = parent;
    }
}

// Only siblings have a stacking order, so the two top-level windows are compared among the root's
// children. Places 4 and 2 give true; a lower window that is not found stays at -1 and gives
// false.
bool Probe::Above(xcb_window_t upper, xcb_window_t lower) {
    const xcb_window_t a = TopLevel(upper), b = TopLevel(lower);
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!t) return false;
    const xcb_window_t *children = xcb_query_tree_children(t);
    const int n = xcb_query_tree_children_length(t);
    int ia = -1, ib = -1;
    for (int i = 0; i < n; ++i) {
        if (children[i] == a) ia = i;
        if (children[i] == b) ib = i;
    }
    free(t);
    return ia > ib && ib >= 0; // bottom first
}

// Window managers take such requests as client messages sent to the root with these two masks,
// while the event's window field names the window meant.
void Probe::ToManager(xcb_window_t w, const char *type, std::array<uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = Atom(type);
    for (int i = 0; i < 5; ++i) event.data.data32[i] = data[size_t(i)];
    xcb_send_event(c_, false, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(c_);
}

// Restacks the top-level window: inside its frame, w would only move among the frame's own
// children.
void Probe::Raise(xcb_window_t w) {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, TopLevel(w), XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c_);
}

// The id is made on this side, so the window is returned without waiting for the server. The
// caller destroys it.
xcb_window_t Probe::MakeWindow(int x, int y, int width, int height) {
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t white = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->white_pixel;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, int16_t(x), int16_t(y), uint16_t(width),
                      uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL, &white);
    // Where the program does not cover it, and where a manager keeps it (user-given position).
    uint32_t hints[18] = {1 | 2, uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
}

// A negative position survives the casts: -10 becomes 0xFFFFFFF6, whose low 16 bits the server
// reads as -10 again.
void Probe::Move(xcb_window_t w, int x, int y) {
    const uint32_t values[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(c_);
}

namespace {

// Waits without handling Qt events, so it also works where no application object exists. The
// condition is tested at least once.
bool PollUntil(const std::function<bool()> &condition, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms) return false;
        usleep(2000);
    }
    return true;
}

} // namespace

// openbox is given no display, so DISPLAY must already name the probe's server. Owning the
// selection WM_S0 is how a manager claims screen 0. running_ is set only at the very end, so a
// start that threw can be tried again.
void Manager::Start() {
    if (running_) return;
    process_ = Child({"openbox", "--sm-disable"});
    const xcb_atom_t s0 = probe_.Atom("WM_S0");
    const auto owner = [&] {
        xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
            probe_.Connection(), xcb_get_selection_owner(probe_.Connection(), s0), nullptr);
        const xcb_window_t o = r ? r->owner : xcb_window_t(XCB_WINDOW_NONE);
        free(r);
        return o;
    };
    if (!PollUntil([&] { return owner() != XCB_WINDOW_NONE; }, 20000))
        throw std::runtime_error("openbox did not take the screen");
    // openbox announces itself before it frames windows: a window of the probe's own, mapped
    // again and again, until the manager has it.
    const xcb_window_t w = probe_.MakeWindow(-10, -10, 1, 1);
    const bool framed = PollUntil(
        [&] {
            if (!probe_.Property32(w, "WM_STATE").empty()) return true;
            xcb_map_window(probe_.Connection(), w);
            xcb_flush(probe_.Connection());
            return false;
        },
        20000);
    // Destroyed before the check below, so the helper window is gone on failure too.
    xcb_destroy_window(probe_.Connection(), w);
    probe_.RoundTrip();
    if (!framed) throw std::runtime_error("openbox frames nothing");
    running_ = true;
}

void Manager::Stop() {
    if (!running_) return;
    process_.Stop();
    running_ = false;
    probe_.RoundTrip();
}

namespace {

// What RunProgram was given, valid only while it runs. They are globals because a Qt pre-routine
// is a plain function without arguments.
Probe *programProbe = nullptr;
const std::function<void()> *programBenchmarks = nullptr;

// Runs while the application object is being constructed, before the windows exist. The queued
// call waits until events are handled, and then waits there for both windows.
void StartBenchmarksInLoop() {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            const bool shown = HandleEventsUntil(
                [] {
                    return MainForm && Form2 && programProbe->Shown(RenderWindow()) &&
                           programProbe->Shown(Panel());
                },
                20000);
            if (shown)
                (*programBenchmarks)();
            else
                fprintf(stderr, "the program's windows did not show\n");
            // After a timeout the form may never have been made.
            if (MainForm) MainForm->close();
        },
        Qt::QueuedConnection);
}

} // namespace

// The pre-routine must be registered before the application object is made. Both references stay
// valid because the call returns only when the program has ended.
int RunProgram(Probe &probe, const std::function<void()> &benchmarks) {
    programProbe = &probe;
    programBenchmarks = &benchmarks;
    qAddPreRoutine(StartBenchmarksInLoop);
    static char name[] = "wavecloud";
    char *argv[] = {name, nullptr};
    return RunWavecloud(1, argv);
}

xcb_window_t RenderWindow() {
    return xcb_window_t(MainForm->winId());
}

xcb_window_t Panel() {
    return xcb_window_t(Form2->windowHandle()->winId());
}

// Handles events before testing, so a condition that an event makes true is seen in the same pass.
// Called from inside an event handler, it nests.
bool HandleEventsUntil(const std::function<bool()> &condition, int ms) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (condition()) return true;
        if (clock.elapsed() > ms) return false;
        usleep(500);
    }
}

void HandleEventsFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        usleep(500);
    }
}

namespace {

// The render window's pixel format (Unit1.cpp): double-buffered RGBA with a depth buffer.
QSurfaceFormat PixelFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setDepthBufferSize(24);
    return format;
}

class BareWindow : public QWindow {
  public:
    // The window's own area and the GL viewport, as the render window's.
    BareWindow(QPoint at, QSize area, QSize viewport) {
        setSurfaceType(QSurface::OpenGLSurface);
        setFormat(PixelFormat());
        setTitle(QStringLiteral("bare"));
        setPosition(at);
        resize(area);
        create();
        auto context = std::make_unique<QOpenGLContext>();
        // Once the window is created, format() is the one actually obtained, which the context has
        // to match.
        context->setFormat(format());
        // On failure context_ stays null, and Ready tells the caller.
        if (!context->create() || !context->makeCurrent(this)) return;
        context_ = std::move(context);
        // The render window's own set-up of its context, kept current from then on.
        glViewport(0, 0, viewport.width(), viewport.height());
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // The cast keeps the aspect ratio from being an integer division: 640 by 480 gives 1.333,
        // not 1.
        gluPerspective(35.0, static_cast<double>(viewport.width()) / viewport.height(), 1.0, 100.0);
    }
    bool Ready() const { return context_ != nullptr; }
    void Frame() {
        DrawFrame();
        context_->swapBuffers(this);
        // Waits until the drawing is done, so its time falls into this frame's measurement and not
        // into a later one.
        glFinish();
    }

  private:
    std::unique_ptr<QOpenGLContext> context_;
};

// The order of the seven numbers must match the sscanf in BareLoop::Ask. An empty result reads "0
// 0 0 0 0.000000000 0.000000000 0".
std::string Line(const BareLoop::Result &r) {
    char line[200];
    std::snprintf(line, sizeof line, "%llu %llu %llu %llu %.9f %.9f %.0f\n",
                  (unsigned long long)r.counts.requests, (unsigned long long)r.counts.replies,
                  (unsigned long long)r.counts.roundTrips, (unsigned long long)r.counts.swaps,
                  r.seconds, r.effort.cpuSeconds, r.effort.minorFaults);
    return line;
}

} // namespace

// User and system time of all the process's threads since its start, so only the difference of two
// readings measures a piece of work. 2 s and 500000 µs give 2.5.
Effort EffortNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_minflt)};
}

Effort operator-(const Effort &a, const Effort &b) {
    return {a.cpuSeconds - b.cpuSeconds, a.minorFaults - b.minorFaults};
}

// Needs MainForm to exist, as the child takes over its size in device pixels: 800 by 600 at a
// ratio of 2 is passed as 1600 by 1200.
BareLoop::BareLoop(int x, int y) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    const QSize area = MainForm->size() * MainForm->devicePixelRatio();
    child_ = Child({"/proc/self/exe", "--bare-loop", std::to_string(x), std::to_string(y),
                    std::to_string(area.width()), std::to_string(area.height()),
                    std::to_string(MainForm->Width()), std::to_string(MainForm->Height())},
                   {}, -1, down[0], up[1]);
    // With the child's ends closed here, a child that dies ends the read in Ask at once, instead
    // of after its timeout.
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
    // The window id travels in the first count. The answer comes only after the child's window is
    // exposed; a child that fails to show one says 0.
    window_ = xcb_window_t(Ask("id").counts.requests);
}

BareLoop::~BareLoop() {
    if (to_ >= 0) (void)!write(to_, "quit\n", 5);
    close(to_);
    close(from_);
    child_.Stop();
}

// Reads byte by byte up to the newline. Whatever is missing from the answer stays 0. The wait is
// at most 60 seconds for each byte, so a command, Run above all, has to finish within that.
BareLoop::Result BareLoop::Ask(const std::string &command) {
    const std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return {};
    std::string answer;
    char c;
    pollfd p{from_, POLLIN, 0};
    while (poll(&p, 1, 60000) > 0 && read(from_, &c, 1) == 1 && c != '\n') answer += c;
    Result r;
    unsigned long long v[4] = {};
    std::sscanf(answer.c_str(), "%llu %llu %llu %llu %lf %lf %lf", &v[0], &v[1], &v[2], &v[3],
                &r.seconds, &r.effort.cpuSeconds, &r.effort.minorFaults);
    r.counts = {v[0], v[1], v[2], v[3]};
    return r;
}

// Waits for the empty answer, so the child has reset its animation when this returns; Mark waits
// in the same way.
void BareLoop::Reset() {
    Ask("reset");
}
BareLoop::Result BareLoop::Frames(int count) {
    return Ask("frames " + std::to_string(count));
}
// Unlike Frames, draws only while the window is exposed, so on a covered or hidden one it can
// measure ticks that draw nothing.
BareLoop::Result BareLoop::Ticks(int count) {
    return Ask("ticks " + std::to_string(count));
}
BareLoop::Result BareLoop::Run(double seconds) {
    return Ask("run " + std::to_string(seconds));
}
void BareLoop::Mark() {
    Ask("mark");
}
// Covers all the child's traffic since Mark, also between commands. Only the counts are filled;
// time and effort stay 0.
BareLoop::Result BareLoop::SinceMark() {
    return Ask("since");
}

// False means that the arguments are not meant for it, and code is untouched. True means that the
// process has done its work and should end with code, which stays 1 unless the command loop runs.
bool RunAsBareLoop(int argc, char **argv, int &code) {
    if (argc != 8 || std::strcmp(argv[1], "--bare-loop") != 0) return false;
    code = 1;
    const QPoint at(std::atoi(argv[2]), std::atoi(argv[3]));
    const QSize area(std::atoi(argv[4]), std::atoi(argv[5]));
    const QSize viewport(std::atoi(argv[6]), std::atoi(argv[7]));
    static char name[] = "bare";
    int qtArgc = 1;
    char *qtArgv[] = {name, nullptr};
    QGuiApplication application(qtArgc, qtArgv);
    double phase = 0, steps = 0;
    // Points at this function's locals, which "reset" sets back to 0 so that a measurement can
    // start from the same state.
    Animation = {&phase, &steps};
    BareWindow window(at, area, viewport);
    window.show();
    if (!window.Ready() || !HandleEventsUntil([&] { return window.isExposed(); }, 20000)) {
        std::printf("0\n");
        return true;
    }
    // Lets the events that follow the first exposure pass before the first mark is taken.
    HandleEventsFor(200);
    xtraffic::Counts mark = xtraffic::Now();
    const auto answer = [](const BareLoop::Result &r) {
        const std::string line = Line(r);
        (void)!write(STDOUT_FILENO, line.data(), line.size());
    };
    // With forSeconds above 0 it runs until that time is over, ignores count and measures event
    // handling along with the frames. Otherwise it makes count passes and handles events after
    // each measurement, so their cost stays out of the result.
    const auto frames = [&](int count, bool onlyExposed, double forSeconds) {
        BareLoop::Result r;
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(forSeconds);
        for (int i = 0; forSeconds > 0 ? std::chrono::steady_clock::now() < end : i < count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const xtraffic::Counts before = xtraffic::Now();
            const Effort spent = EffortNow();
            if (!onlyExposed || window.isExposed()) window.Frame();
            if (forSeconds > 0) QCoreApplication::processEvents(QEventLoop::AllEvents);
            r.counts += xtraffic::Now() - before;
            const Effort now = EffortNow() - spent;
            r.effort.cpuSeconds += now.cpuSeconds;
            r.effort.minorFaults += now.minorFaults;
            r.seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (forSeconds <= 0) QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        return r;
    };
    // Commands arrive through the event loop, so the window's events are handled between them.
    // BareLoop sends the next command only after an answer, so normally none arrives while frames
    // handles events.
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        // The end of the pipe means that the other side has closed it or is gone; the loop then
        // ends as on "quit".
        if (n <= 0) return QCoreApplication::exit(0);
        pending.append(buffer, size_t(n));
        // One read may bring half a command or several: after "res" and then "et\nid\n", both
        // "reset" and "id" are answered, in order.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // "frames 100" gives the word "frames" and the value 100; a word alone has the value
            // 0.
            const std::string word = line.substr(0, line.find(' '));
            const double value = line.find(' ') == std::string::npos
                                     ? 0
                                     : std::atof(line.c_str() + line.find(' ') + 1);
            if (word == "quit") return QCoreApplication::exit(0);
            if (word == "id") {
                BareLoop::Result r;
                r.counts.requests = window.winId();
                answer(r);
            } else if (word == "frames") {
                answer(frames(int(value), false, 0));
            } else if (word == "ticks") {
                answer(frames(int(value), true, 0));
            } else if (word == "run") {
                answer(frames(0, false, value));
            } else if (word == "reset") {
                phase = steps = 0;
                answer({});
            } else if (word == "mark") {
                mark = xtraffic::Now();
                answer({});
            } else if (word == "since") {
                answer({xtraffic::Now() - mark, 0, {}});
            }
        }
    });
    code = application.exec();
    return true;
}

} // namespace xbench
