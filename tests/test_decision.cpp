// The panel's decision on the two windows' states, without any window system: each window
// manager's own sequence of reports, recorded once from the real manager, and every short
// sequence of the changes that can happen, against what the program promises.

#include "PanelDecision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Actions = std::vector<PanelAction>;

std::string Describe(const Actions &actions) {
    std::string s;
    for (PanelAction a : actions) s += std::string(s.empty() ? "" : ", ") + Name(a);
    return s.empty() ? "nothing" : s;
}

// ---- Recorded sequences ------------------------------------------------------------------
//
// Lines as the recorder (record_states) prints them, from the user's step on: ms, the report,
// then the render window (M) and the panel (P): WM_STATE (n, i, -), h hidden, v viewable,
// f framed by the manager; wm+ while a manager runs; the active window; the panel above or
// below the render window. The lines of the program's own actions are left out after its first
// action, which is what the case expects; the rest is the manager's answer to the user.

struct Line {
    int64_t ms = 0;
    Report report = Report::Record;
    ReportedWindow of = ReportedWindow::Neither;
    PanelStates states;
};

Line Parse(const std::string &text) {
    std::istringstream in(text);
    Line line;
    in >> line.ms;
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // The states stand before the manager's mark: M state P state wm+.
    const std::size_t wmAt =
        std::size_t(std::find_if(words.begin(), words.end(),
                                 [](auto &w) { return w.rfind("wm", 0) == 0 && w.size() == 3; }) -
                    words.begin());
    const std::string head = words[0], what = words.size() > 1 ? words[1] : "";
    line.of = head == "M"   ? ReportedWindow::RenderWindow
              : head == "P" ? ReportedWindow::Panel
                            : ReportedWindow::Neither;
    if (head == "ask" && what == "activate" && words[2] == "M") {
        line.report = Report::Activated;
        line.of = ReportedWindow::RenderWindow;
    } else if (head == "wm-check") {
        line.report = Report::Manager;
    } else if (what == "map" || what == "unmap" || what == "framed" || what == "to") {
        line.report = Report::MapState;
    } else if (what == "configure") {
        line.report = Report::Stacking;
    } else if (what == "WM_STATE") {
        line.report = Report::WmState;
    } else {
        line.report = Report::Record;
    }
    const std::string ms = words[wmAt - 3], ps = words[wmAt - 1];
    const bool wm = words[wmAt] == "wm+";
    const auto has = [](const std::string &s, char c) { return s.find(c) != std::string::npos; };
    const auto minimised = [&](const std::string &s) {
        return wm && has(s, 'f') && (s[0] == 'i' || has(s, 'h'));
    };
    line.states.managerRuns = wm;
    line.states.mainViewable = has(ms, 'v');
    line.states.mainMinimised = minimised(ms);
    line.states.panelShown = has(ps, 'v') || has(ps, 'f');
    line.states.panelMinimised = minimised(ps);
    line.states.panelAbove = words.back() != "below";
    return line;
}

struct Recorded {
    const char *name;
    std::vector<const char *> lines;
    Actions expected;
};

void PrintTo(const Recorded &r, std::ostream *os) {
    *os << r.name;
}

// The program's own action as the server carries it out, until the next line: the looks that
// check it find it done. (The lines after it are the manager's, recorded without it.)
void Carry(PanelAction action, PanelStates &states) {
    if (action == PanelAction::Withdraw) states.panelShown = states.panelMinimised = false;
    if (action == PanelAction::Show) states.panelShown = true, states.panelMinimised = false;
    if (action == PanelAction::Show || action == PanelAction::Restack) states.panelAbove = true;
}

// Replays the lines through the decision: each line a report at its time, and each look due
// before the next line taken on the states of the line before it, as the program takes it once
// it has caught up with the server. Two seconds after the last line nothing is due any more.
Actions Replay(const std::vector<const char *> &text) {
    Actions actions;
    PanelMemory memory;
    PanelStates states;
    std::vector<Line> lines;
    for (const char *t : text) lines.push_back(Parse(t));
    // The program starts shown, both windows as the first line has them.
    memory.decided = lines.front().states;
    const auto lookUntil = [&](int64_t until) {
        while (memory.lookAt <= until) {
            const PanelStep s =
                DecidePanel(memory, Report::Look, ReportedWindow::Neither, states, memory.lookAt);
            memory = s.next;
            if (s.action != PanelAction::None) actions.push_back(s.action);
            Carry(s.action, states);
        }
    };
    for (const Line &line : lines) {
        lookUntil(line.ms);
        states = line.states;
        memory = DecidePanel(memory, line.report, line.of, states, line.ms).next;
    }
    lookUntil(lines.back().ms + 2000 + kIconifyAnsweredMs);
    return actions;
}

