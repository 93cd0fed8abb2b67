// One frame's scene arithmetic (31,250 wave evaluations and 15,625 colour ramps in lattice
// order) beside a plain loop of std::sin over the same arguments.

#include "ColorRamp.h"
#include "ControlValues.h"
#include "Wave.h"

#include <benchmark/benchmark.h>

#include <cmath>

static void FrameArithmetic(benchmark::State &state) {
    for (auto _ : state) {
        *Animation.WavePhase = 0.0;
        for (int i = -12; i <= 12; ++i)
            for (int j = -12; j <= 12; ++j)
                for (int k = -12; k <= 12; ++k) {
                    const double s1 = WaveFunction(i / 12.0, j / 12.0, k / 12.0);
                    const double s2 = WaveFunction(i, j, k);
                    int R, G, B;
                    ColorRamp(std::fabs(s2) * 1200, R, G, B);
                    benchmark::DoNotOptimize(s1);
                    benchmark::DoNotOptimize(R);
                    benchmark::DoNotOptimize(G);
                    benchmark::DoNotOptimize(B);
                }
    }
}
BENCHMARK(FrameArithmetic)->Unit(benchmark::kMicrosecond);

static void PlainSinLoop(benchmark::State &state) {
    const double step = Controls.Position(Slider::TrackBar16) * 0.000001;
    for (auto _ : state) {
        double phase = 0.0;
        for (int i = -12; i <= 12; ++i)
            for (int j = -12; j <= 12; ++j)
                for (int k = -12; k <= 12; ++k) {
                    const double a = i / 12.0, b = j / 12.0, c = k / 12.0;
                    const double s1 = std::sin(((a * a + b * b) + c * c) + phase);
                    phase += step;
                    const double s2 = std::sin(((1.0 * i * i + j * j) + k * k) + phase);
                    phase += step;
                    benchmark::DoNotOptimize(s1);
                    benchmark::DoNotOptimize(s2);
                }
    }
}
BENCHMARK(PlainSinLoop)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
