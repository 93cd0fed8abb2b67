#pragma once

// A private virtual X display with the real wavecloud program on it, driven from outside the
// way a window manager and a user would drive it.

#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <xcb/xcb.h>

#include <optional>
#include <vector>

class XSession {
  public:
    // Starts Xvfb with the given extra arguments ("-extension", "GLX" for a server without GL).
    explicit XSession(const QStringList &serverArgs = {});
    ~XSession();

    QString display() const { return display_; }
    xcb_connection_t *connection() const { return connection_; }

    // Starts a window manager on this display ("openbox" or "icewm") and waits until it has
    // taken over; one started before is ended first.
    void StartWindowManager(const QString &name = QStringLiteral("openbox"));
    // Ends the window manager started here, if any, and waits until it has let go.
    void StopWindowManager();
    // Starts the program on this display, with extra environment variables ("NAME=value")
    // and command-line arguments.
    void StartProgram(const QStringList &environment = {}, const QStringList &arguments = {});
    QProcess &program() { return program_; }
    // Waits for the program to end; its exit code, or nothing if it is still running.
    std::optional<int> WaitForExit(int ms);

    // The top-level window with this caption, once it is mapped, or 0 after the timeout.
    xcb_window_t WaitForWindow(const char *caption, int ms = 10000);
    // The mapped top-level windows in stacking order, bottom first.
    std::vector<xcb_window_t> MappedWindows();
    QString Caption(xcb_window_t window);
    xcb_atom_t AtomOf(const char *name);
    // A property of 32-bit values, empty when the window has none.
    std::vector<uint32_t> Property32(xcb_window_t window, const char *name);
    // Position relative to the parent (the root, without a window manager), and size, of the
    // window's own area.
    QRect GeometryOf(xcb_window_t window);
    // Where the window's own area stands on the screen, whoever its parent is.
    QPoint ScreenPosition(xcb_window_t window);
    bool IsViewable(xcb_window_t window);
    // Runs xdotool with these arguments on this display.
    void Xdotool(const QStringList &args);
    // What the window shows now, as 0xRRGGBB pixels, row by row.
    std::vector<uint32_t> Grab(xcb_window_t window);
    // The window system's close command, as a window manager sends it.
    void Close(xcb_window_t window);
    // Real input through the X server's test extension: a left click at a screen position,
    // a key press of a named key (X keysym name) to whatever is under the pointer.
    void Click(int x, int y);
    void Key(const char *keysym);

  private:
    QProcess server_;
    QProcess windowManager_;
    QProcess program_;
    QString display_;
    xcb_connection_t *connection_ = nullptr;
};