class Recordings : public ::testing::TestWithParam<Recorded> {};

TEST_P(Recordings, TheDecisionTakesTheExpectedActions) {
    EXPECT_EQ(Describe(Replay(GetParam().lines)), Describe(GetParam().expected));
}

const PanelAction kShow = PanelAction::Show, kWithdraw = PanelAction::Withdraw,
                  kIconify = PanelAction::AskToIconify, kRestack = PanelAction::Restack;

#include "decision_recordings.inc"

INSTANTIATE_TEST_SUITE_P(Managers, Recordings, ::testing::ValuesIn(kRecordings),
                         [](const auto &info) { return std::string(info.param.name); });

// Written in the same lines: what managers may do that none of the recorded ones did.
const Recorded kWritten[] = {
    // A panel marked iconic while no manager runs is not minimised: nobody would answer.
    {"PanelMarkedIconicWithoutAManager",
     {
         "     0 start          M nv    P nv    wm- active M above",
         "   100 P WM_STATE     M nv    P iv    wm- active M above",
         "   110 P unmap        M nv    P i     wm- active M above",
     },
     {}},
    // The panel iconic before the render window's minimise, and still iconic after its
    // restore, both before the program looked: both shown, no request to iconify.
    {"PanelIconicBeforeAndAfterAQuickMinimiseAndRestore",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "    10 P WM_STATE     M nvf   P if    wm+ active M above",
         "    20 M WM_STATE     M if    P if    wm+ active M above",
         "    50 M WM_STATE     M nvf   P if    wm+ active M above",
     },
     {kShow}},
    // The same, the program having withdrawn the panel in between.
    {"PanelIconicBeforeTheMinimiseAndAfterTheRestore",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "    10 P WM_STATE     M nvf   P if    wm+ active M above",
         "   300 M WM_STATE     M if    P if    wm+ active M above",
         "   500 P to root      M if    P i     wm+ active M above",
         "  2000 M WM_STATE     M nvf   P i     wm+ active M above",
     },
     {kWithdraw, kShow}},
    // The panel restored 300 ms after the render window (mutter), by the manager.
    {"PanelRestoredAfterTheRenderWindow",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   100 M WM_STATE     M ihvf  P ihvf  wm+ active M above",
         "  1000 M WM_STATE     M nvf   P ihvf  wm+ active M above",
         "  1300 P WM_STATE     M nvf   P nvf   wm+ active M above",
     },
     {kWithdraw, kShow}},
    // The panel minimised on its own, the render window iconified at the program's request,
    // and activated just as the program looks at them (kwin): the manager brings both back.
    // A withdrawal of the panel then meets the restore; kwin maps the panel again and then
    // lets it go.
    {"QuickRestoreAsTheProgramLooksAfterItsMinimise",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   100 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "   100 P unmap        M nvf   P ihf   wm+ active M above",
         "   805 M WM_STATE     M ihf   P ihf   wm+ active M above",
         "   805 M unmap        M ihf   P ihf   wm+ active M above",
         "   805 M NET_WM_STATE M ihf   P ihf   wm+ active M above",
         "   906 M WM_STATE     M nvf   P ihf   wm+ active M above",
         "   906 M map          M nvf   P ihf   wm+ active M above",
         "   907 P WM_STATE     M nvf   P nvf   wm+ active M above",
         "   907 P map          M nvf   P nvf   wm+ active M above",
         "   908 ask activate M M nvf   P nvf   wm+ active M above",
     },
     {kIconify}},
    // A minimise and an activation of the render window, then the panel minimised on its own,
    // all before the program looked (a busy program looks late): the later minimise counts,
    // and the render window is asked to follow it (the panel, minimised, stays the manager's).
    {"PanelMinimisedAloneAfterAnActivationBeforeTheLook",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "    10 M WM_STATE     M if    P if    wm+ active M above",
         "    30 ask activate M M nvf   P if    wm+ active M above",
         "    40 M WM_STATE     M nvf   P nvf   wm+ active M above",
         "    60 P WM_STATE     M nvf   P if    wm+ active M above",
         "  1000 M WM_STATE     M if    P if    wm+ active M above",
     },
     {kIconify}},
    // The manager keeps the panel minimised with the render window after the program's
    // request, and restores both when the render window is activated (kwin); the panel is
    // minimised on its own again before the next look (a busy program looks late). That
    // minimise came after the restore: the render window is asked to follow it again.
    {"PanelMinimisedAloneAfterARestoreOfBothBeforeTheLook",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   100 P WM_STATE     M nvf   P if    wm+ active M above",
         "   900 M WM_STATE     M if    P if    wm+ active M above",
         "  1500 ask activate M M if    P if    wm+ active M above",
         "  1510 M WM_STATE     M nvf   P if    wm+ active M above",
         "  1520 P WM_STATE     M nvf   P nvf   wm+ active M above",
         "  1560 P WM_STATE     M nvf   P if    wm+ active M above",
         "  3000 M WM_STATE     M if    P if    wm+ active M above",
     },
     {kIconify, kIconify}},
    // A busy program handles the reports of a minimise and an activation of the render window
    // only once the panel has been minimised on its own after them: every report already
    // finds the panel minimised. The panel's WM_STATE, changed after the activation, tells that
    // its minimise came later: the render window is asked to follow it.
    {"PanelMinimisedAloneAfterAnActivationAllReportedLate",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   500 M WM_STATE     M nvf   P ihf   wm+ active M above",
         "   500 M unmap        M nvf   P ihf   wm+ active M above",
         "   501 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "   502 ask activate M M nvf   P ihf   wm+ active M above",
         "   503 M map          M nvf   P ihf   wm+ active M above",
         "   503 M WM_STATE     M nvf   P ihf   wm+ active M above",
         "   504 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "   505 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "  1500 M WM_STATE     M ihf   P ihf   wm+ active M above",
     },
     {kIconify}},
    // The panel minimised on its own and the render window activated soon after; the manager
    // leaves the panel iconic and records only that it lost the focus: the activation stands.
    {"ActivatedSoonAfterThePanelsMinimiseItsFocusRecordedAfter",
     {
         "     0 start          M nvf   P nvf   wm+ active P above",
         "   100 P WM_STATE     M nvf   P ihf   wm+ active P above",
         "   200 ask activate M M nvf   P ihf   wm+ active P above",
         "   205 P NET_WM_STATE M nvf   P ihf   wm+ active M above",
     },
     {kShow}},
    // The render window iconified at the program's request and restored by the user, and the
    // panel minimised on its own again, before the program looked: the first request is past,
    // and the new minimise asks again rather than finding the first one unanswered.
    {"PanelMinimisedAloneAgainBeforeTheLookAfterItsRequest",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   100 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "   900 M WM_STATE     M nvf   P nvf   wm+ active M above",
         "   905 P WM_STATE     M nvf   P nvf   wm+ active M above",
         "   950 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "  2000 M WM_STATE     M ihf   P ihf   wm+ active M above",
     },
     {kIconify, kIconify}},
    // The manager keeps the panel minimised with the render window after the program's
    // request; both are restored and the render window minimised again, with the panel, before
    // the program looked: that minimise is the render window's own, and the panel is withdrawn
    // with it as after any other.
    {"RenderWindowMinimisedAfterARestoreOfBothBeforeTheLook",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   100 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "   900 M WM_STATE     M ihf   P ihf   wm+ active M above",
         "  1500 ask activate M M ihf   P ihf   wm+ active M above",
         "  1510 M WM_STATE     M nvf   P ihf   wm+ active M above",
         "  1520 P WM_STATE     M nvf   P nvf   wm+ active M above",
         "  1560 M WM_STATE     M ihf   P nvf   wm+ active M above",
         "  1570 P WM_STATE     M ihf   P ihf   wm+ active M above",
     },
     {kIconify, kWithdraw}},
    // The panel minimised on its own and the render window activated a tenth of a second
    // after (kwin): both shown, and no request to iconify.
    {"ActivatedATenthOfASecondAfterThePanelsMinimise",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   100 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "   200 ask activate M M nvf   P ihf   wm+ active M above",
     },
     {kShow}},
    // The same, and the manager leaves the panel iconic at the program's show (fluxbox,
    // metacity): the panel is withdrawn, and the next show maps it afresh.
    {"PanelLeftIconicAtTheProgramsShow",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   100 P WM_STATE     M nvf   P ihf   wm+ active M above",
         "   300 ask activate M M nvf   P ihf   wm+ active M above",
         "   420 P NET_WM_STATE M nvf   P ihf   wm+ active M above",
     },
     {kShow, kWithdraw, kShow}},
    // The manager killed while the program is minimised: its records count for nothing, the
    // render window is shown, and the panel comes back.
    {"ManagerKilledWhileMinimised",
     {
         "     0 start          M nvf   P nvf   wm+ active M above",
         "   100 M WM_STATE     M ihf   P nvf   wm+ active M above",
         "   300 P unmap        M ihf   P -     wm+ active M above",
         "  1000 wm-check       M ihv   P -     wm- active M above",
         "  1001 M map          M ihv   P -     wm- active M above",
     },
     {kWithdraw, kShow}},
    // Without a manager the render window raised above the panel: the program restacks it.
    {"RenderWindowRaisedWithoutAManager",
     {
         "     0 start          M nv    P nv    wm- active M above",
         "   100 M configure    M nv    P nv    wm- active M below",
     },
     {kRestack}},
};

