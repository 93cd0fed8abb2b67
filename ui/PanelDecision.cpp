#include "PanelDecision.h"

#include <algorithm>

namespace {

// What a report or a look found, against the states the last one was taken on.
enum class Found {
    Activated,      // the render window activated: the user's restore
    MainMinimised,  // the render window minimised
    PanelMinimised, // the panel minimised on its own, newly, the render window not minimised
    PanelIconic,    // the render window not minimised, the panel minimised since before
    NoneMinimised,  // neither minimised
};

using Mode = PanelMode;
constexpr auto kAnyMode = Mode(-1);

struct Move {
    Mode mode;
    Found found;
    Mode next;
};

// How the mode moves at each report and look; a found the table has no row for leaves it. A
// move starts the new mode afresh: its wait and its tries.
constexpr Move kMoves[] = {
    // The user's activation restores the program, whatever the manager did with the panel.
    {kAnyMode, Found::Activated, Mode::Restoring},
    // Shown, the render window minimised by the user or the manager: the program is minimised.
    {Mode::Shown, Found::MainMinimised, Mode::Minimised},
    // Restoring, the render window minimised again: the program is minimised again.
    {Mode::Restoring, Found::MainMinimised, Mode::Minimised},
    // Waiting out the panel's minimise, the render window minimised too: a two-step manager.
    {Mode::PanelAlone, Found::MainMinimised, Mode::Minimised},
    // Iconifying, the render window minimised: the manager answered, and keeps both minimised.
    {Mode::Iconifying, Found::MainMinimised, Mode::KeptMinimised},
    // Shown, the panel minimised on its own: its minimise is waited out.
    {Mode::Shown, Found::PanelMinimised, Mode::PanelAlone},
    // Restoring, the panel minimised on its own after the restore: that minimise is new.
    {Mode::Restoring, Found::PanelMinimised, Mode::PanelAlone},
    // Minimised, the render window back, the panel found minimised: the manager's doing with
    // the restore (the user cannot minimise a withdrawn panel); the panel is to come back.
    {Mode::Minimised, Found::PanelMinimised, Mode::Restoring},
    // Minimised, the render window back, the panel left iconic: the panel is to come back.
    {Mode::Minimised, Found::PanelIconic, Mode::Restoring},
    // Minimised, the render window back: the panel is to come back.
    {Mode::Minimised, Found::NoneMinimised, Mode::Restoring},
    // Kept minimised, the render window back, the panel found minimised: it is to come back.
    {Mode::KeptMinimised, Found::PanelMinimised, Mode::Restoring},
    // Kept minimised, the render window back, the panel still iconic: it is to come back.
    {Mode::KeptMinimised, Found::PanelIconic, Mode::Restoring},
    // Kept minimised, both back (the manager restored them): checked as any restore.
    {Mode::KeptMinimised, Found::NoneMinimised, Mode::Restoring},
    // Waiting out the panel's minimise, the panel back: the manager restored it; both shown.
    {Mode::PanelAlone, Found::NoneMinimised, Mode::Shown},
    // Iconifying, the panel back before the answer: the request is over; both shown.
    {Mode::Iconifying, Found::NoneMinimised, Mode::Shown},
};

// The mode's wait, or the check of its last action, still running.
bool Waiting(const PanelMemory &m, int64_t nowMs) {
    return m.deadline != kNever && nowMs < m.deadline;
}

Found FoundIn(const PanelMemory &memory, Report report, ReportedWindow of, const PanelStates &now) {
    if (report == Report::Activated && of == ReportedWindow::RenderWindow) return Found::Activated;
    if (now.mainMinimised) return Found::MainMinimised;
    if (!now.panelMinimised) return Found::NoneMinimised;
    // Found normal since, then minimised: the user's, also while the program's show is checked.
    if (!memory.decided.panelMinimised) return Found::PanelMinimised;
    const bool restoring = memory.mode == Mode::Restoring;
    // A busy program may find the panel minimised already at the reports of an earlier
    // activation; a change of its WM_STATE reported after the restore, before the program
    // acted on it, says that the minimise came later. (Other states change with the focus.)
    if (restoring && memory.attempts == 0 && report == Report::WmState &&
        of == ReportedWindow::Panel)
        return Found::PanelMinimised;
    return Found::PanelIconic;
}

void Enter(PanelMemory &m, Mode mode) {
    m.mode = mode;
    m.deadline = kNever;
    m.attempts = 0;
}

void Moved(PanelMemory &m, Found found) {
    for (const Move &move : kMoves)
        if ((move.mode == m.mode || move.mode == kAnyMode) && move.found == found)
            return Enter(m, move.next);
}

// A checked action: taken, and looked at again once its answer has come; taken again while
// the windows are not as asked, at most kActionTries times for one change.
PanelAction Checked(PanelMemory &m, bool asAsked, PanelAction action, int64_t nowMs) {
    if (Waiting(m, nowMs)) return PanelAction::None; // its answer still on its way
    m.deadline = kNever;
    if (asAsked) {
        m.attempts = 0;
        return PanelAction::None;
    }
    if (m.attempts >= kActionTries) return PanelAction::None; // the manager's, until a change
    ++m.attempts;
    m.deadline = nowMs + kActionAnsweredMs;
    return action;
}

PanelAction Restoring(PanelMemory &m, const PanelStates &now, int64_t nowMs) {
    if (!now.MainShown()) return PanelAction::None; // not shown yet, or on its way
    const bool asAsked =
        now.panelShown && !now.panelMinimised && (now.managerRuns || now.panelAbove);
    // A manager may leave an iconic panel iconic at a show; withdrawn once, the next show maps
    // it afresh, in the normal state. The last try is a show.
    const PanelAction action = !now.panelShown       ? PanelAction::Show
                               : !now.panelMinimised ? PanelAction::Restack
                               : m.attempts == 1     ? PanelAction::Withdraw
                                                     : PanelAction::Show;
    const PanelAction taken = Checked(m, asAsked, action, nowMs);
    if (asAsked && m.deadline == kNever) m.mode = Mode::Shown;
    return taken;
}

// A look acts by the mode, on the states it was taken on.
PanelAction Act(PanelMemory &m, const PanelStates &now, int64_t nowMs) {
    switch (m.mode) {
    case Mode::Shown:
        // Without a manager nobody else keeps the stay-on-top panel above the render window.
        if (!now.MainShown()) return PanelAction::None;
        return Checked(m, now.managerRuns || now.panelAbove || !now.panelShown,
                       PanelAction::Restack, nowMs);
    case Mode::Minimised:
        return Checked(m, !now.panelShown, PanelAction::Withdraw, nowMs);
    case Mode::KeptMinimised:
        // Withdrawn, the panel would race with a quick restore: a manager that restores the
        // render window as the withdrawal reaches it maps the panel and then lets it go. Only
        // a panel the manager brought back while the render window stays minimised goes.
        if (!now.panelShown || now.panelMinimised) return PanelAction::None;
        Enter(m, Mode::Minimised);
        return Checked(m, false, PanelAction::Withdraw, nowMs);
    case Mode::Restoring:
        return Restoring(m, now, nowMs);
    case Mode::PanelAlone:
        // Counted from the first look that finds it so.
        if (m.deadline == kNever) m.deadline = nowMs + kPanelAloneMs;
        if (Waiting(m, nowMs)) return PanelAction::None;
        Enter(m, Mode::Iconifying);
        m.deadline = nowMs + kIconifyAnsweredMs;
        return PanelAction::AskToIconify;
    case Mode::Iconifying:
        // Asked once for this minimise: a manager that ignores the request leaves the program
        // shown, the panel too.
        if (Waiting(m, nowMs)) return PanelAction::None;
        Enter(m, Mode::Restoring);
        return Restoring(m, now, nowMs);
    }
    return PanelAction::None;
}

} // namespace

