#pragma once

// The window system beneath the two windows, in their own words. One of two answers it, chosen
// once, when first asked after the application object exists: on X11 the X server (X11.cpp),
// where every request to the server is made and the windows' states are kept from the server's
// own events; on any other platform Qt (QtWindows.cpp), where the placing and hints do nothing
// and the states are Qt's.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <string>

class QWindow;

// ---- Before the application object: whether the X display can be used ----------------------

// Whether an X display offers colours the windows can be drawn in: a TrueColor or DirectColor
// visual of this depth or more on its screen. The toolkit draws in no other; on a screen of
// colour cells alone (PseudoColor) or of fewer bits its windows stay blank. Where it does not,
// its screen's default visual, as "PseudoColor of depth 8".
constexpr int kLeastColourDepth = 15;
struct X11Colours {
    bool offered = true;
    std::string defaultVisual;
};

// Whether the X display that DISPLAY names answers, before the toolkit connects to it. When the
// server refuses the connection (no authorisation, say), its reason goes to refusal, if given,
// instead of standard error, where libxcb would write it itself. When it answers, the colours
// its screen offers go to colours, if given: asked on the same connection, since a server may
// drop a connection made at once after another has closed.
// The connection that answered stays open until X11ProbeDone: an X server left with no client
// resets, and drops a connection made during the reset, the toolkit's own made right after.
bool X11DisplayAnswers(std::string *refusal = nullptr, X11Colours *colours = nullptr);

// Closes the connection X11DisplayAnswers kept, once the toolkit has its own.
void X11ProbeDone();

// ---- The windows' states --------------------------------------------------------------------

// A top-level window's state as the window system last told of it. Minimised counts only as
// recorded by the window manager that runs now: the window stands in a frame of that manager's.
// A record left by a manager that has ended, or by one that is being replaced, counts for
// nothing, also while a new manager has not yet taken the window over.
struct WindowState {
    bool viewable = false; // mapped, and so are all its ancestors
    bool iconic = false;   // the manager's record (WM_STATE) says iconic
    bool hidden = false;   // the manager calls it hidden (_NET_WM_STATE_HIDDEN)
    bool Minimised() const { return iconic || hidden; }
    bool Shown() const { return viewable && !Minimised(); }
    bool operator==(const WindowState &) const = default;
};

// The render window, the panel and the window manager as last told of.
struct DesktopState {
    bool managerRuns = false; // off X11 the platform stands for one
    WindowState main, panel;
    bool panelAbove = true; // in the stacking order (either not shown: yes)
    bool operator==(const DesktopState &) const = default;
};

// What changed, and of which window.
enum class Change {
    WmState,   // its WM_STATE, where the manager records it iconic or not
    Record,    // its other states as the manager or Qt records them (_NET_WM_STATE)
    MapState,  // mapped, unmapped or moved to another parent
    Activated, // the render window asked to become the active one (a taskbar, a user's click)
    Manager,   // a window manager arrived or ended
    Stacking,  // a window was restacked
};
enum class Whose { RenderWindow, Panel, Neither };

// Follows a window's own native window as the window system reports it: the size of its own
// area, the frame around it, whether it is shown, the window system's requests for a paint, and
// the window system's answer after each map. On X11 from the server's notifications
// (ConfigureNotify, _NET_FRAME_EXTENTS, Expose, MapNotify), before Qt handles them and in the
// order the server sent them; elsewhere from Qt's own geometry and exposure, where every expose
// is a paint asked for and no map is reported.
class OwnWindowFollower {
  public:
    // What the window system answers after a map: a marker sent through the server behind the
    // map comes back behind the paint the map brought, if it brought one. Without one, the
    // window may be hidden in its frame: nothing of it can be seen inside the windows around it
    // (a frame not yet mapped, or one that leaves it out, as a manager's restore animation
    // does), and its paint comes when it is revealed.
    struct Answer {
        bool hiddenInFrame;
    };
    struct Reports {
        std::function<void()> configured;     // the window was configured; its size may be new
        std::function<void()> extentsChanged; // the manager published a new frame
        std::function<void()> mapped;         // the server has mapped the window
        // After each map, and, while the window is hidden in its frame, after each change of
        // the windows around it.
        std::function<void(Answer)> answered;
    };
    virtual ~OwnWindowFollower() = default;

