// The harness itself: every process a session starts (the display server, the session bus,
// the window manager and what each of them starts, the program) ends with the test process,
// however that ends, and every file they made goes. A test that is killed at its time limit
// leaves nothing running and nothing in its temporary folder.

#include "XSession.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A process as /proc has it now: its parent, its state letter and its start time (which tells
// a process from a later one given the same number). Nothing for a process that is gone.
struct ProcessInfo {
    long parent = 0;
    char state = '?';
    QByteArray started;
};

std::optional<ProcessInfo> Info(long pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray line = stat.readAll();
    // "pid (command) state ppid ..."; the command may hold spaces and parentheses.
    const int close = line.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 20) return std::nullopt;
    return ProcessInfo{fields[1].toLong(), fields[0].isEmpty() ? '?' : fields[0][0], fields[19]};
}

QString Command(long pid) {
    QFile cmdline(QString("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(cmdline.readAll()).replace(QChar(0), ' ').trimmed();
}

// Every process below this one now, with its start time.
std::map<long, QByteArray> Descendants(long root) {
    std::map<long, ProcessInfo> all;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const long pid = entry.toLong(&number);
        if (!number) continue;
        if (const auto info = Info(pid)) all[pid] = *info;
    }
    std::map<long, QByteArray> below;
    for (const auto &[pid, info] : all) {
        for (long up = info.parent; up > 1;) {
            if (up == root) {
                below[pid] = info.started;
                break;
            }
            const auto parent = all.find(up);
            if (parent == all.end()) break;
            up = parent->second.parent;
        }
    }
    return below;
}

// Gone: no such process, or only its exit status waits to be collected, or the number now
// belongs to a process started later.
bool Gone(long pid, const QByteArray &started) {
    const auto info = Info(pid);
    return !info || info->state == 'Z' || info->state == 'X' || info->started != started;
}

// Everything in the folder and below it, a line each.
std::string Entries(const QString &folder) {
    std::string listed;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) listed += "\n  " + it.next().toStdString();
    return listed;
}

// Runs this program with the arguments, holding a session or a process like a test's in a
// process of its own, in a temporary folder (TMPDIR) of its own; once it is up, kills it
// (SIGKILL, as ctest ends a test at its time limit). Every process below it ends, and nothing
// is left in that folder. The commands named must have been among those processes.
void ExpectNothingLeftWhenKilled(const QStringList &arguments, const QStringList &named) {
    // A short name: the sockets of the session below it (the accessibility bus's in its
    // runtime folder) must stay within the 107 bytes of a socket's path, or the bus falls back
    // to one in /tmp that a kill leaves behind.
    QTemporaryDir temporary(QDir::tempPath() + "/k-XXXXXX");
    ASSERT_TRUE(temporary.isValid());
    TestProcess holder; // ends with this test too, however that ends
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temporary.path());
    holder.setProcessEnvironment(environment);
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(), arguments);
    ASSERT_TRUE(holder.waitForStarted(WaitBoundMs()));
    const long pid = long(holder.processId());
    ASSERT_TRUE(WaitUntil(
        [&] {
            holder.waitForReadyRead(0);
            return holder.readAllStandardOutput().contains("ready") ||
                   holder.state() == QProcess::NotRunning;
        },
        "the session to be up", 3 * WaitBoundMs()));
    ASSERT_EQ(holder.state(), QProcess::Running) << "the session could not be started";

    const std::map<long, QByteArray> started = Descendants(pid);
    std::string names;
    for (const auto &[p, _] : started) names += "\n  " + Command(p).toStdString();
    for (const QString &command : named)
        EXPECT_NE(names.find(command.toStdString()), std::string::npos)
            << command.toStdString() << " among:" << names;
    const std::string files = Entries(temporary.path());
    EXPECT_NE(files, "") << "no file to leave behind";

    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(holder.waitForFinished(WaitBoundMs()));
    std::string left;
    const bool allGone = WaitUntil(
        [&] {
            left.clear();
            for (const auto &[p, when] : started)
                if (!Gone(p, when))
                    left += "\n  " + std::to_string(p) + " " + Command(p).toStdString();
            return left.empty();
        },
        "every process of the session to end", 10000);
    EXPECT_TRUE(allGone) << "still running:" << left << "\nof:" << names;
    // Whatever a failed run leaves would run on without a display.
    for (const auto &[p, when] : started)
        if (!Gone(p, when)) ::kill(pid_t(p), SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return Entries(temporary.path()).empty(); },
                          "the temporary folder to be emptied", 10000))
        << "left:" << Entries(temporary.path()) << "\nof:" << files;
}

class WhenTheTestProcessIsKilled : public ::testing::TestWithParam<const char *> {};

// A session like a test's, with its window manager and the program shown.
TEST_P(WhenTheTestProcessIsKilled, EveryProcessAndFileOfItsSessionEnds) {
    ExpectNothingLeftWhenKilled(
        {"--hold-session", GetParam()},
        {QString::fromLatin1(std::strcmp(GetParam(), "mutter-wayland") == 0 ? "Xwayland" : "Xvfb"),
         XSession::ProgramPath()});
}

// The program started outside any session, as a test of its environment starts it.
TEST(WhenTheTestProcessIsKilledWithAProgramOfItsOwn, TheProgramAndItsFilesEnd) {
    ExpectNothingLeftWhenKilled({"--hold-program"}, {XSession::ProgramPath()});
}

INSTANTIATE_TEST_SUITE_P(Harness, WhenTheTestProcessIsKilled,
                         ::testing::ValuesIn(WindowManagerParams(true)), WindowManagerTestName);

// Holds a session open until this process is killed: the display of the manager's kind, the
// manager, and the program with both its windows shown.
int HoldSession(const QString &manager) {
    XSession session(XSession::ServerFor(manager));
    if (manager != "none") session.StartWindowManager(manager);
    const XSession::Windows w = session.StartProgramAndWaitForWindows();
    if (!w.main || !w.panel) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

// Holds the program, started on no display with a runtime folder of its own to make, until
// this process is killed.
int HoldProgram() {
    TestProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        environment.remove(name);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.start(XSession::ProgramPath(), {});
    if (!program.waitForStarted(WaitBoundMs())) return 1;
    const bool up = WaitUntil([] { return !Entries(QDir::tempPath()).empty(); },
                              "the program's runtime folder");
    if (!up || program.state() != QProcess::Running) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--hold-session") == 0) return HoldSession(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "--hold-program") == 0) return HoldProgram();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
