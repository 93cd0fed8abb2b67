// The program's X traffic per operation, beside a bare loop: a bare window with its own GL
// context making the same GL calls and swap. Requests sent and round trips waited for are
// counted for the whole process (XTraffic.h), but for the benchmark's own connection, which
// drives the server as a user and a window manager would. The program runs in this process,
// started by its own start function, on an Xvfb of the benchmark's own, under openbox and then
// without a manager; everything it starts ends with it.
//
//   bench_x_traffic [--benchmark_filter=...]      (needs Xvfb and openbox, no DISPLAY)
//
// Cases, the program's beside the bare loop's where there is one:
//   Frame/Tick      one tick of the animation timer while shown (the state asked for, a frame)
//   Frame/Paint     one frame alone (FormPaint: drawing, swap, glFinish)
//   Frame/Bare      the bare loop's frame
//   MinimisedTick   one tick while minimised (target: no request at all)
//   MinimiseRestore the panel minimised until both windows are hidden (minimise_*), the render
//                   window activated (_NET_ACTIVE_WINDOW) until both are shown (restore_*), each
//                   with 200 ms after it
//   Moves           100 moves of another client's window, with the timer stopped: what the
//                   program sends beyond its frames (the bare loop's window shown, no frames)
//   MinimiseLatency time from the panel's minimise until the render window is hidden (target 1 s)
//   RaiseLatency    without a manager, from a raise of the render window above the panel until
//                   the panel stands above it again (target 0.5 s)
// At the end the program's figures are given as ratios to the bare loop's.

#include "XBench.h"
#include "XTraffic.h"

#include "ControlValues.h"
#include "Unit1.h"
#include "Unit2.h"

#include <benchmark/benchmark.h>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSlider>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace xbench;
using xtraffic::Counts;

namespace {

std::unique_ptr<Probe> probe;
std::unique_ptr<Manager> manager;

// The last figures of each case, per operation, for the ratios at the end.
struct Figures {
    Counts counts;
    double iterations = 1, seconds = 0;
};
std::map<std::string, Figures> figures;

void Keep(const std::string &name, benchmark::State &state, const Counts &counts, double seconds) {
    figures[name] = {counts, double(state.iterations()), seconds};
}

// The windows as the case needs them: under openbox or without a manager, both shown (and,
// without a manager, the panel above the render window).
bool Need(bool withManager, benchmark::State &state) {
    if (withManager)
        manager->Start();
    else
        manager->Stop();
    const bool ready = HandleEventsUntil([&] {
        return probe->Shown(RenderWindow()) && probe->Shown(Panel()) &&
               (withManager || probe->Above(Panel(), RenderWindow()));
    });
    if (!ready) state.SkipWithError("the program's windows are not both shown");
    HandleEventsFor(200);
    return ready;
}

// The animation timer stopped for the case's length: only what the case does counts.
struct TimerStopped {
    TimerStopped() { MainForm->Timer1.SetEnabled(false); }
    ~TimerStopped() { MainForm->Timer1.SetEnabled(true); }
};

// Every frame case draws the same 40 frames: one wave period from phase 0 at the default Wave
// Speed (a frame's cost swings with the phase), "Use rotate" off so that ticks draw the same
// picture as frames alone.
constexpr int kFramesPerCase = 40;
struct SameFrames {
    SameFrames() {
        Form2->CheckBox(Box::CheckBox1)->setChecked(false);
        MainForm->WavePhase = 0.0;
        MainForm->RotationSteps = 0.0;
    }
    ~SameFrames() { Form2->CheckBox(Box::CheckBox1)->setChecked(true); }
};

// The bare loop, its window shown beside the program's.
std::unique_ptr<BareLoop> ShowBare(benchmark::State &state) {
    auto bare = std::make_unique<BareLoop>(900, 600);
    if (!bare->Ready() || !HandleEventsUntil([&] { return probe->Shown(bare->Window()); })) {
        state.SkipWithError("the bare window did not show");
        return nullptr;
    }
    HandleEventsFor(200);
    return bare;
}

// Runs one operation per iteration, counting and timing only what it does; events are handled
// between.
template <class Op> Counts CountEach(benchmark::State &state, Op op, double *seconds = nullptr) {
    Counts total;
    double spent = 0;
    Effort effort;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Effort effortBefore = EffortNow();
        const Counts before = xtraffic::Now();
        op();
        total += xtraffic::Now() - before;
        const Effort used = EffortNow() - effortBefore;
        effort.cpuSeconds += used.cpuSeconds;
        effort.minorFaults += used.minorFaults;
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        spent += took;
        state.SetIterationTime(took);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    if (seconds) *seconds = spent;
    // CPU time of all threads and minor page faults per operation: less at the load's mercy.
    const auto per = benchmark::Counter::kAvgIterations;
    state.counters["cpu_ms"] = benchmark::Counter(1000 * effort.cpuSeconds, per);
    state.counters["faults"] = benchmark::Counter(effort.minorFaults, per);
    return total;
}

void Frame(benchmark::State &state, const char *name, void (*frame)()) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    SameFrames same;
    double seconds = 0;
    const Counts total = CountEach(state, frame, &seconds);
    xtraffic::Report(state, total);
    Keep(name, state, total, seconds);
}