    // The size of the window's own area as the window system has it, in device pixels (empty
    // if it cannot tell).
    virtual QSize Size() const = 0;
    // The frame's widths as the window manager gives them, in device pixels; none without one.
    virtual QMargins Extents() const = 0;
    // Places the window's own area in device pixels: a window manager puts the frame's
    // top-left corner at the position (north-west gravity), the server the area itself. The
    // size hints the manager reads say the same, with no resize increments (Qt derives some from
    // the scale factor, which would keep the frame from fitting to the pixel).
    virtual void Place(QRect area) = 0;
    // Whether the window is shown and not minimised as the window system has it now
    // (WindowState::Shown); whose record counts as kept from the events.
    virtual bool Shown() = 0;
    // Whether the window system has asked for a paint since the last call and not unmapped the
    // window after it: a paint asked for before an unmap is past.
    virtual bool TakePaintAsked() = 0;
};

// Keeps the two windows' states and the window manager's as the window system tells of them,
// in the order it tells, and reports each change: a window's record (WM_STATE, _NET_WM_STATE,
// Qt's window state), its map state or parent, a request to activate the render window, a
// restack, a manager that ends or takes over. Reports come from within the handling of the
// window system's events: nothing shown, hidden or grabbed there.
class StateChangeReporter {
  public:
    virtual ~StateChangeReporter() = default;
    // The states as last told: at a report, as they were when the change reported was made.
    virtual DesktopState Now() = 0;
    // Runs caughtUp once every change the window system told of before now has been reported:
    // a marker goes through the server behind them (off X11, behind the events queued now). It
    // may run from within the handling of the window system's events.
    virtual void CatchUp(std::function<void()> caughtUp) = 0;
};

// ---- The window system ----------------------------------------------------------------------

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;

    // Moves a top-level window to a position in device pixels, which Qt's logical coordinates
    // cannot express at every scale factor. Before the window is shown, so that a window manager
    // finds it there; the top-left corner of its frame goes there (north-west gravity).
    virtual void MoveNativeWindow(const QWindow &window, QPoint position) = 0;

    // A caption without any button, while the window manager still offers resize, move,
    // minimise, maximise and close; and no background, so that the server never fills the
    // window before the GL frame covers it (no erase, no flash of another colour).
    virtual void ShowCaptionWithoutButtons(const QWindow &window) = 0;
    virtual void PaintNoBackground(const QWindow &window) = 0;

    // Runs show, which maps the window, so that the window manager finds no WM_TRANSIENT_FOR
    // on it when it takes the window: the toolkit names a window it does not manage yet (its
    // client leader, or an unmapped parent), which a manager takes as invalid.
    virtual void ShowWithoutTransientHint(const QWindow &window,
                                          const std::function<void()> &show) = 0;
    // Runs show, which maps the window, so that the window manager takes it in the normal
    // state: the toolkit maps a window it had as minimised before it rewrites the hint
    // (WM_HINTS) that asks for the iconic state.
    virtual void ShowAsNormal(const QWindow &window, const std::function<void()> &show) = 0;
    // Names the window transient for the parent (WM_TRANSIENT_FOR) now, for the window manager
    // to read; the toolkit writes its own hint only when it maps the window.
    virtual void MarkTransientFor(const QWindow &window, const QWindow &parent) = 0;

    // Asks the window manager to iconify the window (ICCCM WM_CHANGE_STATE). This goes past the
    // toolkit, so that the toolkit's state keeps following the manager's reports.
    virtual void AskToIconify(QWindow &window) = 0;
    // Puts the upper window right above the lower one in the stacking order, as no manager
    // does then.
    virtual void RestackAbove(QWindow &upper, const QWindow &lower) = 0;

    virtual std::unique_ptr<OwnWindowFollower> Follow(QWindow &window,
                                                      OwnWindowFollower::Reports reports) = 0;
    virtual std::unique_ptr<StateChangeReporter>
    Watch(const QWindow &main, const QWindow &panel,
          std::function<void(Change, Whose)> changed) = 0;
};

// The window system of the running application, chosen at the first call; it ends with the
// application object.
WindowSystem &Windows();

// The two answers: the X server's, if the platform is X11 and the server can be reached (none
// otherwise), and Qt's.
std::unique_ptr<WindowSystem> X11WindowSystem();
std::unique_ptr<WindowSystem> QtWindowSystem();
