// The paint handler's own calls with real GL: this program defines glClear, glEnd, glFlush,
// glFinish and glXSwapBuffers, records each call and hands it on to the real one. The program
// exports its symbols, so that the swap Qt's GLX integration makes comes here as well.

#include "Unit1.h"
#include "WindowTest.h"

#include <gtest/gtest.h>
#include <QTest>

#include <dlfcn.h>
#include <GL/gl.h>
#include <GL/glx.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

namespace {

enum class Fn { Clear, Draw, Swap, Finish, Flush };

struct Call {
    Fn fn;
    int count; // consecutive drawing calls (glEnd) are kept as one entry with their number
    bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Call &c) {
    static const char *const names[] = {"clear", "draw", "swap", "finish", "flush"};
    return os << names[static_cast<int>(c.fn)] << " x" << c.count;
}

bool recording = false;
std::vector<Call> recorded;
GLXDrawable swapped = 0;

void Record(Fn fn) {
    if (!recording) return;
    if (fn == Fn::Draw && !recorded.empty() && recorded.back().fn == Fn::Draw)
        ++recorded.back().count;
    else
        recorded.push_back({fn, 1});
}

template <class F> F Next(const char *name) {
    static_assert(sizeof(F) == sizeof(void *));
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    F next;
    std::memcpy(&next, &f, sizeof next);
    return next;
}

} // namespace

extern "C" {
void glClear(GLbitfield mask) {
    static const auto next = Next<void (*)(GLbitfield)>("glClear");
    Record(Fn::Clear);
    next(mask);
}
void glEnd() {
    static const auto next = Next<void (*)()>("glEnd");
    Record(Fn::Draw);
    next();
}
void glFlush() {
    static const auto next = Next<void (*)()>("glFlush");
    Record(Fn::Flush);
    next();
}
void glFinish() {
    static const auto next = Next<void (*)()>("glFinish");
    Record(Fn::Finish);
    next();
}
void glXSwapBuffers(Display *display, GLXDrawable drawable) {
    static const auto next = Next<void (*)(Display *, GLXDrawable)>("glXSwapBuffers");
    Record(Fn::Swap);
    if (recording) swapped = drawable;
    next(display, drawable);
}
}

namespace {

// One frame as it reaches the window: the whole drawing (the axes, the cube's strip and
// edges, then 25³ points, each its own begin/end), one swap, then the wait for the GL.
const std::vector<Call> kPaint = {
    {Fn::Clear, 1}, {Fn::Draw, 3 + 1 + 3 + 25 * 25 * 25}, {Fn::Swap, 1}, {Fn::Finish, 1}};

class PaintCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        form.Timer1.SetEnabled(false);
        form.show();
        ASSERT_TRUE(WaitHandlingEvents([&] { return form.WavePhase > 0.0; }, "the first frame"));
        ASSERT_TRUE(HandleEverythingTheServerSent()); // the paints of showing are over
    }

    void Start() {
        recorded.clear();
        swapped = 0;
        recording = true;
    }
    std::vector<Call> Stop() {
        recording = false;
        return recorded;
    }

    TMainForm form;
};

TEST_F(PaintCallsTest, APaintDrawsTheFrameThenSwapsThenWaitsForTheGL) {
    const struct {
        const char *what;
        void (*paint)(TMainForm &);
    } cases[] = {
        {"FormPaint", [](TMainForm &f) { f.FormPaint(); }},
        {"a tick", [](TMainForm &f) { f.Timer1Timer(); }},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            Start();
            c.paint(form);
            EXPECT_EQ(Stop(), kPaint);
            EXPECT_EQ(swapped, form.winId()) << "the swap is not the window's";
        }
}

TEST_F(PaintCallsTest, APaintTheWindowSystemAsksForIsOneWholeFrame) {
    Start();
    form.resize(form.width() + 40, form.height() + 30); // enlarging exposes the new strip
    EXPECT_TRUE(WaitHandlingEvents(
        [] { return !recorded.empty() && recorded.back().fn == Fn::Finish; }, "a whole frame"));
    ASSERT_TRUE(HandleEverythingTheServerSent()); // and any other the enlargement brought
    const auto calls = Stop();
    ASSERT_EQ(calls.size() % kPaint.size(), 0u) << ::testing::PrintToString(calls);
    for (std::size_t n = 0; n < calls.size(); n += kPaint.size())
        EXPECT_EQ(std::vector<Call>(calls.begin() + n, calls.begin() + n + kPaint.size()), kPaint)
            << "paint " << n / kPaint.size();
}

} // namespace