void FrameTick(benchmark::State &state) {
    Frame(state, "Frame/Tick", [] { MainForm->Timer1Timer(); });
}

void FramePaint(benchmark::State &state) {
    Frame(state, "Frame/Paint", [] { MainForm->FormPaint(); });
}

void FrameBare(benchmark::State &state) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    const auto bare = ShowBare(state);
    if (!bare) return;
    bare->Reset();
    Counts total;
    double seconds = 0;
    Effort effort;
    for (auto _ : state) {
        const BareLoop::Result r = bare->Frames(1);
        total += r.counts;
        seconds += r.seconds;
        effort.cpuSeconds += r.effort.cpuSeconds;
        effort.minorFaults += r.effort.minorFaults;
        state.SetIterationTime(r.seconds);
    }
    const auto per = benchmark::Counter::kAvgIterations;
    state.counters["cpu_ms"] = benchmark::Counter(1000 * effort.cpuSeconds, per);
    state.counters["faults"] = benchmark::Counter(effort.minorFaults, per);
    xtraffic::Report(state, total);
    Keep("Frame/Bare", state, total, seconds);
}

void MinimisedTickProgram(benchmark::State &state) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    probe->Iconify(RenderWindow());
    if (!HandleEventsUntil(
            [] { return !probe->Shown(RenderWindow()) && !probe->Shown(Panel()); })) {
        state.SkipWithError("the windows were not minimised");
        return;
    }
    HandleEventsFor(200);
    const Counts total = CountEach(state, [] { MainForm->Timer1Timer(); });
    xtraffic::Report(state, total);
    Keep("MinimisedTick/Program", state, total, 0);
    probe->Activate(RenderWindow());
}

void MinimisedTickBare(benchmark::State &state) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    const auto bare = ShowBare(state);
    if (!bare) return;
    const xcb_window_t w = bare->Window();
    probe->Iconify(w);
    if (!HandleEventsUntil([w] { return !probe->Shown(w); })) {
        state.SkipWithError("the bare window was not minimised");
        return;
    }
    HandleEventsFor(200);
    // A bare loop's tick: a frame where the toolkit has the window exposed.
    Counts total;
    for (auto _ : state) {
        const BareLoop::Result r = bare->Ticks(1);
        total += r.counts;
        state.SetIterationTime(r.seconds);
    }
    xtraffic::Report(state, total);
    Keep("MinimisedTick/Bare", state, total, 0);
}

