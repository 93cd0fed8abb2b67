#pragma once

// The X11 window system beneath the two windows. Every request to the X server is made here;
// the windows ask in their own words. Off X11 (X11Active() false) the placing and hints do
// nothing, and the windows' states, the requests and the reports come from Qt.

#include "PanelDecision.h"

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWindow;

// Whether the window system is X11 and its connection to the X server is live.
bool X11Active();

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

// Moves a top-level window to a position in device pixels, which Qt's logical coordinates
// cannot express at every scale factor. Before the window is shown, so that a window manager
// finds it there; the top-left corner of its frame goes there (north-west gravity).
void MoveNativeWindow(const QWindow &window, QPoint position);

// Places a top-level window's own area in device pixels: a window manager puts the frame's
// top-left corner at the position (north-west gravity), the server the area itself. The size
// hints the manager reads say the same, with no resize increments (Qt derives some from the
// scale factor, which would keep the frame from fitting to the pixel).
void PlaceOwnArea(const QWindow &window, QRect area);

// A caption without any button, while the window manager still offers resize, move, minimise,
// maximise and close; and no background, so that the server never fills the window before the
// GL frame covers it (no erase, no flash of another colour).
void ShowCaptionWithoutButtons(const QWindow &window);
void PaintNoBackground(const QWindow &window);

// Runs show, which maps the window, so that the window manager finds no WM_TRANSIENT_FOR on
// it when it takes the window: the toolkit names a window it does not manage yet (its client
// leader, or an unmapped parent), which a manager takes as invalid.
void ShowWithoutTransientHint(const QWindow &window, const std::function<void()> &show);
// Runs show, which maps the window, so that the window manager takes it in the normal state:
// the toolkit maps a window it had as minimised before it rewrites the hint (WM_HINTS) that
// asks for the iconic state.
void ShowAsNormal(const QWindow &window, const std::function<void()> &show);

// Names the window transient for the parent (WM_TRANSIENT_FOR) now, for the window manager to
// read; the toolkit writes its own hint only when it maps the window.
void MarkTransientFor(const QWindow &window, const QWindow &parent);

// A top-level window's state as the X server and the window manager have it now. The
// manager's records count only while the manager that runs now has the window: the window
// stands in a frame of that manager's. A record left by a manager that has ended, or by one
// that is being replaced, counts for nothing, also while a new manager has not yet taken the
// window over. Off X11, as Qt has it.
struct WindowState {
    bool viewable = false; // mapped, and so are all its ancestors
    bool iconic = false;   // the manager's record (WM_STATE) says iconic
    bool hidden = false;   // the manager calls it hidden (_NET_WM_STATE_HIDDEN)
};
WindowState StateOf(const QWindow &window);

// Whether a window manager runs now: a client owns the manager selection (WM_S0), or a live
// window names itself as the manager's (_NET_SUPPORTING_WM_CHECK). What a manager that has
// ended left behind (WM_STATE, a check window that is gone) does not count. Off X11 the
// platform stands for one.
bool WindowManagerRuns();
// Asks the window manager to iconify the window (ICCCM WM_CHANGE_STATE). This goes past the
// toolkit, so that the toolkit's state keeps following the manager's reports. Off X11, Qt's
// minimise.
void AskToIconify(QWindow &window);

// Whether the first window stands above the second in the stacking order (either not shown:
// yes); and, without a window manager, puts it right above it. Off X11 the platform keeps a
// stay-on-top window above: yes, and a raise.
bool StandsAbove(const QWindow &upper, const QWindow &lower);
void RestackAbove(QWindow &upper, const QWindow &lower);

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
    OwnWindowFollower(QWindow &window, Reports reports);
    ~OwnWindowFollower();

    // The size of the window's own area as the window system has it now, in device pixels
    // (empty if it cannot tell).
    QSize Size() const;
    // The frame's widths as the window manager gives them now, in device pixels; none without
    // a manager.
    QMargins Extents() const;
    // Places the window's own area in device pixels (PlaceOwnArea on X11).
    void Place(QRect area);
    // Whether the window is shown and not minimised as the window system has it now: on X11
    // viewable, and neither iconic nor hidden while a manager runs (a manager may keep a
    // minimised window mapped, or be gone and leave its record behind).
    bool Shown() const;
    // Whether the window system has asked for a paint since the last call and not unmapped the
    // window after it: a paint asked for before an unmap is past.
    bool TakePaintAsked();

  private:
    struct Filter;
    std::unique_ptr<Filter> filter_;
};

// Reports each change of the two windows' states and of the window manager, as the X server
// tells of them, and as Qt does: a window's record (WM_STATE, _NET_WM_STATE, Qt's window
// state), its map state or parent, a request to activate the render window, a restack, a
// manager that ends or takes over. Reports come from within the handling of the window
// system's events: nothing shown, hidden or grabbed there.
class StateChangeReporter {
  public:
    StateChangeReporter(const QWindow &main, const QWindow &panel,
                        std::function<void(Report, ReportedWindow)> changed);
    ~StateChangeReporter();
    // Runs caughtUp once every change the X server told of before now has been reported: a
    // marker goes through the server behind them (off X11, behind the events queued now). It
    // may run from within the handling of the window system's events.
    void CatchUp(std::function<void()> caughtUp);

  private:
    struct Filter;
    std::unique_ptr<Filter> filter_;
};
