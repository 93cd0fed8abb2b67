#include "ColorRamp.h"

#include <algorithm>
#include <cmath>

namespace {

// Within each 256-wide band of x every component is c·n + k, with c one of −1, 0, 1.
struct Band {
    int cR, kR, cG, kG, cB, kB;
};

constexpr Band kBands[] = {
    {0, 0, -1, 255, 0, 255},    // x < 256: cyan to blue
    {1, -256, 0, 0, 0, 255},    // 256 ≤ x < 512: blue to magenta
    {0, 255, 0, 0, -1, 767},    // 512 ≤ x < 768: magenta to red
    {0, 255, 1, -768, 0, 0},    // 768 ≤ x < 1024: red to yellow
    {0, 255, 0, 255, 1, -1024}, // 1024 ≤ x < 1280: yellow to white
    {0, 255, 0, 255, 0, 255},   // x ≥ 1280: white
};

} // namespace

void ColorRamp(double x, int &R, int &G, int &B) {
    // lrint rounds in the process's rounding mode, to nearest with halves to even, in a single
    // conversion instruction (nearbyint would save and restore the floating-point environment).
    const int n = static_cast<int>(std::lrint(x));

    // The band is chosen by x itself, not by n: for x ≥ 0, x < 256·m exactly when the whole
    // part of x is below 256·m. Neighbouring points fall into unrelated bands, so everything
    // here is a lookup or a selection, never a branch that would mispredict.
    const double clamped = std::min(1280.0, std::max(0.0, x));
    const Band &b = kBands[static_cast<unsigned>(clamped) / 256];

    // Red is full from x > 511 on, before its band ends at 512. Below 511.5, n − 256 is 255
    // there already; from 511.5 on it would be 256: capping at 255 is that rule.
    R = std::min(b.cR * n + b.kR, 255);
    G = b.cG * n + b.kG;
    B = b.cB * n + b.kB;
}
