#include "PanelDecision.h"

#include <algorithm>

namespace {

// Between looks the reports say what happened meanwhile: a minimise and restore of the render
// window may both come before the next look, and so may a minimise of the panel after them
// (that one, the later, counts), or an activation, and a minimise of the panel after that.
PanelStep Noted(const PanelMemory &memory, Report report, ReportedWindow of, const PanelStates &now,
                int64_t nowMs) {
    PanelStep step;
    PanelMemory &m = step.next = memory;
    if (now.mainMinimised) m.mainMinimisedMeanwhile = true;
    const bool panelRecord =
        (report == Report::WmState || report == Report::Record) && of == ReportedWindow::Panel;
    if (panelRecord && now.panelMinimised && !now.mainMinimised) m.mainMinimisedMeanwhile = false;
    // A panel minimised on its own after the activation: the activation is past. A panel that
    // stays iconic through the activation (some managers leave it so) leaves it standing.
    // So is a restore of both that the last look did not see (kwin brings back the panel it
    // kept minimised with the render window): the panel minimised after it is new.
    // The states are read as each report is handled, so a busy program may find the panel
    // minimised already at the reports of an earlier activation and restore. A change of the
    // panel's WM_STATE reported after the activation, finding it minimised, says that the
    // minimise came later. (Its other states may change at an activation too, with the focus.)
    const bool panelWmState = report == Report::WmState && of == ReportedWindow::Panel;
    if (now.panelMinimised && !now.mainMinimised &&
        (!memory.panelMinimisedLastReport || (panelWmState && memory.activatedMeanwhile))) {
        m.activatedMeanwhile = false;
        m.panelAloneMeanwhile = true;
    }
    if (now.mainMinimised) m.panelAloneMeanwhile = false;
    // A panel found not minimised ends its minimise: the wait for it to count and the request
    // the program made for it are over, also where no look came in between.
    if (!now.panelMinimised) m.panelAloneSince = m.iconifyIgnoredAt = kNever;
    // A render window found shown ends the panel's being kept minimised with it.
    if (!now.mainMinimised) m.keptMinimised = false;
    m.panelMinimisedLastReport = now.panelMinimised;
    if (report == Report::Activated && of == ReportedWindow::RenderWindow) {
        m.activatedMeanwhile = true;
        m.panelAloneMeanwhile = false;
    }
    m.lookAt = std::min(m.lookAt, nowMs + kSettleMs);
    step.lookAt = m.lookAt;
    return step;
}

} // namespace

PanelStep DecidePanel(const PanelMemory &memory, Report report, ReportedWindow of,
                      const PanelStates &now, int64_t nowMs) {
    if (report != Report::Look) return Noted(memory, report, of, now, nowMs);

    // Whoever minimised a window, the manager or the user, minimised the program: the panel is
    // withdrawn while the render window is minimised, and wherever the render window is shown
    // the panel is shown, above it. A panel minimised on its own minimises the render window.
    // Each look acts on what changed since the last one, so that a restore is never undone.
    PanelStep step;
    PanelMemory &m = step.next = memory;
    const PanelStates &before = memory.decided;
    const bool mainRestored = (before.mainMinimised || memory.mainMinimisedMeanwhile) &&
                              !now.mainMinimised && !memory.panelAloneMeanwhile;
    // The user's activation of the render window restores the program, whatever the manager
    // did with the panel (some leave a transient iconic when they restore its window).
    const bool restored = mainRestored || memory.activatedMeanwhile;
    const bool newlyMinimised =
        now.panelMinimised && (!before.panelMinimised || memory.panelAloneMeanwhile);
    m.decided = now;
    m.panelMinimisedLastReport = now.panelMinimised;
    m.mainMinimisedMeanwhile = false;
    m.activatedMeanwhile = false;
    m.panelAloneMeanwhile = false;
    m.lookAt = kNever;
    if (!now.mainMinimised) m.keptMinimised = false;
    if (!now.panelMinimised || restored || now.mainMinimised) m.panelAloneSince = kNever;
    if (now.mainMinimised || !now.panelMinimised) m.iconifyIgnoredAt = kNever;

    const auto lookAgainAt = [&](int64_t at) { step.lookAt = m.lookAt = at; };
    const auto show = [&] {
        m.withdrawn = false;
        m.panelAloneSince = m.iconifyIgnoredAt = kNever;
        step.action = PanelAction::Show;
        return step;
    };

    if (now.mainMinimised) {
        // The panel minimised on its own, and the render window after it at the program's
        // request: the manager keeps both minimised and brings the panel back with the render
        // window. Withdrawn then, the panel would race with a quick restore: a manager that
        // restores the render window as the withdrawal reaches it maps the panel and then lets
        // it go, and the restore is undone.
        m.keptMinimised =
            now.panelMinimised && (memory.keptMinimised || memory.iconifyIgnoredAt != kNever);
        if (m.keptMinimised) return step;
        if (now.panelShown) {
            m.withdrawn = true;
            step.action = PanelAction::Withdraw;
        }
        return step;
    }
    if (!now.MainShown()) return step; // not shown yet, or on its way
    if (m.withdrawn) return show();
    if (now.panelMinimised && restored) return show();
    if (now.panelMinimised && now.managerRuns) {
        if (m.iconifyIgnoredAt != kNever) {
            // Asked already for this minimise: once, and a manager that ignores the request
            // leaves the program shown, the panel too.
            if (nowMs >= m.iconifyIgnoredAt) return show();
            lookAgainAt(m.iconifyIgnoredAt);
            return step;
        }
        if (newlyMinimised || m.panelAloneSince != kNever) {
            // Counted from the first look that finds it so.
            if (m.panelAloneSince == kNever) m.panelAloneSince = nowMs;
            if (nowMs < m.panelAloneSince + kPanelAloneMs) {
                lookAgainAt(m.panelAloneSince + kPanelAloneMs);
                return step;
            }
            m.panelAloneSince = kNever;
            m.iconifyIgnoredAt = nowMs + kIconifyAnsweredMs;
            lookAgainAt(m.iconifyIgnoredAt);
            step.action = PanelAction::AskToIconify;
            return step;
        }
        return step; // minimised since before the last look, which acted on it
    }
    // Without a manager nobody else keeps the stay-on-top panel above the render window.
    if (!now.managerRuns && now.panelShown && !now.panelAbove) step.action = PanelAction::Restack;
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
