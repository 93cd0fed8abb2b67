// The GL calls of whole frames. This program defines the GL and GLU entry points that the
// frame drawing calls and records every call, so the drawing code runs unchanged without a GL.

#include "ControlValues.h"
#include "Frame.h"
#include "ReferenceRamp.h"
#include "Wave.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

namespace {

enum class Fn {
    ClearColor,
    Clear,
    MatrixMode,
    LoadIdentity,
    LookAt,
    Rotate,
    Scale,
    Translate,
    Enable,
    Color,
    PointSize,
    Begin,
    End,
    Vertex,
};

struct Call {
    Fn fn;
    std::vector<double> args;
    bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Call &c) {
    os.precision(17);
    os << "fn " << static_cast<int>(c.fn) << "(";
    for (double a : c.args) os << a << " ";
    return os << ")";
}

std::vector<Call> recorded;

void Record(Fn fn, std::vector<double> args = {}) {
    recorded.push_back({fn, std::move(args)});
}

} // namespace

extern "C" {
void glClearColor(GLclampf r, GLclampf g, GLclampf b, GLclampf a) {
    Record(Fn::ClearColor, {r, g, b, a});
}
void glClear(GLbitfield mask) {
    Record(Fn::Clear, {double(mask)});
}
void glMatrixMode(GLenum mode) {
    Record(Fn::MatrixMode, {double(mode)});
}
void glLoadIdentity() {
    Record(Fn::LoadIdentity);
}
void gluLookAt(GLdouble ex, GLdouble ey, GLdouble ez, GLdouble cx, GLdouble cy, GLdouble cz,
               GLdouble ux, GLdouble uy, GLdouble uz) {
    Record(Fn::LookAt, {ex, ey, ez, cx, cy, cz, ux, uy, uz});
}
void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z) {
    Record(Fn::Rotate, {angle, x, y, z});
}
void glScalef(GLfloat x, GLfloat y, GLfloat z) {
    Record(Fn::Scale, {x, y, z});
}
void glTranslatef(GLfloat x, GLfloat y, GLfloat z) {
    Record(Fn::Translate, {x, y, z});
}
void glEnable(GLenum cap) {
    Record(Fn::Enable, {double(cap)});
}
void glColor3f(GLfloat r, GLfloat g, GLfloat b) {
    Record(Fn::Color, {r, g, b});
}
void glPointSize(GLfloat size) {
    Record(Fn::PointSize, {size});
}
void glBegin(GLenum mode) {
    Record(Fn::Begin, {double(mode)});
}
void glEnd() {
    Record(Fn::End);
}
void glVertex3f(GLfloat x, GLfloat y, GLfloat z) {
    Record(Fn::Vertex, {x, y, z});
}
}