// The program's frame beside the bare loop's, one after the other in each iteration, so that
// the machine's load weighs on both alike; frame times in ms and their ratio.
void FramePaintBesideBare(benchmark::State &state) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    const auto bare = ShowBare(state);
    if (!bare) return;
    SameFrames same;
    bare->Reset();
    double program = 0, alone = 0;
    Effort programEffort, bareEffort;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Effort before = EffortNow();
        MainForm->FormPaint();
        program += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Effort spent = EffortNow() - before;
        programEffort.cpuSeconds += spent.cpuSeconds;
        programEffort.minorFaults += spent.minorFaults;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const BareLoop::Result r = bare->Frames(1);
        alone += r.seconds;
        bareEffort.cpuSeconds += r.effort.cpuSeconds;
        bareEffort.minorFaults += r.effort.minorFaults;
        state.SetIterationTime(0.001);
    }
    const double n = double(state.iterations());
    state.counters["program_ms"] = 1000 * program / n;
    state.counters["bare_ms"] = 1000 * alone / n;
    state.counters["program/bare"] = program / alone;
    // CPU time of all threads and minor page faults, per frame: less at the mercy of the load.
    state.counters["program_cpu_ms"] = 1000 * programEffort.cpuSeconds / n;
    state.counters["bare_cpu_ms"] = 1000 * bareEffort.cpuSeconds / n;
    state.counters["program_faults"] = programEffort.minorFaults / n;
    state.counters["bare_faults"] = bareEffort.minorFaults / n;
}

// At the fastest Speed, the timer drawing as fast as it can, beside the bare loop drawing back
// to back for as long: the frames a second of each, one after the other, three times.
void FastestBesideBare(benchmark::State &state) {
    if (!Need(true, state)) return;
    const auto bare = ShowBare(state);
    if (!bare) return;
    QSlider *speed = Form2->TrackBar(Slider::TrackBar1);
    speed->setValue(RangeOf(Slider::TrackBar1).min);
    double programFrames = 0, programSeconds = 0, bareFrames = 0, bareSeconds = 0;
    Effort programEffort, bareEffort;
    for (auto _ : state) {
        const Counts before = xtraffic::Now();
        const Effort effortBefore = EffortNow();
        const auto start = std::chrono::steady_clock::now();
        HandleEventsFor(2000);
        programSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        programFrames += double((xtraffic::Now() - before).swaps);
        const Effort spent = EffortNow() - effortBefore;
        programEffort.cpuSeconds += spent.cpuSeconds;
        programEffort.minorFaults += spent.minorFaults;
        MainForm->Timer1.SetEnabled(false);
        const BareLoop::Result r = bare->Run(2.0);
        MainForm->Timer1.SetEnabled(true);
        bareFrames += double(r.counts.swaps);
        bareSeconds += r.seconds;
        bareEffort.cpuSeconds += r.effort.cpuSeconds;
        bareEffort.minorFaults += r.effort.minorFaults;
        state.SetIterationTime(4.0);
    }
    state.counters["program_cpu_ms"] = 1000 * programEffort.cpuSeconds / programFrames;
    state.counters["bare_cpu_ms"] = 1000 * bareEffort.cpuSeconds / bareFrames;
    state.counters["program_faults"] = programEffort.minorFaults / programFrames;
    state.counters["bare_faults"] = bareEffort.minorFaults / bareFrames;
    speed->setValue(RangeOf(Slider::TrackBar1).def);
    state.counters["program_fps"] = programFrames / programSeconds;
    state.counters["bare_fps"] = bareFrames / bareSeconds;
    state.counters["frame_cost_program/bare"] =
        (programSeconds / programFrames) / (bareSeconds / bareFrames);
}

Counts programMark; // where the program's counts of a case started

