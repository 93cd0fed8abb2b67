#pragma once

// A private virtual X display, with a window manager when asked and the real wavecloud program
// on it when asked, driven from outside the way a window manager and a user would drive it.
// Everything here reads the X server's current state through a connection of the session's
// own; nothing remembers what an event said. Every process a session starts ends with the
// test process, however that ends, and every file of the test process and of what it starts
// lies in its own temporary folder (TMPDIR), removed then.

#include <gtest/gtest.h>

#include <QMargins>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// How long a wait may take before it counts as failed: generous for a busy two-core machine,
// and longer for a sanitizer build, which runs several times slower.
int WaitBoundMs();

// Polls the condition, without handling any event of this process, until it holds or the
// bound is reached. The result names what was waited for when it ran out.
::testing::AssertionResult WaitUntil(const std::function<bool()> &condition, const char *what,
                                     int ms = WaitBoundMs());

// The window managers a session can run (XSession::WindowManagers) as a test's parameters,
// with "none", a bare display, first where asked for; and each one as part of a test's name
// ("kwin-x11" as kwin_x11).
std::vector<const char *> WindowManagerParams(bool withNone = false);
std::string WindowManagerTestName(const ::testing::TestParamInfo<const char *> &info);

// A process of the test's own outside any session (the program without a display, say),
// started as a session's are: it ends with this object, and with the test process however that
// ends.
class TestProcess : public QProcess {
  public:
    ~TestProcess() override;
    void start(const QString &program, const QStringList &arguments);
};

class XSession {
  public:
    // Where the display comes from: Xvfb, or the Xwayland of mutter run as a headless Wayland
    // compositor, which is then the session's window manager for all its life (the one that
    // StartWindowManager calls "mutter-wayland").
    enum class Server { Xvfb, MutterXwayland };
    // The server that sessions under this window manager need.
    static Server ServerFor(const QString &windowManager);
    // Starts Xvfb with the given extra arguments ("-extension", "GLX" for a server without GL;
    // "-screen", "0", "1280x1024x16" for a screen of another depth than 24: the last counts).
    explicit XSession(const QStringList &serverArgs = {}) : XSession(Server::Xvfb, serverArgs) {}
    explicit XSession(Server server, const QStringList &serverArgs = {});
    ~XSession();
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    QString display() const { return display_; }
    // What the session's Xvfb has written on standard error so far (its audit trail, when it
    // was started with -audit).
    QString ServerLog();
    // The Wayland display of mutter run as the session's compositor, as the path of its socket
    // (the way a desktop hands it to its programs in WAYLAND_DISPLAY); empty on Xvfb.
    QString WaylandDisplay() const;
    xcb_connection_t *connection() const { return connection_; }
    xcb_window_t Root() const;
    // A round trip: the server has carried out every request sent here before.
    void RoundTrip();

    // The window managers a session can run: "openbox", "icewm", "xfwm4" without its
    // compositor, "mutter-x11", "mutter-wayland" on its own Xwayland, "metacity" without its
    // compositor, "kwin-x11" without its compositor, and "fluxbox".
    static const QStringList &WindowManagers();
    // Starts one of them on this display and waits until it has taken over (owns WM_S0, where
    // it claims it, and names a live check window); one started before is ended first. Each
    // with a session bus and a runtime folder of the session's own.
    void StartWindowManager(const QString &name = QStringLiteral("openbox"));
    // Ends the window manager started here, if any, and waits until it has let go. (mutter on
    // Wayland cannot end: its Xwayland is the display.)
    void StopWindowManager();
    // The owner of the screen's WM_S0 selection, the running manager's; 0 for none.
    xcb_window_t ScreenOwner();
    // The check window that _NET_SUPPORTING_WM_CHECK on the root names, if it is live and
    // names itself (what a killed manager leaves names a window that is gone); 0 otherwise.
    xcb_window_t SupportingWmCheck();
    // What the window manager has written to its standard output and error so far.
    QString WindowManagerLog() const;
    // Prints that log to standard error, if a manager was started here. A failed test prints
    // it by itself, as its session ends or, for a session that outlives it, as the test ends.
    void PrintWindowManagerLog() const;
    bool UnderAWindowManager() const {
        return windowManager_ && windowManager_->state() != QProcess::NotRunning;
    }
    // Kills the window manager (SIGKILL) and returns once it has ended: what it leaves on the
    // server stays, as after a crash.
    void KillWindowManager();
    // Starts another manager of the running one's kind, which takes the screen over from it
    // (fluxbox cannot), and returns once the new one has taken over and the old one has ended.
    void ReplaceWindowManager();
    // Returns once the window manager has handled every request sent to it before (a
    // frame-extents request of the session's own comes back answered, or a state change of a
    // window of its own where the manager answers no such request), or fails after the bound.
    ::testing::AssertionResult WaitForWindowManager();