namespace {

// Single precision, as the values reach the GL.
float F(double v) {
    return static_cast<float>(v);
}

std::vector<Call> Header(int lookX, int lookY, int lookZ, double angle, double rotX, double rotY,
                         double rotZ, double sizeX, double sizeY, double sizeZ, double moveX,
                         double moveY, double moveZ) {
    return {
        {Fn::ClearColor, {F(0.0), F(0.1), F(0.2), F(1.0)}},
        {Fn::Clear, {double(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT)}},
        {Fn::MatrixMode, {double(GL_MODELVIEW)}},
        {Fn::LoadIdentity, {}},
        {Fn::LookAt, {double(lookX), double(lookY), double(lookZ), 0, 0, -1, 0, 1, 0}},
        {Fn::Rotate, {F(angle), F(rotX), F(rotY), F(rotZ)}},
        {Fn::Scale, {F(sizeX), F(sizeY), F(sizeZ)}},
        {Fn::Translate, {F(moveX), F(moveY), F(moveZ)}},
        {Fn::Enable, {double(GL_DEPTH_TEST)}},
    };
}

// White, three axes, the ten-vertex strip around the cube and its three remaining edges.
std::vector<Call> Lines() {
    std::vector<Call> calls{{Fn::Color, {1, 1, 1}}};
    auto pair = [&](double x0, double y0, double z0, double x1, double y1, double z1) {
        calls.push_back({Fn::Begin, {double(GL_LINES)}});
        calls.push_back({Fn::Vertex, {x0, y0, z0}});
        calls.push_back({Fn::Vertex, {x1, y1, z1}});
        calls.push_back({Fn::End, {}});
    };
    pair(-1, 0, 0, 1, 0, 0);
    pair(0, -1, 0, 0, 1, 0);
    pair(0, 0, -1, 0, 0, 1);
    calls.push_back({Fn::Begin, {double(GL_LINE_STRIP)}});
    const double strip[10][3] = {{1, 1, -1}, {-1, 1, -1}, {-1, -1, -1}, {1, -1, -1}, {1, 1, -1},
                                 {1, 1, 1},  {-1, 1, 1},  {-1, -1, 1},  {1, -1, 1},  {1, 1, 1}};
    for (const auto &v : strip) calls.push_back({Fn::Vertex, {v[0], v[1], v[2]}});
    calls.push_back({Fn::End, {}});
    pair(-1, 1, -1, -1, 1, 1);
    pair(1, -1, -1, 1, -1, 1);
    pair(-1, -1, -1, -1, -1, 1);
    return calls;
}

// The lattice's calls, with the wave evaluated here from its definition: the phase steps by
// speed millionths after each evaluation while it runs.
std::vector<Call> Points(double &phase, int pointSize, int speed, bool waveRuns) {
    std::vector<Call> calls;
    const double step = waveRuns ? speed * 0.000001 : 0.0;
    for (int i = -12; i <= 12; ++i)
        for (int j = -12; j <= 12; ++j)
            for (int k = -12; k <= 12; ++k) {
                const double x = i / 12.0, y = j / 12.0, z = k / 12.0;
                const double s1 = std::sin(x * x + y * y + z * z + phase);
                phase += step;
                const double s2 = std::sin(double(i * i + j * j + k * k) + phase);
                phase += step;
                const Rgb c = ReferenceRamp(std::fabs(s2) * 1200);
                calls.push_back({Fn::PointSize, {F(s1 * pointSize)}});
                calls.push_back({Fn::Color, {F(c.R / 255.0), F(c.G / 255.0), F(c.B / 255.0)}});
                calls.push_back({Fn::Begin, {double(GL_POINTS)}});
                calls.push_back({Fn::Vertex, {F(x), F(y), F(z)}});
                calls.push_back({Fn::End, {}});
            }
    return calls;
}

std::vector<Call> Concat(std::vector<Call> a, const std::vector<Call> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FrameCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Controls.Reset();
        UseStandaloneAnimation();
        *Animation.WavePhase = 0.0;
        *Animation.RotationSteps = 0.0;
        recorded.clear();
    }

    static std::vector<Call> Draw() {
        recorded.clear();
        DrawFrame();
        return recorded;
    }

    // Compares call by call, so that a failure names the first call that differs.
    static void ExpectCalls(const std::vector<Call> &actual, const std::vector<Call> &expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t n = 0; n < actual.size(); ++n)
            ASSERT_EQ(actual[n], expected[n]) << "call " << n;
    }
};

TEST_F(FrameCallsTest, TheFirstFrameAtTheDefaults) {
    double phase = 0.0;
    const auto expected = Concat(Concat(Header(0, 0, 10, 0, -1, -1, -1, 1, 1, 1, 0, 0, 0), Lines()),
                                 Points(phase, 5, 5, true));
    ExpectCalls(Draw(), expected);
    EXPECT_NEAR(*Animation.WavePhase, 0.15625, 1e-12);
    EXPECT_NEAR(*Animation.WavePhase, phase, 1e-15);
}

TEST_F(FrameCallsTest, OnlyTheFourFarCornersGetNoPositiveSizeInTheFirstFrame) {
    const auto calls = Draw();
    std::vector<std::vector<double>> refused; // vertices drawn after a size of zero or below
    for (std::size_t n = 0; n + 3 < calls.size(); ++n)
        if (calls[n].fn == Fn::PointSize && calls[n].args[0] <= 0)
            refused.push_back(calls[n + 3].args);
    const std::vector<std::vector<double>> corners = {
        {1, -1, -1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 1}};
    EXPECT_EQ(refused, corners);
    // The first point of all has a positive size, so one is always in force.
    EXPECT_EQ(calls[Header(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0).size() + Lines().size()],
              (Call{Fn::PointSize, {F(std::sin(3.0) * 5)}}));
}

TEST_F(FrameCallsTest, FramesFollowEachOtherInPhase) {
    Controls.SetPosition(Slider::TrackBar16, 20);
    Draw();
    EXPECT_NEAR(*Animation.WavePhase, 0.625, 1e-12);
    double phase = *Animation.WavePhase;
    const auto points = Points(phase, 5, 20, true);
    const auto second = Draw();
    ExpectCalls(std::vector<Call>(second.end() - points.size(), second.end()), points);
    EXPECT_NEAR(*Animation.WavePhase, 1.25, 1e-12);
}

