#pragma once

// What the X benchmarks share: an X server and a window manager of their own, a connection of
// the benchmark's own that reads and drives the server as a user and a window manager would,
// the real program started in the benchmark's process, and a bare GL window beside it.
// Everything started here ends with the benchmark, and the files of what it starts lie in a
// temporary folder of its own, removed then.

#include "XTraffic.h"

#include <xcb/xcb.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xbench {

// The benchmark's temporary folder, made at the first call: the XDG folders of the benchmark
// and of what it starts point into it.
const std::string &TemporaryFolder();

// A child process in a process group of its own, killed with the benchmark's main thread.
class Child {
  public:
    Child() = default;
    // With displayFd its descriptor 3, with in and out its standard input and output.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &environment = {},
          int displayFd = -1, int in = -1, int out = -1);
    ~Child() { Stop(); }
    Child(Child &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child &operator=(Child &&other) noexcept;
    void Stop(); // SIGTERM, then SIGKILL after a second
    bool Running();

  private:
    pid_t pid_ = -1;
};

// Xvfb on a display number it picks itself, with these extra arguments.
class XServer {
  public:
    explicit XServer(const std::vector<std::string> &arguments);
    int Number() const { return number_; }
    std::string Display() const { return ":" + std::to_string(number_); }

  private:
    Child process_;
    int number_ = -1;
};

// The benchmark's own connection to a display, left out of the counts.
class Probe {
  public:
    explicit Probe(const std::string &display);
    ~Probe();
    xcb_connection_t *Connection() const { return c_; }
    xcb_window_t Root() const { return root_; }
    xcb_atom_t Atom(const char *name);
    void RoundTrip();
    std::vector<uint32_t> Property32(xcb_window_t w, const char *name);
    bool Viewable(xcb_window_t w);
    // Viewable, and not minimised: neither iconic nor hidden.
    bool Shown(xcb_window_t w);
    // The root's child that holds the window: its frame, or itself.
    xcb_window_t TopLevel(xcb_window_t w);
    // Whether the first window's top-level stands above the second's.
    bool Above(xcb_window_t upper, xcb_window_t lower);
    // A request to the window manager about the window, sent to the root.
    void ToManager(xcb_window_t w, const char *type, std::array<uint32_t, 5> data);
    void Iconify(xcb_window_t w) { ToManager(w, "WM_CHANGE_STATE", {3, 0, 0, 0, 0}); }
    void Activate(xcb_window_t w) { ToManager(w, "_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0}); }
    void Raise(xcb_window_t w);
    // A mapped window of this connection's own, at this place.
    xcb_window_t MakeWindow(int x, int y, int width, int height);
    void Move(xcb_window_t w, int x, int y);
    xcb_connection_t *c_;

  private:
    xcb_window_t root_;
};

// A window manager on the display, started and stopped at will.
class Manager {
  public:
    explicit Manager(Probe &probe) : probe_(probe) {}
    void Start(); // openbox; returns once it frames windows
    void Stop();  // returns once it has let go of the screen
    bool Runs() const { return running_; }

  private:
    Probe &probe_;
    Child process_;
    bool running_ = false;
};

// Runs the real program in this process (its own start function) and, once both of its windows
// are shown, runs the benchmarks from within its event loop; then closes the program the way a
// user does. Returns the program's exit code.
int RunProgram(Probe &probe, const std::function<void()> &benchmarks);

// The program's windows as the X server knows them.
xcb_window_t RenderWindow();
xcb_window_t Panel();

// Lets the program handle what the server has sent it, until the condition holds; false after
// the bound (ms).
bool HandleEventsUntil(const std::function<bool()> &condition, int ms = 5000);
// Lets the program handle events for this long.
void HandleEventsFor(int ms);

// What the process has spent so far: its CPU time (all its threads) and its minor page faults.
struct Effort {
    double cpuSeconds = 0;
    double minorFaults = 0;
};
Effort EffortNow();
Effort operator-(const Effort &a, const Effort &b);

// The bare loop: a window drawing the program's frames with its own GL context (the render
// window's surface format, size and GL set-up, and the same GL calls), in a process of its own
// (this executable again) so that the program's handling of the server's events stays out of
// its counts. It handles its window system's events whenever it is not asked for something.
class BareLoop {
  public:
    // Beside the program's render window, at this place on the screen.
    BareLoop(int x, int y);
    ~BareLoop();
    bool Ready() const { return window_ != 0; }
    xcb_window_t Window() const { return window_; }
    struct Result {
        xtraffic::Counts counts;
        double seconds = 0; // in the frames alone
        Effort effort;      // in the frames alone
    };
    // The animation back at phase 0.
    void Reset();
    // Draws frames back to back, handling events between them.
    Result Frames(int count);
    // Ticks: a frame where the toolkit has the window exposed.
    Result Ticks(int count);
    // Draws frames and handles events for so long.
    Result Run(double seconds);
    // What it has sent and waited for since the last mark.
    void Mark();
    Result SinceMark();

  private:
    Result Ask(const std::string &command);
    Child child_;
    int to_ = -1, from_ = -1;
    xcb_window_t window_ = 0;
};

// The bare loop's own side, when this executable is started as one (BareLoop); false when it is
// not. Returns its exit code in code.
bool RunAsBareLoop(int argc, char **argv, int &code);

} // namespace xbench