    // The real program. Its path, and how long it may take to end after a close.
    static QString ProgramPath();
    static int ExitBoundMs();
    // Starts the program on this display, with extra environment variables ("NAME=value")
    // and command-line arguments.
    void StartProgram(const QStringList &environment = {}, const QStringList &arguments = {});
    // The same in exactly this environment, but for DISPLAY, which names this display.
    void StartProgram(QProcessEnvironment environment, const QStringList &arguments = {});
    // The program's two windows once both are mapped (and, under a window manager, managed)
    // and the render window shows its first frame: the program runs its event loop. Zero for
    // a window that did not come; the assertion that follows names what is missing.
    struct Windows {
        xcb_window_t main = 0, panel = 0;
    };
    Windows StartProgramAndWaitForWindows(const QStringList &environment = {},
                                          const QStringList &arguments = {});
    Windows StartProgramAndWaitForWindows(const QProcessEnvironment &environment);
    // The desktop's Xft.dpi, as xrdb leaves it in the root's resources for programs to read
    // at their start.
    void SetXftDpi(int dpi);
    QProcess &program() { return program_; }
    // From the program's next start on, its standard error is kept for ProgramErrors() instead
    // of going to the test's own: for a test of what the program writes there.
    void KeepProgramErrors() { keepErrors_ = true; }
    // What the program has written to its standard error since its last start, where kept.
    QString ProgramErrors() const;
    // Waits for the program to end; its exit code (-1 for a crash), or nothing if it is
    // still running.
    std::optional<int> WaitForExit(int ms = ExitBoundMs());

    // The viewable window with this caption, once there is one, or 0 after the bound.
    xcb_window_t WaitForWindow(const char *caption, int ms = WaitBoundMs());
    // The mapped top-level windows in stacking order, bottom first.
    std::vector<xcb_window_t> MappedWindows();
    QString Caption(xcb_window_t window);
    xcb_atom_t AtomOf(const char *name);
    // A property of 32-bit values, empty when the window has none.
    std::vector<uint32_t> Property32(xcb_window_t window, const char *name);
    // Whether the window's _NET_WM_STATE holds the named state.
    bool HasNetWmState(xcb_window_t window, const char *state);
    // ICCCM WM_STATE: 1 normal, 3 iconic; nothing when the window has none.
    std::optional<uint32_t> WmState(xcb_window_t window);
    // Position relative to the parent (the root, without a window manager), and size, of the
    // window's own area.
    QRect GeometryOf(xcb_window_t window);
    // Where the window's own area stands on the screen, whoever its parent is.
    QPoint ScreenPosition(xcb_window_t window);
    // The frame around the window as the manager publishes it (left, top, right, bottom), and
    // the window's place and size with it.
    QMargins FrameExtents(xcb_window_t window);
    QRect OuterGeometry(xcb_window_t window);
    bool IsViewable(xcb_window_t window);
    // Shown: viewable and not minimised, neither iconic nor hidden (mutter keeps a minimised
    // window mapped, iconic and hidden).
    bool IsShown(xcb_window_t window);
    // What the window shows now, as 0xRRGGBB pixels, row by row, at any depth of colour
    // channels (15, 16, 24, 30); nothing for a window of colour cells (PseudoColor).
    std::vector<uint32_t> Grab(xcb_window_t window);
    // Whether the window shows a frame of the program: its clear colour is there.
    bool ShowsAFrame(xcb_window_t window);
    // Whether the window shows more than one colour: a widget window has been painted.
    bool IsPainted(xcb_window_t window);
    // Waits until what the window shows has changed so many times (new frames of the render
    // window), or fails after the bound.
    ::testing::AssertionResult WaitForChanges(xcb_window_t window, int changes);

    // A client message about a window, sent to the window itself or, as requests to the
    // window manager go, to the root.
    enum class To { Window, Root };
    void SendClientMessage(xcb_window_t window, const char *type, std::array<uint32_t, 5> data,
                           To to);
    // The window system's close command, as a window manager sends it.
    void Close(xcb_window_t window);
    // Runs xdotool with these arguments on this display, and returns once the server has
    // carried out everything it asked for.
    void Xdotool(const QStringList &args);
    // Real input through the X server's test extension: a left click at a screen position,
    // a key press of a named key (X keysym name) to whatever has the focus.
    void Click(int x, int y);
    void Key(const char *keysym);

  private:
    Windows WaitForWindows();

    // The environment of a desktop process: this display, and a session bus and runtime folder
    // of the session's own, started at the first call.
    QProcessEnvironment DesktopEnvironment();
    // The same without the bus: this display and the session's runtime folder.
    QProcessEnvironment SessionEnvironment() const;

    Server serverKind_ = Server::Xvfb;
    std::unique_ptr<QTemporaryDir> runtime_;
    QProcess bus_;
    QString busAddress_;
    QProcess server_;
    QString serverLog_; // its standard error, as read so far
    struct ManagerCommand;
    ManagerCommand CommandFor(const QString &name, bool replacing);
    std::unique_ptr<QProcess> LaunchWindowManager(const QString &name, bool replacing);
    // Whether a manager of this kind has taken over, from a former owner of WM_S0 if not 0.
    bool TakenOver(const QString &name, xcb_window_t formerOwner);

    std::unique_ptr<QProcess> windowManager_ = std::make_unique<QProcess>();
    QString windowManagerName_;
    QProcess program_;
    bool keepErrors_ = false;
    // Its files take the program's standard error, where kept, and the recorder's output.
    std::unique_ptr<QTemporaryDir> files_;
    QString FilePath(const char *name);
    // Where WAVECLOUD_TEST_RECORD_STATES names the recorder (tests/record_states), it watches
    // the program's windows from each start on, and a failure prints what it recorded.
    QProcess recorder_;
    QString Recorded() const;
    QString display_;
    xcb_connection_t *connection_ = nullptr;
    xcb_window_t probe_ = 0; // unmapped; the manager answers its frame-extents requests
    // Where the manager answers none (kwin, fluxbox): a minimised window of the session's own,
    // whose state it changes on request instead.
    bool answersFrameExtents_ = true;
    xcb_window_t statesProbe_ = 0;
    void DropStatesProbe();
};