TEST_F(FrameCallsTest, UseWaveUncheckedRepeatsTheSameFrame) {
    *Animation.WavePhase = 2.5;
    Controls.SetChecked(Box::CheckBox2, false);
    const auto first = Draw();
    EXPECT_EQ(*Animation.WavePhase, 2.5);
    ExpectCalls(Draw(), first);
    double phase = 2.5;
    const auto points = Points(phase, 5, 5, false);
    ExpectCalls(std::vector<Call>(first.end() - points.size(), first.end()), points);
}

TEST_F(FrameCallsTest, EveryControlValueReachesItsCall) {
    const struct {
        const char *what;
        std::vector<std::pair<Slider, int>> set;
        double steps;
        std::vector<Call> header;
        int pointSize;
    } cases[] = {
        {"look, rotate, size and translate",
         {{Slider::TrackBar12, -30},
          {Slider::TrackBar13, 7},
          {Slider::TrackBar14, 30},
          {Slider::TrackBar5, 3},
          {Slider::TrackBar6, -30},
          {Slider::TrackBar7, 30},
          {Slider::TrackBar2, 1},
          {Slider::TrackBar3, 40},
          {Slider::TrackBar4, 25},
          {Slider::TrackBar8, -30},
          {Slider::TrackBar9, 30},
          {Slider::TrackBar10, 7}},
         0,
         Header(-30, 7, 30, 0, 0.3, -3, 3, 0.1, 4, 2.5, -3, 3, 0.7),
         5},
        {"zero axis and angle per step",
         {{Slider::TrackBar5, 0},
          {Slider::TrackBar6, 0},
          {Slider::TrackBar7, 0},
          {Slider::TrackBar11, 7}},
         100,
         Header(0, 0, 10, 700, 0, 0, 0, 1, 1, 1, 0, 0, 0),
         5},
        {"degenerate eye, point size",
         {{Slider::TrackBar14, -1}, {Slider::TrackBar15, 10}},
         3,
         Header(0, 0, -1, 6, -1, -1, -1, 1, 1, 1, 0, 0, 0),
         10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (auto [slider, value] : c.set) Controls.SetPosition(slider, value);
        *Animation.RotationSteps = c.steps;
        const auto calls = Draw();
        ExpectCalls(std::vector<Call>(calls.begin(), calls.begin() + c.header.size()), c.header);
        double phase = 0.0;
        const auto points = Points(phase, c.pointSize, 5, true);
        ExpectCalls(std::vector<Call>(calls.end() - points.size(), calls.end()), points);
    }
}

TEST_F(FrameCallsTest, TheAngleIsFormedFromAllStepsAndHandedOverInSinglePrecision) {
    const struct {
        double steps;
        int angle;
        float expected;
    } cases[] = {
        {100, 2, 200.0f},
        {100, 3, 300.0f},           // a new angle applies to every step taken so far
        {16777216, 1, 16777216.0f}, // 2^24: still exact
        {16777217, 1, 16777216.0f}, // beyond: rounded to a multiple of 2
        {16777219, 1, 16777220.0f},
        {8388609, 10, 83886088.0f}, // 83,886,090 rounds to a multiple of 8
        // The product is formed in double and rounded once: a product of single-precision
        // factors would round the steps first (16,777,216 × 3 = 50,331,648).
        {16777217, 3, 50331652.0f},  // 50,331,651 rounds up to a multiple of 4
        {16777221, 5, 83886104.0f},  // 83,886,105, not 16,777,220 × 5 = 83,886,096
        {33554435, 7, 234881040.0f}, // 234,881,045, not 33,554,436 × 7 rounded up
    };
    for (const auto &c : cases) {
        *Animation.RotationSteps = c.steps;
        Controls.SetPosition(Slider::TrackBar11, c.angle);
        const auto calls = Draw();
        EXPECT_EQ(calls[5].fn, Fn::Rotate);
        EXPECT_EQ(calls[5].args[0], c.expected) << c.steps << " steps of " << c.angle;
    }
}

TEST_F(FrameCallsTest, DrawingLeavesTheRotationStepsAlone) {
    *Animation.RotationSteps = 42;
    Draw();
    EXPECT_EQ(*Animation.RotationSteps, 42);
}

} // namespace
