#pragma once

// The colour ramp written out as its three lists, one test after another, for checking the
// program's own ColorRamp and for building expected frames.

#include <cmath>
#include <ostream>

struct Rgb {
    int R, G, B;
    bool operator==(const Rgb &) const = default;
};

// A failed comparison names the three components.
inline void PrintTo(const Rgb &c, std::ostream *os) {
    *os << "RGB(" << c.R << ", " << c.G << ", " << c.B << ")";
}

inline Rgb ReferenceRamp(double x) {
    const int n = static_cast<int>(std::nearbyint(x));
    Rgb c{};
    if (x > 511)
        c.R = 255;
    else if (x < 256)
        c.R = 0;
    else
        c.R = n - 256;

    if (x < 256)
        c.G = 255 - n;
    else if (x < 768)
        c.G = 0;
    else if (x < 1024)
        c.G = n - 768;
    else
        c.G = 255;

    if (x < 512)
        c.B = 255;
    else if (x < 768)
        c.B = 767 - n;
    else if (x < 1024)
        c.B = 0;
    else if (x < 1280)
        c.B = n - 1024;
    else
        c.B = 255;
    return c;
}