// One minimise and one restore of a pair of windows (the bare loop's: its window alone).
// The counts are those of the process that owns the windows: mark starts them, since gives them.
template <class Hidden, class Shown, class Mark, class Since>
void MinimiseRestore(benchmark::State &state, const char *name, xcb_window_t minimised,
                     xcb_window_t activated, Hidden hidden, Shown shown, Mark mark, Since since) {
    Counts down, up;
    for (auto _ : state) {
        mark();
        probe->Iconify(minimised);
        const bool wentDown = HandleEventsUntil(hidden);
        HandleEventsFor(200);
        down += since();
        mark();
        probe->Activate(activated);
        const bool cameUp = HandleEventsUntil(shown);
        HandleEventsFor(200);
        up += since();
        if (!wentDown || !cameUp) {
            state.SkipWithError(wentDown ? "not shown again" : "not hidden");
            return;
        }
    }
    xtraffic::Report(state, down, "minimise_");
    xtraffic::Report(state, up, "restore_");
    Keep(std::string(name) + "/minimise", state, down, 0);
    Keep(std::string(name) + "/restore", state, up, 0);
}

void MinimiseRestoreProgram(benchmark::State &state) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    MinimiseRestore(
        state, "MinimiseRestore/Program", Panel(), RenderWindow(),
        [] { return !probe->Shown(RenderWindow()) && !probe->Shown(Panel()); },
        [] { return probe->Shown(RenderWindow()) && probe->Shown(Panel()); },
        [] { programMark = xtraffic::Now(); }, [] { return xtraffic::Now() - programMark; });
}

void MinimiseRestoreBare(benchmark::State &state) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    const auto bare = ShowBare(state);
    if (!bare) return;
    const xcb_window_t w = bare->Window();
    MinimiseRestore(
        state, "MinimiseRestore/Bare", w, w, [w] { return !probe->Shown(w); },
        [w] { return probe->Shown(w); }, [&] { bare->Mark(); },
        [&] { return bare->SinceMark().counts; });
}

// 100 moves of another client's window while the events are handled: mark starts the counts
// of the process that handles them, since gives them.
template <class Handle, class Mark, class Since>
void Moves(benchmark::State &state, const char *name, Handle handle, Mark mark, Since since) {
    const xcb_window_t other = probe->MakeWindow(100, 700, 200, 150);
    if (!HandleEventsUntil([other] { return probe->Shown(other); })) {
        state.SkipWithError("the other window did not show");
        return;
    }
    HandleEventsFor(200);
    Counts total;
    for (auto _ : state) {
        mark();
        for (int i = 1; i <= 100; ++i) {
            probe->Move(other, 100 + 4 * i, 700 + (i % 2));
            handle();
        }
        probe->RoundTrip();
        HandleEventsFor(50);
        total += since();
    }
    xcb_destroy_window(probe->Connection(), other);
    probe->RoundTrip();
    xtraffic::Report(state, total);
    state.counters["frames"] =
        benchmark::Counter(double(total.swaps), benchmark::Counter::kAvgIterations);
    Keep(name, state, total, 0);
}

void MovesProgram(benchmark::State &state) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    Moves(
        state, "Moves/Program", [] { QCoreApplication::processEvents(QEventLoop::AllEvents); },
        [] { programMark = xtraffic::Now(); }, [] { return xtraffic::Now() - programMark; });
}

// The bare loop handles its events by itself between its frames; here it draws none.
void MovesBare(benchmark::State &state) {
    if (!Need(true, state)) return;
    TimerStopped stopped;
    const auto bare = ShowBare(state);
    if (!bare) return;
    Moves(
        state, "Moves/Bare", [] {}, [&] { bare->Mark(); },
        [&] { return bare->SinceMark().counts; });
}

// From the panel's minimise until the render window is hidden, the timer running as usual.
void MinimiseLatency(benchmark::State &state) {
    if (!Need(true, state)) return;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        probe->Iconify(Panel());
        const bool hidden = HandleEventsUntil([] { return !probe->Shown(RenderWindow()); });
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        probe->Activate(RenderWindow());
        const bool back =
            HandleEventsUntil([] { return probe->Shown(RenderWindow()) && probe->Shown(Panel()); });
        if (!hidden || !back) {
            state.SkipWithError(hidden ? "not shown again" : "not hidden");
            return;
        }
        HandleEventsFor(200);
    }
}