INSTANTIATE_TEST_SUITE_P(Written, Recordings, ::testing::ValuesIn(kWritten),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Every short sequence of changes -----------------------------------------------------
//
// A small model of a desktop: a window manager that may run or not, the two windows' states
// as it records them, and the ways managers differ. The decision's actions are carried out on
// the model as a manager would, and each change reports as the X server would report it.

struct Manager {
    const char *name;
    bool restoresTransient; // an activation of the render window restores its iconic panel
    bool minimisesGroup;    // minimising either window minimises both (openbox)
    bool transientFirst;    // the panel is minimised first, the render window a while later
    bool ignoresRequests;   // the program's request to iconify is ignored
    // The program's own actions: a show of the iconic panel leaves it iconic (fluxbox and
    // metacity, as the program maps it); the first withdrawal is undone, the panel mapped again
    // (kwin, where it meets a quick restore), and so is the first restack, the render window
    // raised above the panel again.
    bool leavesIconicAtShow = false;
    bool undoesOnce = false;
};

constexpr Manager kManagers[] = {
    {"openbox", true, true, false, false},
    {"xfwm4", true, false, false, false},
    {"metacity", false, false, false, false},
    {"mutter", false, false, true, false},
    {"ignoring", false, false, false, true},
    {"ignoringMutter", true, false, true, true},
    {"fluxbox", false, false, false, false, true},
    {"kwin", false, false, false, false, false, true},
    {"stubborn", false, true, false, true, true, true},
};

enum class Change {
    MinimiseMain,  // the user minimises the render window
    MinimisePanel, // the user minimises the panel on its own
    ActivateMain,  // the user activates the render window (a taskbar, a click)
    RestorePanel,  // the manager restores the panel by itself
    ManagerEnds,   // abruptly: the server maps the windows again, the render window on top
    ManagerStarts, // and takes over the windows as they are
    RaiseMain,     // the render window raised (only without a manager does it go above)
    RestoreMain,   // the manager restores the render window by itself: no activation asked
};
constexpr Change kChanges[] = {Change::MinimiseMain, Change::MinimisePanel, Change::ActivateMain,
                               Change::RestorePanel, Change::ManagerEnds,   Change::ManagerStarts,
                               Change::RaiseMain,    Change::RestoreMain};
const char *Name(Change c) {
    constexpr const char *names[] = {"minimise the render window", "minimise the panel",
                                     "activate the render window", "the panel restored",
                                     "the manager ends",           "a manager starts",
                                     "raise the render window",    "the render window restored"};
    return names[int(c)];
}
// How soon the next change follows: after the program has settled, or quickly, before the
// panel's wait has run out.
constexpr int64_t kQuickMs[] = {-1, 200};

// The program's reports and actions, prompt or late: a report delivered this long after its
// change, with the states as they were then, and an action carried out this long after the look
// that took it, while the server's states move on. A look waits for the reports on their way,
// and reads the states as they are then.
constexpr int64_t kLatenesses[] = {0, 150};

struct Desktop {
    Desktop(const Manager &m, int64_t late) : manager(m), lateMs(late) {
        memory.decided = States();
    }
    const Manager &manager;
    const int64_t lateMs;
    bool runs = true;
    bool mainMapped = true, mainIconic = false;
    bool panelMapped = true, panelIconic = false, panelWithdrawn = false;
    bool panelAbove = true;
    int64_t mainIconicAt = kNever;              // a minimise of the render window still to come
    int64_t remapAt = kNever, raiseAt = kNever; // the undoing of the program's action to come
    bool undone = false, raised = false;
    int64_t now = 0;
    int64_t lastChange = 0;            // the last change not the program's own
    int64_t panelMinimisedAt = kNever; // the user's last minimise of the shown panel
    PanelMemory memory;
    std::vector<std::pair<int64_t, PanelAction>> actions; // at the look that took each
    struct Sent {
        int64_t at;
        ::Report report;
        ReportedWindow of;
        PanelStates states;
    };
    std::deque<Sent> sent;                                  // reports on their way
    std::deque<std::pair<int64_t, PanelAction>> toCarryOut; // actions on their way

    PanelStates States() const {
        PanelStates s;
        s.managerRuns = runs;
        s.mainViewable = mainMapped;
        s.mainMinimised = runs && mainIconic;
        s.panelShown = !panelWithdrawn;
        s.panelMinimised = runs && panelIconic && !panelWithdrawn;
        s.panelAbove = panelAbove;
        return s;
    }
    void Report(::Report r, ReportedWindow of) {
        if (lateMs == 0)
            memory = DecidePanel(memory, r, of, States(), now).next;
        else
            sent.push_back({now + lateMs, r, of, States()});
    }
    void MainIconic() {
        mainIconic = true;
        mainMapped = false;
        Report(::Report::WmState, ReportedWindow::RenderWindow);
    }
    void PanelIconic() {
        if (panelWithdrawn || panelIconic) return;
        panelIconic = true;
        panelMapped = false;
        Report(::Report::WmState, ReportedWindow::Panel);
    }
    void PanelNormal() {
        if (panelWithdrawn || !panelIconic) return;
        panelIconic = false;
        panelMapped = true;
        Report(::Report::WmState, ReportedWindow::Panel);
    }
    void Apply(PanelAction a) {
        switch (a) {
        case PanelAction::None:
            break;
        case PanelAction::Withdraw:
            panelWithdrawn = true;
            panelIconic = false;
            panelMapped = false;
            Report(::Report::MapState, ReportedWindow::Panel);
            if (manager.undoesOnce && runs && !undone) undone = true, remapAt = now + 50;
            break;
        case PanelAction::Show:
            if (manager.leavesIconicAtShow && runs && panelIconic && !panelWithdrawn) break;
            // Mapped in the normal state, and raised.
            panelWithdrawn = false;
            panelIconic = false;
            panelMapped = true;
            panelAbove = true;
            Report(::Report::MapState, ReportedWindow::Panel);
            break;
        case PanelAction::AskToIconify:
            if (!runs || manager.ignoresRequests) break;
            if (manager.minimisesGroup || manager.transientFirst) PanelIconic();
            MainIconic();
            break;
        case PanelAction::Restack:
            panelAbove = true;
            Report(::Report::Stacking, ReportedWindow::Panel);
            if (manager.undoesOnce && !raised) raised = true, raiseAt = now + 50;
            break;
        }
    }
    // What the manager and the server do later by themselves.
    void Later() {
        lastChange = now;
        if (mainIconicAt <= now) {
            mainIconicAt = kNever;
            if (runs && !mainIconic) MainIconic();
        }
        if (remapAt <= now) {
            remapAt = kNever;
            if (runs && panelWithdrawn) {
                panelWithdrawn = false;
                panelMapped = true;
                Report(::Report::MapState, ReportedWindow::Panel);
            }
        }
        if (raiseAt <= now) {
            raiseAt = kNever;
            if (!runs && !panelWithdrawn) {
                panelAbove = false;
                Report(::Report::Stacking, ReportedWindow::RenderWindow);
            }
        }
    }
    // Time passes: what the manager does later, the reports and actions on their way and the
    // program's looks, in time order.
    void RunUntil(int64_t until) {
        for (;;) {
            const int64_t later = std::min({mainIconicAt, remapAt, raiseAt});
            const int64_t report = sent.empty() ? kNever : sent.front().at;
            const int64_t action = toCarryOut.empty() ? kNever : toCarryOut.front().first;
            // A look waits for the reports on their way (LookWhenCaughtUp).
            const int64_t look = sent.empty() ? memory.lookAt : kNever;
            const int64_t next = std::min({later, report, action, look});
            if (next > until) break;
            now = std::max(now, next);
            if (later <= now) {
                Later();
            } else if (report <= now) {
                const Sent r = sent.front();
                sent.pop_front();
                memory = DecidePanel(memory, r.report, r.of, r.states, now).next;
            } else if (action <= now) {
                const PanelAction a = toCarryOut.front().second;
                toCarryOut.pop_front();
                Apply(a);
            } else {
                const PanelStep s =
                    DecidePanel(memory, ::Report::Look, ReportedWindow::Neither, States(), now);
                memory = s.next;
                if (s.action == PanelAction::None) continue;
                actions.emplace_back(now, s.action);
                if (lateMs == 0)
                    Apply(s.action);
                else
                    toCarryOut.emplace_back(now + lateMs, s.action);
            }
        }
        now = std::max(now, until);
    }
    void Settle() { RunUntil(now + 60000); }

    void Make(Change c) {
        lastChange = now;
        switch (c) {
        case Change::MinimiseMain:
            if (!runs || mainIconic || mainIconicAt != kNever) return;
            if (manager.transientFirst) {
                PanelIconic();
                mainIconicAt = now + 300;
                return;
            }
            if (manager.minimisesGroup) PanelIconic();
            MainIconic();
            return;
        case Change::MinimisePanel:
            if (!runs || panelWithdrawn || panelIconic) return;
            panelMinimisedAt = now;
            PanelIconic();
            if (manager.minimisesGroup) MainIconic();
            return;
        case Change::ActivateMain:
            Report(::Report::Activated, ReportedWindow::RenderWindow);
            if (!runs) {
                panelAbove = false; // raised above everything, the panel too
                Report(::Report::Stacking, ReportedWindow::RenderWindow);
                return;
            }
            mainIconicAt = kNever;
            if (mainIconic) {
                mainIconic = false;
                mainMapped = true;
                Report(::Report::WmState, ReportedWindow::RenderWindow);
            }
            if (manager.restoresTransient) PanelNormal();
            return;
        case Change::RestorePanel:
            if (runs) PanelNormal();
            return;
        case Change::ManagerEnds:
            if (!runs) return;
            // The records stay behind, but count for nothing; the server maps what the manager
            // had, the render window last.
            runs = false;
            mainIconicAt = kNever;
            Report(::Report::Manager, ReportedWindow::Neither);
            if (!panelWithdrawn) panelMapped = true;
            mainMapped = true;
            panelAbove = panelWithdrawn;
            Report(::Report::MapState, ReportedWindow::RenderWindow);
            return;
        case Change::ManagerStarts:
            if (runs) return;
            // It takes the windows over as they are, in the normal state; the stay-on-top
            // panel above.
            runs = true;
            mainIconic = panelIconic = false;
            panelAbove = true;
            Report(::Report::Manager, ReportedWindow::Neither);
            return;
        case Change::RaiseMain:
            if (runs) return; // the manager keeps the panel above
            panelAbove = panelWithdrawn;
            Report(::Report::Stacking, ReportedWindow::RenderWindow);
            return;
        case Change::RestoreMain:
            if (!runs || !mainIconic) return;
            mainIconic = false;
            mainMapped = true;
            Report(::Report::WmState, ReportedWindow::RenderWindow);
            if (manager.restoresTransient) PanelNormal();
            return;
        }
    }
};

struct Sequence {
    std::vector<std::pair<Change, int64_t>> changes; // each with the gap after it
};

std::string Describe(const Manager &m, int64_t late, const Sequence &s) {
    std::string d = std::string(m.name) + (late ? " (the program late)" : "") + ":";
    for (const auto &[c, gap] : s.changes)
        d += std::string(" ") + Name(c) + (gap < 0 ? ";" : " and quickly");
    return d;
}

// What the program promises of the windows, checked once it has settled after the sequence:
// wherever the render window is shown, the panel is shown above it; while the program is
// minimised, the panel is out of sight: withdrawn, or kept minimised by the manager.
std::string Broken(const Desktop &d) {
    const PanelStates now = d.States();
    if (now.MainShown() && !(now.panelShown && !now.panelMinimised && now.panelAbove))
        return "the render window shown without the panel above it";
    if (now.mainMinimised && now.panelShown && !now.panelMinimised)
        return "the panel shown while the program is minimised";
    return "";
}

// The sequence made on the desktop, the program's actions taken, and what it broke, if anything.
// The promises hold once the program has settled: within kPanelSettlesMs of the last change not
// its own (and the model's lateness on each round of a look, its action and the report of it).
std::string Walk(Desktop &d, const Sequence &seq) {
    // Per change: the actions the looks after it took.
    std::vector<std::size_t> actionsBefore;
    for (std::size_t i = 0; i < seq.changes.size(); ++i) {
        const auto &[c, gap] = seq.changes[i];
        actionsBefore.push_back(d.actions.size());
        d.Make(c);
        if (i + 1 == seq.changes.size()) break;
        if (gap < 0)
            d.Settle();
        else
            d.RunUntil(d.now + gap);
    }
    const int64_t bound = kPanelSettlesMs + 2 * d.lateMs * (kActionTries + 3);
    while (d.now < d.lastChange + bound) d.RunUntil(d.lastChange + bound);
    std::string broken = Broken(d);
    const std::size_t settled = d.actions.size();
    d.Settle();
    actionsBefore.push_back(d.actions.size());
    if (broken.empty() && d.actions.size() > settled)
        broken = "acted again after " + std::to_string(bound) + " ms: not settled by then";
    // The user's restore stands: the render window activated last is shown. (A late program's
    // request to iconify taken before the activation may reach the manager after it.)
    const Change last = seq.changes.back().first;
    if (broken.empty() && d.lateMs == 0 && last == Change::ActivateMain && d.runs &&
        !d.States().MainShown())
        broken = "the render window activated last not shown";
    // The user's minimise of the shown panel, made last, minimises the program, where the
    // manager carries out the request to iconify.
    if (broken.empty() && last == Change::MinimisePanel && d.panelMinimisedAt == d.lastChange &&
        d.runs && !d.manager.ignoresRequests && !d.States().mainMinimised)
        broken = "the panel minimised last, and the render window not minimised";
    // A request to iconify only for a minimise of the panel on its own, once for each; never
    // after an activation of the render window that came after it.
    int requests = 0;
    bool activated = false, panelMinimised = false;
    for (std::size_t i = 0; i < seq.changes.size() && broken.empty(); ++i) {
        const Change c = seq.changes[i].first;
        if (c == Change::MinimisePanel) requests = 0, panelMinimised = true;
        if (c == Change::ActivateMain) activated = true, panelMinimised = false;
        if (c == Change::MinimisePanel) activated = false;
        for (std::size_t a = actionsBefore[i]; a < actionsBefore[i + 1]; ++a) {
            if (d.actions[a].second != PanelAction::AskToIconify) continue;
            if (activated)
                broken = "an activation undone by a request to iconify";
            else if (!panelMinimised)
                broken = "a request to iconify without a minimise of the panel";
            else if (++requests > 1)
                broken = "asked twice for one minimise of the panel";
        }
    }
    return broken;
}

// The longest sequences walked, and of those every kLongestStride-th: all of them in the normal
// build; a sample in a sanitizer build, which takes twenty times as long for each (a stride
// prime to the number of steps, so that every step still stands at every place).
#ifndef WAVECLOUD_LONGEST_STRIDE
#define WAVECLOUD_LONGEST_STRIDE 1
#endif
constexpr std::size_t kLongestStride = WAVECLOUD_LONGEST_STRIDE;

// Each manager, with the program prompt or late.
struct DesktopCase {
    const Manager *manager;
    int64_t late;
};
std::vector<DesktopCase> DesktopCases() {
    std::vector<DesktopCase> cases;
    for (const Manager &m : kManagers)
        for (const int64_t late : kLatenesses) cases.push_back({&m, late});
    return cases;
}
void PrintTo(const DesktopCase &c, std::ostream *os) {
    *os << c.manager->name << (c.late ? " late" : "");
}

class EverySequence : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(EverySequence, KeepsThePromises) {
    constexpr int kLength = 5;
    const Manager &manager = *GetParam().manager;
    const int64_t late = GetParam().late;
    std::size_t walked = 0;
    std::vector<std::pair<Change, int64_t>> steps;
    for (Change c : kChanges)
        for (int64_t gap : kQuickMs) steps.emplace_back(c, gap);
    for (int length = 1; length <= kLength; ++length) {
        std::size_t total = 1;
        for (int i = 0; i < length; ++i) total *= steps.size();
        const std::size_t stride = length == kLength ? kLongestStride : 1;
        for (std::size_t code = 0; code < total; code += stride) {
            Sequence seq;
            for (std::size_t k = code, i = 0; i < std::size_t(length); ++i, k /= steps.size())
                seq.changes.push_back(steps[k % steps.size()]);
            Desktop d(manager, late);
            ++walked;
            const std::string broken = Walk(d, seq);
            if (broken.empty()) continue;
            std::string actions;
            for (const auto &[t, a] : d.actions)
                actions += " " + std::to_string(t) + " ms " + Name(a) + ";";
            FAIL() << Describe(manager, late, seq) << "\n  " << broken << "\n  actions:" << actions
                   << "\n  the program's mode: " << Name(d.memory.mode);
        }
    }
    std::printf("%zu sequences walked\n", walked);
}

INSTANTIATE_TEST_SUITE_P(Desktops, EverySequence, ::testing::ValuesIn(DesktopCases()),
                         [](const auto &info) {
                             return std::string(info.param.manager->name) +
                                    (info.param.late ? "_late" : "");
                         });

// ---- The look, once caught up with the reports -------------------------------------------
//
// The program's side of the decision (Unit2) with a window system of the test's own: the
// states it has now, the reports it has sent that the program has not handled yet, and the
// catch-up that comes back behind them. What the program posts to its event loop runs ahead
// of what the window system has sent meanwhile, as it does where those events have not yet
// been read.

struct Program {
    PanelStates states; // as the window system has them now
    PanelMemory memory;
    int64_t now = 0;
    std::vector<std::pair<int64_t, PanelAction>> actions;
    std::deque<std::function<void()>> sent;   // by the window system, in its order
    std::deque<std::function<void()>> posted; // to the event loop
    std::function<void()> afterNextRead;      // a change just after the program reads the states
    LookSteps steps{[this] {
                        const PanelStates read = states;
                        if (auto change = std::exchange(afterNextRead, nullptr)) change();
                        return read;
                    },
                    [this](std::function<void()> caughtUp) { sent.push_back(std::move(caughtUp)); },
                    [this](std::function<void()> run) { posted.push_back(std::move(run)); },
                    [this](const PanelStates &looked) {
                        const PanelStep s = DecidePanel(memory, ::Report::Look,
                                                        ReportedWindow::Neither, looked, now);
                        memory = s.next;
                        if (s.action != PanelAction::None) actions.emplace_back(now, s.action);
                        Apply(s.action);
                    }};

    Program() { memory.decided = states = Shown(); }
    static PanelStates Shown() {
        PanelStates s;
        s.managerRuns = s.mainViewable = s.panelShown = true;
        return s;
    }
    // A change the window system makes now; its report is on its way to the program.
    void Change(const std::function<void(PanelStates &)> &edit, ::Report report,
                ReportedWindow of) {
        edit(states);
        sent.push_back(
            [this, report, of] { memory = DecidePanel(memory, report, of, states, now).next; });
    }
    // The action carried out, as a manager that ignores the request to iconify would.
    void Apply(PanelAction action) {
        if (action == PanelAction::Withdraw || action == PanelAction::Show)
            Change([action](PanelStates &s) { s.panelShown = action == PanelAction::Show; },
                   ::Report::MapState, ReportedWindow::Panel);
        if (action == PanelAction::Show) states.panelMinimised = false;
    }
    // The program handles everything on its way, and all that follows from it.
    void HandleAll() {
        while (!posted.empty() || !sent.empty()) {
            std::deque<std::function<void()>> &from = posted.empty() ? sent : posted;
            const std::function<void()> run = std::move(from.front());
            from.pop_front();
            run();
        }
    }
    // Time passes: each look that falls due before then is taken, ahead of what the window
    // system sent meanwhile (a due timer runs ahead of its events).
    void RunUntil(int64_t until) {
        for (;;) {
            if (memory.lookAt <= until) {
                now = std::max(now, memory.lookAt);
                LookWhenCaughtUp(steps);
            } else if (sent.empty()) {
                break;
            }
            HandleAll();
        }
        now = std::max(now, until);
    }
    std::string Actions() const {
        std::string s;
        for (const auto &[t, a] : actions) s += std::to_string(t) + " ms " + Name(a) + "; ";
        return s.empty() ? "nothing" : s;
    }
};

const auto kMinimiseMain = [](PanelStates &s) { s.mainMinimised = true; };
const auto kMinimisePanel = [](PanelStates &s) { s.panelMinimised = true; };
const auto kNoChange = [](PanelStates &) {};

// The render window minimised just after the look read the states, and reported before the
// look's catch-up comes back: the look is taken on the states after it, and withdraws the
// panel. (Taken on those before, it would find nothing to do and look no more.)
TEST(CaughtUpLook, ActsOnTheStatesAfterItsCatchUp) {
    Program p;
    p.Change(kNoChange, Report::Record, ReportedWindow::RenderWindow);
    p.HandleAll();
    p.afterNextRead = [&] {
        p.Change(kMinimiseMain, Report::WmState, ReportedWindow::RenderWindow);
    };
    p.RunUntil(10 * kSettleMs);
    EXPECT_EQ(p.Actions(), std::to_string(kSettleMs) + " ms withdraw the panel; ");
    EXPECT_EQ(p.memory.lookAt, kNever);
}

// The panel minimised on its own, and the render window activated just before the panel's
// wait runs out, its report not yet handled when the look falls due: the look waits for it,
// and shows the panel rather than asking to iconify the render window the user brought back.
TEST(CaughtUpLook, WaitsForTheReportsSentBeforeIt) {
    Program p;
    p.Change(kMinimisePanel, Report::WmState, ReportedWindow::Panel);
    const int64_t aloneAt = kSettleMs + kPanelAloneMs;
    p.RunUntil(aloneAt - 1);
    ASSERT_EQ(p.memory.lookAt, aloneAt);
    p.Change(kNoChange, Report::Activated, ReportedWindow::RenderWindow);
    p.RunUntil(aloneAt + 10 * kSettleMs);
    EXPECT_EQ(p.Actions(), std::to_string(aloneAt) + " ms show the panel; ");
}

// Reports without a break, the first of them the render window's minimise: the look falls due
// at most the settle after the first, not put off by every new one.
TEST(CaughtUpLook, ComesAtMostTheSettleAfterTheFirstOfABurst) {
    Program p;
    p.Change(kMinimiseMain, Report::WmState, ReportedWindow::RenderWindow);
    for (int64_t t = 0; t < 10 * kSettleMs; t += kSettleMs / 10) {
        p.RunUntil(t);
        p.Change(kNoChange, Report::Record, ReportedWindow::RenderWindow);
    }
    p.RunUntil(20 * kSettleMs);
    EXPECT_EQ(p.Actions(), std::to_string(kSettleMs) + " ms withdraw the panel; ");
}

} // namespace
