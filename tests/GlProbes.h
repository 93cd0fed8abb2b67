#pragma once

// What the GL of the current context holds: the viewport, the matrices, and the pixels of a
// frame read back; and what a frame at the defaults advances the wave's phase by.

#include <GL/gl.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

constexpr double kFramePhase = 31250 * 5e-6; // one frame at the default Wave Speed

using Rect4 = std::array<GLint, 4>;

inline Rect4 Viewport() {
    Rect4 v{};
    glGetIntegerv(GL_VIEWPORT, v.data());
    return v;
}

inline std::array<GLdouble, 16> Matrix(GLenum which) { // GL_PROJECTION_MATRIX, ...
    std::array<GLdouble, 16> m{};
    glGetDoublev(which, m.data());
    return m;
}

struct Pixel {
    int r, g, b;
};

// The back buffer, which only the window's own frames reach, as RGB pixels from the bottom row.
struct ReadBack {
    int width, height;
    std::vector<unsigned char> rgba;
    Pixel At(int x, int y) const {
        const unsigned char *p = &rgba[(std::size_t(y) * width + x) * 4];
        return Pixel{p[0], p[1], p[2]};
    }
};

inline ReadBack ReadBackBuffer(int width, int height) {
    ReadBack r{width, height, std::vector<unsigned char>(std::size_t(width) * height * 4)};
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, r.rgba.data());
    return r;
}

// The clear colour (0, 0.1, 0.2), within a step of rounding.
inline bool IsBackground(Pixel p) {
    return p.r == 0 && std::abs(p.g - 26) <= 1 && std::abs(p.b - 51) <= 1;
}