// Without a manager: from a raise of the render window until the panel stands above it again.
void RaiseLatency(benchmark::State &state) {
    if (!Need(false, state)) return;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        probe->Raise(RenderWindow());
        const bool above = HandleEventsUntil([] { return probe->Above(Panel(), RenderWindow()); });
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!above) {
            state.SkipWithError("the panel did not come above again");
            return;
        }
        HandleEventsFor(200);
    }
}

BENCHMARK(FrameTick)->Name("Frame/Tick")->Unit(benchmark::kMillisecond)->Iterations(kFramesPerCase);
BENCHMARK(FramePaint)
    ->Name("Frame/Paint")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kFramesPerCase);
BENCHMARK(FrameBare)->Name("Frame/Bare")->Unit(benchmark::kMillisecond)->Iterations(kFramesPerCase);
BENCHMARK(FramePaintBesideBare)
    ->Name("Frame/PaintBesideBare")
    ->UseManualTime()
    ->Iterations(kFramesPerCase);
BENCHMARK(FastestBesideBare)
    ->Name("Fastest/BesideBare")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK(MinimisedTickProgram)->Name("MinimisedTick/Program")->Iterations(100);
BENCHMARK(MinimisedTickBare)->Name("MinimisedTick/Bare")->Iterations(100);
BENCHMARK(MinimiseRestoreProgram)
    ->Name("MinimiseRestore/Program")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(MinimiseRestoreBare)
    ->Name("MinimiseRestore/Bare")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(MovesProgram)->Name("Moves/Program")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(MovesBare)->Name("Moves/Bare")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(MinimiseLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(RaiseLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

double PerOp(uint64_t count, const Figures &f) {
    return count / f.iterations;
}

void PrintRatios() {
    std::printf("\nPer operation, program beside the bare loop:\n");
    std::printf("%-34s %10s %12s %10s\n", "case", "requests", "round trips", "ms");
    for (const auto &[name, f] : figures)
        std::printf("%-34s %10.2f %12.2f %10.3f\n", name.c_str(), PerOp(f.counts.requests, f),
                    PerOp(f.counts.roundTrips, f),
                    f.seconds ? 1000 * f.seconds / f.iterations : 0.0);
    const auto ratio = [](const char *a, const char *b) {
        if (!figures.count(a) || !figures.count(b)) return;
        const Figures &p = figures[a], &q = figures[b];
        std::printf("time %s / %s: %.3f\n", a, b,
                    (p.seconds / p.iterations) / (q.seconds / q.iterations));
    };
    ratio("Frame/Tick", "Frame/Bare");
    ratio("Frame/Paint", "Frame/Bare");
}

} // namespace

int main(int argc, char **argv) try {
    if (int code; RunAsBareLoop(argc, argv, code)) return code;
    benchmark::Initialize(&argc, argv);
    // The toolkit's note of each client message it does not know (openbox's answer to a
    // minimise) would bury the figures.
    if (!getenv("QT_LOGGING_RULES")) setenv("QT_LOGGING_RULES", "qt.qpa.xcb.warning=false", 1);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    XServer server({"-screen", "0", "1600x1200x24", "-nolisten", "tcp"});
    setenv("DISPLAY", server.Display().c_str(), 1);
    probe = std::make_unique<Probe>(server.Display());
    manager = std::make_unique<Manager>(*probe);
    manager->Start();
    const int code = RunProgram(*probe, [] {
        benchmark::RunSpecifiedBenchmarks();
        PrintRatios();
    });
    benchmark::Shutdown();
    manager->Stop();
    manager.reset();
    probe.reset();
    return code;
} catch (const std::exception &e) {
    // Returning, rather than ending at the throw, leaves nothing behind.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
