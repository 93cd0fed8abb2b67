// Real frames drawn by Mesa in the render window, beside a floor: the identical GL call
// sequence replayed from values computed beforehand, with nothing else; and whole ticks, which
// ask the X server for the window's state before they draw the same frames. Each iteration draws
// 40 frames from phase 0, one whole wave period at the default Wave Speed, because a frame's
// cost swings with the phase. Needs an X display (xvfb-run -a bench/bench_frame).

#include "ColorRamp.h"
#include "ControlValues.h"
#include "FloatingPoint.h"
#include "Unit1.h"
#include "Wave.h"

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QTest>

#include <GL/gl.h>
#include <GL/glu.h>

#include <array>
#include <cmath>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kFrames = 40;
constexpr int kPoints = 25 * 25 * 25;

TMainForm *form = nullptr;

void Present() {
    form->GLContext->swapBuffers(form);
    glFinish();
}

void ReportPeakMemory(benchmark::State &state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}

void RealFrames(benchmark::State &state) {
    for (auto _ : state) {
        form->WavePhase = 0.0;
        for (int f = 0; f < kFrames; ++f) form->FormPaint();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    ReportPeakMemory(state);
}

// The same frames drawn by the timer's handler, which first asks the X server whether the
// window is viewable and not minimised. "Use rotate" is off, so the picture is RealFrames' own.
void RealTicks(benchmark::State &state) {
    Controls.SetChecked(Box::CheckBox1, false);
    for (auto _ : state) {
        form->WavePhase = 0.0;
        for (int f = 0; f < kFrames; ++f) form->Timer1Timer();
    }
    Controls.Reset();
    state.SetItemsProcessed(state.iterations() * kFrames);
    ReportPeakMemory(state);
}

// What the lattice hands the GL in one frame.
struct FrameValues {
    std::array<float, kPoints> size;
    std::array<std::array<float, 3>, kPoints> colour;
};

std::vector<FrameValues> ComputeFrames() {
    std::vector<FrameValues> frames(kFrames);
    *Animation.WavePhase = 0.0;
    for (FrameValues &frame : frames) {
        int p = 0;
        for (int i = -12; i <= 12; ++i)
            for (int j = -12; j <= 12; ++j)
                for (int k = -12; k <= 12; ++k, ++p) {
                    frame.size[p] = float(WaveFunction(i / 12.0, j / 12.0, k / 12.0) * 5);
                    int R, G, B;
                    ColorRamp(std::fabs(WaveFunction(i, j, k)) * 1200, R, G, B);
                    frame.colour[p] = {float(R / 255.0), float(G / 255.0), float(B / 255.0)};
                }
    }
    return frames;
}

void Replay(const FrameValues &frame, const std::array<std::array<float, 3>, kPoints> &vertex) {
    glClearColor(0.0f, 0.1f, 0.2f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0, 0, 10, 0, 0, -1, 0, 1, 0);
    glRotatef(0.0f, -1.0f, -1.0f, -1.0f);
    glScalef(1.0f, 1.0f, 1.0f);
    glTranslatef(0.0f, 0.0f, 0.0f);
    glEnable(GL_DEPTH_TEST);
    glColor3f(1, 1, 1);
    const float lines[][2][3] = {{{-1, 0, 0}, {1, 0, 0}},   {{0, -1, 0}, {0, 1, 0}},
                                 {{0, 0, -1}, {0, 0, 1}},   {{-1, 1, -1}, {-1, 1, 1}},
                                 {{1, -1, -1}, {1, -1, 1}}, {{-1, -1, -1}, {-1, -1, 1}}};
    const float strip[10][3] = {{1, 1, -1}, {-1, 1, -1}, {-1, -1, -1}, {1, -1, -1}, {1, 1, -1},
                                {1, 1, 1},  {-1, 1, 1},  {-1, -1, 1},  {1, -1, 1},  {1, 1, 1}};
    for (int n = 0; n < 3; ++n) {
        glBegin(GL_LINES);
        glVertex3fv(lines[n][0]);
        glVertex3fv(lines[n][1]);
        glEnd();
    }
    glBegin(GL_LINE_STRIP);
    for (const auto &v : strip) glVertex3fv(v);
    glEnd();
    for (int n = 3; n < 6; ++n) {
        glBegin(GL_LINES);
        glVertex3fv(lines[n][0]);
        glVertex3fv(lines[n][1]);
        glEnd();
    }
    for (int p = 0; p < kPoints; ++p) {
        glPointSize(frame.size[p]);
        glColor3fv(frame.colour[p].data());
        glBegin(GL_POINTS);
        glVertex3fv(vertex[p].data());
        glEnd();
    }
    Present();
}

void ReplayFloor(benchmark::State &state) {
    const std::vector<FrameValues> frames = ComputeFrames();
    std::array<std::array<float, 3>, kPoints> vertex;
    int p = 0;
    for (int i = -12; i <= 12; ++i)
        for (int j = -12; j <= 12; ++j)
            for (int k = -12; k <= 12; ++k) vertex[p++] = {i / 12.0f, j / 12.0f, k / 12.0f};
    for (auto _ : state)
        for (const FrameValues &frame : frames) Replay(frame, vertex);
    state.SetItemsProcessed(state.iterations() * kFrames);
    ReportPeakMemory(state);
}

BENCHMARK(RealFrames)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ReplayFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(RealTicks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    EstablishFloatingPoint();
    QApplication application(argc, argv);
    TMainForm window;
    form = &window;
    window.Timer1.SetEnabled(false);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || !window.GLContext) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