PanelStep DecidePanel(const PanelMemory &memory, Report report, ReportedWindow of,
                      const PanelStates &now, int64_t nowMs) {
    // Every report and look moves the mode by what it found; only a look acts, by the mode.
    PanelStep step;
    PanelMemory &m = step.next = memory;
    Moved(m, FoundIn(memory, report, of, now));
    m.decided = now;
    if (report != Report::Look) {
        m.lookAt = std::min(m.lookAt, nowMs + kSettleMs);
        step.lookAt = m.lookAt;
        return step;
    }
    step.action = Act(m, now, nowMs);
    if (m.deadline <= nowMs) m.deadline = kNever; // a wait for a render window not shown yet
    step.lookAt = m.lookAt = m.deadline;
    return step;
}

void LookWhenCaughtUp(const LookSteps &steps) {
    const PanelStates looked = steps.statesNow();
    steps.catchUp([&steps, looked] {
        steps.later([&steps, looked] {
            if (steps.statesNow() == looked)
                steps.look(looked);
            else
                LookWhenCaughtUp(steps);
        });
    });
}

const char *Name(PanelAction action) {
    switch (action) {
    case PanelAction::None:
        return "none";
    case PanelAction::Withdraw:
        return "withdraw the panel";
    case PanelAction::Show:
        return "show the panel";
    case PanelAction::AskToIconify:
        return "ask to iconify the render window";
    case PanelAction::Restack:
        return "restack the panel above the render window";
    }
    return "?";
}

const char *Name(PanelMode mode) {
    constexpr const char *names[] = {"shown",     "minimised",   "kept minimised",
                                     "restoring", "panel alone", "iconifying"};
    return names[int(mode)];
}
