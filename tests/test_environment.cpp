// The real program and the environment it is started in: it leaves nothing behind in a bare
// user's session, and every way the window system cannot be reached ends in one line and exit
// code 1, never an abort.

#include "XSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// What the sanitizer build needs to run and check the program; nothing of a user's session.
QProcessEnvironment Bare() {
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment env;
    env.insert("PATH", system.value("PATH"));
    for (const QString &name : system.keys())
        if (name.startsWith("ASAN_") || name.startsWith("LSAN_") || name.startsWith("UBSAN_") ||
            name == "LD_PRELOAD")
            env.insert(name, system.value(name));
    return env;
}

// Every file and folder under the folder, hidden ones too.
QStringList Contents(const QString &folder) {
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found << QDir(folder).relativeFilePath(it.next());
    return found;
}

// The processes whose environment holds this entry ("HOME=/tmp/..."): whatever the program
// started inherits it, also when it has left the program's process tree.
std::vector<std::pair<int, std::string>> ProcessesWith(const QByteArray &entry) {
    std::vector<std::pair<int, std::string>> found;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const int id = pid.toInt(&number);
        if (!number) continue;
        QFile environ("/proc/" + pid + "/environ");
        if (!environ.open(QIODevice::ReadOnly)) continue;
        if (!environ.readAll().split('\0').contains(entry)) continue;
        QFile cmdline("/proc/" + pid + "/cmdline");
        cmdline.open(QIODevice::ReadOnly);
        found.emplace_back(id, cmdline.readAll().replace('\0', ' ').trimmed().toStdString());
    }
    return found;
}

struct Bareness {
    const char *what;
    bool cacheHome; // XDG_CACHE_HOME names the home's .cache, as many sessions set it
};

void PrintTo(const Bareness &b, std::ostream *os) {
    *os << b.what;
}

class ABareSession : public ::testing::TestWithParam<Bareness> {};

// Started with a fresh home folder, a fresh runtime folder and nothing else but DISPLAY and
// PATH, run and closed: nothing under either folder, no process left that it started.
TEST_P(ABareSession, LeavesNothingBehind) {
    QTemporaryDir home, runtime;
    ASSERT_TRUE(home.isValid() && runtime.isValid());
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    XSession session;
    QProcessEnvironment env = Bare();
    env.insert("DISPLAY", session.display());
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    if (GetParam().cacheHome) env.insert("XDG_CACHE_HOME", home.path() + "/.cache");
    const XSession::Windows w = session.StartProgramAndWaitForWindows(env);
    EXPECT_NE(w.main, 0u);
    ASSERT_NE(w.panel, 0u); // and frames are drawn
    session.Close(w.panel);
    EXPECT_EQ(session.WaitForExit(), 0);

    // Whatever it started has ended by now, or is left behind for good.
    const QByteArray homeEntry = "HOME=" + home.path().toLocal8Bit();
    if (!WaitUntil([&] { return ProcessesWith(homeEntry).empty(); },
                   "every process that the program started to end"))
        for (const auto &[pid, cmdline] : ProcessesWith(homeEntry)) {
            ADD_FAILURE() << "left running: " << pid << " " << cmdline;
            ::kill(pid, SIGKILL);
        }
    EXPECT_EQ(Contents(home.path()), QStringList{}) << "in the home folder";
    EXPECT_EQ(Contents(runtime.path()), QStringList{}) << "in the runtime folder";
}

INSTANTIATE_TEST_SUITE_P(Environment, ABareSession,
                         ::testing::Values(Bareness{"HomeAndRuntimeOnly", false},
                                           Bareness{"WithACacheFolder", true}),
                         [](const auto &info) { return std::string(info.param.what); });

// A socket file that nobody listens on, as a compositor that died leaves behind.
bool LeaveDeadSocket(const QString &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray p = path.toLocal8Bit();
    if (p.size() >= qsizetype(sizeof address.sun_path)) return false;
    std::memcpy(address.sun_path, p.constData(), std::size_t(p.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Each way the window system cannot be reached: one line on standard error naming what failed,
// exit code 1, no abort and no core.
struct Failure {
    const char *name;
    QStringList environment; // NAME=value, over a bare environment; @runtime is the runtime folder
    const char *says;        // a part of the line
};

void PrintTo(const Failure &f, std::ostream *os) {
    *os << f.name;
}

class StartupFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(StartupFailure, IsOneLineAndExitCodeOne) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(LeaveDeadSocket(runtime.path() + "/wayland-dead"));
    QProcessEnvironment env = Bare();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    for (QString e : GetParam().environment) {
        e.replace("@runtime", runtime.path());
        env.insert(e.section('=', 0, 0), e.section('=', 1));
    }
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(XSession::ProgramPath(), QStringList{});
    ASSERT_TRUE(program.waitForStarted(WaitBoundMs()));
    ASSERT_TRUE(program.waitForFinished(XSession::ExitBoundMs()));
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(program.exitCode(), 1) << err.toStdString();
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.startsWith("wavecloud: ")) << err.toStdString();
    EXPECT_TRUE(err.endsWith('\n'));
    EXPECT_TRUE(err.contains(GetParam().says)) << err.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        Failure{"AStaleWaylandDisplayNoDisplay", {"WAYLAND_DISPLAY=wayland-gone"}, "wayland-gone"},
        Failure{"AStaleWaylandDisplayADisplayThatNothingAnswers",
                {"WAYLAND_DISPLAY=wayland-gone", "DISPLAY=:65000"},
                ":65000"},
        Failure{
            "ADeadCompositorsSocketNoDisplay", {"WAYLAND_DISPLAY=wayland-dead"}, "wayland-dead"},
        Failure{"WaylandChosenAStaleWaylandDisplay",
                {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-gone"},
                "wayland-gone"},
        Failure{"X11ThenWaylandAStaleWaylandDisplay",
                {"QT_QPA_PLATFORM=xcb;wayland", "WAYLAND_DISPLAY=wayland-gone"},
                "wayland-gone"},
        Failure{"APlatformThatDoesNotExist", {"QT_QPA_PLATFORM=nosuchplatform"}, "nosuchplatform"},
        Failure{"AListOfPlatformsThatDoNotExist",
                {"QT_QPA_PLATFORM=nosuchplatform;norsuchone"},
                "norsuchone"},
        Failure{"APlatformPluginThatFailsToStart",
                {"QT_QPA_PLATFORM=linuxfb:fb=@runtime/nofb"},
                "linuxfb"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
