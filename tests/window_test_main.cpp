// Entry point of the in-process window tests: the floating-point environment and the
// application object come first, as in the program itself. Each test process has an X display
// of its own, so that windows of tests running at the same time never cover one another (a
// covered window is asked for no paint), with the window manager, scale factor and event
// dispatcher of its run. After each test no window of it may be left shown: it would cover the
// next test's window and change what that one is asked to paint.

#include "FloatingPoint.h"
#include "TestFonts.h"
#include "WindowTest.h"

#include <gtest/gtest.h>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

TestRun run;

// Sees the markers of HandleEverythingTheServerSent come back: property changes of a window
// that only this filter watches.
class Markers : public QAbstractNativeEventFilter {
  public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        const auto *e = static_cast<const xcb_property_notify_event_t *>(message);
        if (type == "xcb_generic_event_t" && (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
            window && e->window == window)
            ++seen;
        return false;
    }
    xcb_window_t window = 0;
    unsigned seen = 0;
};
Markers markers;

// Reports, after each test, the windows it left shown, and hides them.
class LeftOverWindows : public ::testing::EmptyTestEventListener {
  public:
    void OnTestEnd(const ::testing::TestInfo &test) override {
        for (QWindow *w : QGuiApplication::topLevelWindows()) {
            if (!w->isVisible()) continue;
            std::fprintf(stderr, "%s.%s left the window \"%s\" shown\n", test.test_suite_name(),
                         test.name(), qPrintable(w->title()));
            w->hide();
            found = true;
        }
    }
    bool found = false;
};

// Writes to standard error from a signal handler, where only the plainest calls are safe.
void WriteOut(const char *text, std::size_t length) {
    if (::write(STDERR_FILENO, text, length) < 0) return;
}

