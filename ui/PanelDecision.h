#pragma once

// How the control panel follows the two windows: minimised and restored with the render
// window, and kept above it. One decision, taken at every report of a change, from what it
// remembers, the windows' states as the window system has them now, and the time. It returns
// one action, what to remember next and when to look again. Plain C++: no toolkit, no window
// system; the panel applies the action (Unit2).

#include "Waits.h"

#include <cstdint>
#include <functional>

// The states of the two windows as the window system has them now. Minimised counts only as
// recorded by the window manager that runs now (WindowState in X11.h).
struct PanelStates {
    bool managerRuns = false;
    bool mainViewable = false;
    bool mainMinimised = false;
    bool panelShown = false; // the program shows it (not withdrawn, not closed)
    bool panelMinimised = false;
    bool panelAbove = true; // above the render window in the stacking order
    bool MainShown() const { return mainViewable && !mainMinimised; }
    bool operator==(const PanelStates &) const = default;
};

// What was reported.
enum class Report {
    WmState,   // a window's WM_STATE, where the manager records it iconic or not
    Record,    // its other states as the manager records them (_NET_WM_STATE)
    MapState,  // a window mapped, unmapped or moved to another parent
    Activated, // the render window asked to become the active one (a taskbar, a user's click)
    Manager,   // a window manager arrived or ended
    Stacking,  // a window was restacked
    Look,      // the time to look again came, and every earlier report has been handled
};
enum class ReportedWindow { RenderWindow, Panel, Neither };

enum class PanelAction {
    None,
    Withdraw,     // the render window is minimised: the panel goes with it
    Show,         // the render window is shown: the panel comes back, in the normal state
    AskToIconify, // the panel was minimised on its own: the render window follows
    Restack,      // no manager keeps the stay-on-top panel above the render window: the program
};

constexpr int64_t kNever = INT64_MAX;

// Where the program stands with the two windows (the table in PanelDecision.cpp moves it).
enum class PanelMode {
    Shown,         // both shown
    Minimised,     // the render window minimised, the panel withdrawn with it
    KeptMinimised, // the panel left minimised to the manager, together with the render window
    Restoring,     // the render window shown again, the panel to come back
    PanelAlone,    // the panel minimised on its own: two-step managers waited out
    Iconifying,    // the render window asked to iconify, the answer awaited
};

struct PanelMemory {
    PanelMode mode = PanelMode::Shown;
    PanelStates decided;       // the states the last report or look was taken on
    int64_t deadline = kNever; // the mode's wait, or the check of the last action
    // The actions taken for the change the mode stands for, so that a manager that undoes
    // every one of them is not fought for ever (kActionTries).
    int attempts = 0;
    int64_t lookAt = kNever;
    bool operator==(const PanelMemory &) const = default;
};

struct PanelStep {
    PanelAction action = PanelAction::None;
    PanelMemory next;
    int64_t lookAt = kNever; // when to look again (ms, on the same clock as the time given)
};

// The decision. Every report goes in with the states as they are at that moment; only a look
// acts, on states read once every earlier report has been handled. Every action is checked:
// a look after it (kActionAnsweredMs) acts again while the windows are not as it asked.
PanelStep DecidePanel(const PanelMemory &memory, Report report, ReportedWindow of,
                      const PanelStates &now, int64_t nowMs);

const char *Name(PanelAction action);
const char *Name(PanelMode mode);

// How a look is taken: on the states read now, once every report of a change the window
// system told of before then has been handled, and only if the states are still the same
// then. Changed meanwhile, their reports may still be on their way: it is taken anew.
struct LookSteps {
    std::function<PanelStates()> statesNow;
    // Runs its function once every change told of before now has been reported.
    std::function<void(std::function<void()>)> catchUp;
    // Runs its function from the event loop, outside the handling of the window system's
    // events: the look shows, hides and grabs.
    std::function<void(std::function<void()>)> later;
    std::function<void(const PanelStates &)> look;
};
void LookWhenCaughtUp(const LookSteps &steps);