// A test process terminated from outside says who terminated it, its pid and command line,
// then ends by the signal as it would have.
void TellTheSender(int signal, siginfo_t *info, void *) {
    char pid[16];
    std::size_t digits = 0;
    for (unsigned long p = info ? unsigned(info->si_pid) : 0; digits == 0 || p > 0; p /= 10)
        pid[sizeof pid - 1 - digits++] = char('0' + p % 10);
    const char *const number = pid + sizeof pid - digits;
    const char said[] = "test process terminated (SIGTERM) by pid ";
    WriteOut(said, sizeof said - 1);
    WriteOut(number, digits);
    char path[40] = "/proc/";
    std::memcpy(path + 6, number, digits);
    std::memcpy(path + 6 + digits, "/cmdline", 9);
    if (const int fd = ::open(path, O_RDONLY); fd >= 0) {
        char cmdline[256] = ": ";
        const ssize_t read = ::read(fd, cmdline + 2, sizeof cmdline - 2);
        for (ssize_t i = 2; i < read + 2; ++i)
            if (cmdline[i] == 0) cmdline[i] = ' ';
        if (read > 0) WriteOut(cmdline, std::size_t(read) + 2);
        ::close(fd);
    }
    WriteOut("\n", 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::vector<std::pair<std::string, RunCannotHold>> &Limits() {
    static std::vector<std::pair<std::string, RunCannotHold>> limits;
    return limits;
}

// A case's suite and name as written, and its parameter, from GoogleTest's suite name
// ("Instantiation/Suite") and case name ("Name/Parameter").
struct CaseName {
    std::string suite, name, parameter;
};

CaseName CaseNameOf(const std::string &suite, const std::string &name) {
    const std::size_t slash = name.find('/');
    return {suite.substr(suite.rfind('/') + 1), name.substr(0, slash),
            slash == std::string::npos ? std::string() : name.substr(name.rfind('/') + 1)};
}

bool Names(const std::string &limit, const CaseName &c) {
    return limit == c.suite + "." + c.name || limit == c.suite + ".*";
}

const char *WhyTheRunCannotHold(const CaseName &c) {
    for (const auto &[limit, why] : Limits())
        if (Names(limit, c))
            if (const char *reason = why(run, c.parameter)) return reason;
    return nullptr;
}

// The reason this run cannot hold the one case the filter names (as CTest runs them), if so.
const char *WhyTheRunCannotHoldTheFilteredCase() {
    const std::string filter = GTEST_FLAG_GET(filter);
    if (filter.find_first_of("*?:-") != std::string::npos) return nullptr;
    const std::size_t dot = filter.find('.');
    if (dot == std::string::npos) return nullptr;
    return WhyTheRunCannotHold(CaseNameOf(filter.substr(0, dot), filter.substr(dot + 1)));
}

// A limit that names no case of this program would go unnoticed.
bool EveryLimitNamesACase() {
    const ::testing::UnitTest &tests = *::testing::UnitTest::GetInstance();
    for (const auto &[limit, why] : Limits()) {
        bool found = false;
        for (int i = 0; i < tests.total_test_suite_count() && !found; ++i) {
            const ::testing::TestSuite &suite = *tests.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count() && !found; ++j)
                found = Names(limit, CaseNameOf(suite.name(), suite.GetTestInfo(j)->name()));
        }
        if (!found) {
            std::fprintf(stderr, "the run limit \"%s\" names no case\n", limit.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

const TestRun &Run() {
    return run;
}

RunLimit::RunLimit(const char *testCase, RunCannotHold why) {
    Limits().emplace_back(testCase, why);
}

const char *WhyTheRunCannotHoldThisCase() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? WhyTheRunCannotHold(CaseNameOf(info->test_suite_name(), info->name())) : nullptr;
}

::testing::AssertionResult HandleEverythingTheServerSent(QEventLoop::ProcessEventsFlags flags) {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c) return ::testing::AssertionFailure() << "not on X11";
    if (!markers.window) {
        markers.window = xcb_generate_id(c);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, markers.window,
                          xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        QCoreApplication::instance()->installNativeEventFilter(&markers);
    }
    const unsigned expected = markers.seen + 1;
    const uint32_t value = expected;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, markers.window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_flush(c);
    const char *what = "a marker sent through the X server to come back";
    if (flags == QEventLoop::AllEvents)
        return WaitHandlingEvents([&] { return markers.seen >= expected; }, what);
    QElapsedTimer clock;
    clock.start();
    while (markers.seen < expected) {
        if (clock.elapsed() > WaitBoundMs())
            return ::testing::AssertionFailure()
                   << "waited " << WaitBoundMs() << " ms for: " << what;
        QCoreApplication::processEvents(flags);
        QThread::msleep(1);
    }
    return ::testing::AssertionSuccess();
}

int main(int argc, char **argv) {
    struct sigaction tell {};
    tell.sa_sigaction = TellTheSender;
    tell.sa_flags = SA_SIGINFO;
    sigaction(SIGTERM, &tell, nullptr);
    EstablishFloatingPoint();
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    const QStringList description =
        qEnvironmentVariable("WAVECLOUD_TEST_RUN", QStringLiteral("none:1:glib")).split(':');
    if (description.size() != 3 && description.size() != 4) {
        std::fprintf(stderr, "WAVECLOUD_TEST_RUN is manager:scale:dispatcher[:font]\n");
        return 2;
    }
    if (!EveryLimitNamesACase()) return 2;
    // "offscreen": no X display at all, Qt's offscreen platform, where only Qt's geometry serves.
    // So also for a case this run cannot hold: it only skips itself.
    if (description[0] != "offscreen" && description[0] != "none")
        run.windowManager = description[0];
    const bool offscreen = description[0] == "offscreen" || WhyTheRunCannotHoldTheFilteredCase();
    std::optional<XSession> session;
    if (!offscreen) {
        session.emplace(XSession::ServerFor(description[0]));
        run.session = &*session;
        if (run.UnderAWindowManager()) session->StartWindowManager(run.windowManager);
    }
    if (description[1].startsWith("xftdpi")) {
        const int dpi = description[1].mid(6).toInt();
        run.scale = dpi / 96.0;
        if (session) session->SetXftDpi(dpi);
    } else {
        run.scale = description[1].toDouble();
        qputenv("QT_SCALE_FACTOR", description[1].toLatin1());
    }
    if (description[2] == "unix") qputenv("QT_NO_GLIB", "1");
    qunsetenv("WAYLAND_DISPLAY");
    if (offscreen) {
        qunsetenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("DISPLAY", session->display().toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }

    // The run's font, whatever fonts the machine has.
    run.font = description.value(3, QString::fromLatin1(kTestFontFamily));
    const QTemporaryDir fonts;
    qputenv("FONTCONFIG_FILE", WriteFontConfig(fonts.path(), run.font).toLocal8Bit());

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    auto *leftOvers = new LeftOverWindows; // owned by GoogleTest
    ::testing::UnitTest::GetInstance()->listeners().Append(leftOvers);
    const int result = RUN_ALL_TESTS();
    return result != 0 ? result : leftOvers->found ? 1 : 0;
}
