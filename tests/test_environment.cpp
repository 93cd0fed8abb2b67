// The real program and the environment it is started in: it leaves nothing behind in a bare
// user's session, each odd setting either runs normally or is refused in one line, and every way
// the window system cannot be reached ends in one line and exit code 1, never an abort.

#include "XSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// The fresh folders of a bare session: home, runtime folder and temporary folder (TMPDIR, where
// the toolkit would make a runtime folder of its own).
struct BareFolders {
    QTemporaryDir home, runtime, temporary;
    bool Valid() const { return home.isValid() && runtime.isValid() && temporary.isValid(); }
    QString Expand(QString text) const {
        return text.replace("@home", home.path())
            .replace("@runtime", runtime.path())
            .replace("@tmp", temporary.path());
    }
};

// Fails for every process left running that the program started, and for every file or folder
// left in the session's folders, but for those named (relative to the home, runtime or
// temporary folder, as "@runtime/bus") and whatever lies under kept.
void ExpectNothingLeft(const BareFolders &f, const QStringList &named = {},
                       const QString &kept = {}) {
    const QByteArray homeEntry = "HOME=" + f.home.path().toLocal8Bit();
    if (!WaitUntil([&] { return ProcessesWith(homeEntry).empty(); },
                   "every process that the program started to end"))
        for (const auto &[pid, cmdline] : ProcessesWith(homeEntry)) {
            ADD_FAILURE() << "left running: " << pid << " " << cmdline;
            ::kill(pid, SIGKILL);
        }
    for (const auto &[folder, placeholder] :
         {std::pair{&f.home, "@home/"}, std::pair{&f.runtime, "@runtime/"},
          std::pair{&f.temporary, "@tmp/"}}) {
        QStringList left;
        for (const QString &entry : Contents(folder->path())) {
            const QString path = placeholder + entry;
            if (named.contains(path)) continue;
            if (!kept.isEmpty() &&
                ((kept + '/').startsWith(path + '/') || path.startsWith(kept + '/')))
                continue;
            left << path;
        }
        EXPECT_TRUE(left.isEmpty()) << "left: " << left.join(' ').toStdString();
    }
}

// An X authority file holding one cookie for any display, and that cookie's server-side file.
bool WriteCookie(const QString &path) {
    QByteArray cookie(16, '\0');
    std::random_device random;
    for (char &c : cookie) c = char(random());
    const auto field = [](const QByteArray &bytes) {
        return QByteArray(1, char(bytes.size() >> 8)) + char(bytes.size() & 0xff) + bytes;
    };
    // Family "wild" (0xffff) with no address and no display number: it matches every display.
    const QByteArray entry = QByteArray("\xff\xff", 2) + field({}) + field({}) +
                             field("MIT-MAGIC-COOKIE-1") + field(cookie);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(entry) == entry.size();
}

// An odd setting and what the program does with it: runs normally (both windows, its first
// frame, exit code 0 when closed), or refuses in one line on standard error and exit code 1.
// Either way it leaves nothing behind.
struct OddSetting {
    const char *name;
    QStringList environment; // NAME=value over the bare session's; -NAME unsets; @home, @runtime
                             // and @tmp are the session's folders
    bool runs;
    const char *says = nullptr;   // a part of the line refusing it; for a run, of the warning
                                  // handed on once (else the run prints nothing)
    QStringList planted = {};     // made before the start: a file, or with a trailing / a
                                  // folder that others may enter (0755)
    const char *kept = nullptr;   // what the user asked the program to keep, under the home
    bool refusingDisplay = false; // an X server that wants a cookie the program does not have
    int depth = 24;               // of the X server's screen
};

void PrintTo(const OddSetting &o, std::ostream *os) {
    *os << o.name;
}

class OddSettings : public ::testing::TestWithParam<OddSetting> {};

TEST_P(OddSettings, RunNormallyOrAreRefusedInOneLineAndLeaveNothingBehind) {
    const OddSetting &c = GetParam();
    BareFolders f;
    ASSERT_TRUE(f.Valid());
    for (QTemporaryDir *d : {&f.home, &f.runtime, &f.temporary})
        QFile::setPermissions(d->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QStringList named;
    for (const QString &plant : c.planted) {
        const QString path = f.Expand(plant);
        named << QString(plant).remove(QRegularExpression("/$"));
        if (plant.endsWith('/')) {
            ASSERT_TRUE(QDir().mkpath(path));
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::ExeOther);
        } else {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    QTemporaryDir authority;
    QStringList serverArgs;
    if (c.refusingDisplay) {
        // The test's own connection has the cookie, the program's bare session has none.
        const QString cookie = authority.filePath("cookie");
        ASSERT_TRUE(WriteCookie(cookie));
        qputenv("XAUTHORITY", cookie.toLocal8Bit());
        serverArgs << "-auth" << cookie;
    }
    serverArgs << QStringList{"-screen", "0", QString("1280x1024x%1").arg(c.depth)};
    XSession session(serverArgs);
    QProcessEnvironment env = Bare();
    env.insert("DISPLAY", session.display());
    env.insert("HOME", f.home.path());
    env.insert("XDG_RUNTIME_DIR", f.runtime.path());
    env.insert("TMPDIR", f.temporary.path());
    for (const QString &e : c.environment) {
        if (e.startsWith('-'))
            env.remove(e.mid(1));
        else
            env.insert(e.section('=', 0, 0), f.Expand(e.section('=', 1)));
    }
    TestProcess program;
    program.setProcessEnvironment(env);
    program.start(XSession::ProgramPath(), QStringList{});
    ASSERT_TRUE(program.waitForStarted(WaitBoundMs()));
    if (c.runs) {
        const xcb_window_t main = session.WaitForWindow("MainForm");
        const xcb_window_t panel = session.WaitForWindow("Control");
        EXPECT_NE(main, 0u);
        ASSERT_NE(panel, 0u);
        EXPECT_TRUE(WaitUntil([&] { return session.ShowsAFrame(main) && session.IsPainted(panel); },
                              "the first frame and the panel painted"));
        session.Close(panel);
    }
    const bool ended = program.waitForFinished(XSession::ExitBoundMs());
    if (!ended) program.kill();
    ASSERT_TRUE(ended || program.waitForFinished(WaitBoundMs())) << "still running";
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(program.exitCode(), c.runs ? 0 : 1) << err.toStdString();
    if (c.runs && !c.says) {
        EXPECT_EQ(err, QString()) << "a normal start prints nothing";
    } else {
        EXPECT_TRUE(err.endsWith('\n'));
        if (!c.runs) {
            EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
            EXPECT_TRUE(err.startsWith("wavecloud: ")) << err.toStdString();
        }
        EXPECT_EQ(err.count(c.says), 1) << err.toStdString();
    }
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    if (c.kept) {
        EXPECT_FALSE(Contents(f.Expand(c.kept)).isEmpty()) << "kept nothing of " << c.kept;
    }
    ExpectNothingLeft(f, named, c.kept ? QString(c.kept) : QString());
}

INSTANTIATE_TEST_SUITE_P(
    Environment, OddSettings,
    ::testing::Values(
        // Qt's scale settings: a factor the windows can be drawn at runs, anything else is
        // named with its value; a factor at which the panel is larger than the screen (the
        // session's is 1280 x 1024) is refused as such.
        OddSetting{"ScaleFactorTwo", {"QT_SCALE_FACTOR=2"}, true},
        OddSetting{"ScaleFactorMinusOne", {"QT_SCALE_FACTOR=-1"}, false, "QT_SCALE_FACTOR=-1 "},
        OddSetting{"ScaleFactorZero", {"QT_SCALE_FACTOR=0"}, false, "QT_SCALE_FACTOR=0 "},
        OddSetting{"ScaleFactorNan", {"QT_SCALE_FACTOR=nan"}, false, "QT_SCALE_FACTOR=nan "},
        OddSetting{"ScaleFactorInf", {"QT_SCALE_FACTOR=inf"}, false, "QT_SCALE_FACTOR=inf "},
        OddSetting{"ScaleFactorHuge", {"QT_SCALE_FACTOR=1e9"}, false, "QT_SCALE_FACTOR=1e9 "},
        OddSetting{"ScaleFactorNoNumber", {"QT_SCALE_FACTOR=abc"}, false, "QT_SCALE_FACTOR=abc "},
        OddSetting{"ScaleFactorBeyondTheScreen",
                   {"QT_SCALE_FACTOR=6"},
                   false,
                   "does not fit on the screen at a scale of 6 (1230 x 2172 pixels), set by "
                   "QT_SCALE_FACTOR=6"},
        OddSetting{"ScreenScaleFactorTwo", {"QT_SCREEN_SCALE_FACTORS=2"}, true},
        OddSetting{"ScreenScaleFactorsByName", {"QT_SCREEN_SCALE_FACTORS=screen_0=1.5"}, true},
        OddSetting{"ScreenScaleFactorMinusOne",
                   {"QT_SCREEN_SCALE_FACTORS=-1"},
                   false,
                   "QT_SCREEN_SCALE_FACTORS=-1 "},
        OddSetting{"ScreenScaleFactorZero",
                   {"QT_SCREEN_SCALE_FACTORS=0"},
                   false,
                   "QT_SCREEN_SCALE_FACTORS=0 "},
        OddSetting{"ScreenScaleFactorNan",
                   {"QT_SCREEN_SCALE_FACTORS=nan"},
                   false,
                   "QT_SCREEN_SCALE_FACTORS=nan "},
        OddSetting{"ScreenScaleFactorInfByName",
                   {"QT_SCREEN_SCALE_FACTORS=screen_0=inf"},
                   false,
                   "QT_SCREEN_SCALE_FACTORS=screen_0=inf "},
        OddSetting{"ScreenScaleFactorHuge",
                   {"QT_SCREEN_SCALE_FACTORS=1e9"},
                   false,
                   "QT_SCREEN_SCALE_FACTORS=1e9 "},
        // A factor at which the panel's texts cannot be read is refused, also where two
        // factors each in range multiply to one (0.8 x 0.8).
        OddSetting{"ScaleFactorTooSmallToRead",
                   {"QT_SCALE_FACTOR=0.1"},
                   false,
                   "QT_SCALE_FACTOR=0.1 cannot be used: a scale factor is a number from 0.75"},
        OddSetting{"ScaleFactorsTogetherTooSmallToRead",
                   {"QT_SCALE_FACTOR=0.8", "QT_SCREEN_SCALE_FACTORS=0.8"},
                   false,
                   "the panel's texts cannot be read at a scale of 0.64, set by "
                   "QT_SCALE_FACTOR=0.8, QT_SCREEN_SCALE_FACTORS=0.8"},
        OddSetting{"ScaleFactorSmallestReadable", {"QT_SCALE_FACTOR=0.8"}, true},
        // Below 96 dots per inch the windows keep their size.
        OddSetting{"FontDpiBelow96", {"QT_FONT_DPI=48"}, true},
        OddSetting{"FontDpi192", {"QT_FONT_DPI=192"}, true},
        OddSetting{"FontDpi1000",
                   {"QT_FONT_DPI=1000"},
                   false,
                   "does not fit on the screen at a scale of 10.4 (2135 x 3771 pixels), set by "
                   "QT_FONT_DPI=1000"},
        OddSetting{"FontDpiNoNumber", {"QT_FONT_DPI=abc"}, false, "QT_FONT_DPI=abc "},
        // No bus: no bus is launched for the program, whatever says so.
        OddSetting{"AnEmptyBusAddress", {"DBUS_SESSION_BUS_ADDRESS="}, true},
        OddSetting{"ABusInTheRuntimeFolderThatIsNoSocket", {}, true, nullptr, {"@runtime/bus"}},
        // No runtime folder, or one that is not there: the toolkit's would be left behind.
        OddSetting{"NoRuntimeFolder", {"-XDG_RUNTIME_DIR"}, true},
        OddSetting{"ARuntimeFolderThatIsNotThere", {"XDG_RUNTIME_DIR=@tmp/gone"}, true},
        OddSetting{"ARuntimeFolderOthersMayEnter",
                   {"XDG_RUNTIME_DIR=@home/open"},
                   true,
                   nullptr,
                   {"@home/open/"}},
        // A warning from a start that succeeds is handed on, once.
        OddSetting{"AWarningAtAStartThatSucceeds",
                   {"QT_STYLE_OVERRIDE=nosuchstyle"},
                   true,
                   "invalid style override 'nosuchstyle'"},
        // A shader cache the user asked for stays.
        OddSetting{"AShaderCacheTheUserAskedFor",
                   {"MESA_SHADER_CACHE_DISABLE=false", "XDG_CACHE_HOME=@home/.cache"},
                   true,
                   nullptr,
                   {},
                   "@home/.cache/mesa_shader_cache"},
        // A display that refuses the connection is named, in one line.
        OddSetting{"ADisplayThatRefusesTheConnection",
                   {},
                   false,
                   "the X server refused the connection (Authorization required",
                   {},
                   nullptr,
                   true},
        // A screen whose only visuals are of 8 bits (colour cells, or three bits of red and
        // green and two of blue) cannot show the windows; one of 15 bits or more can.
        OddSetting{"ADisplayOfDepth8",
                   {},
                   false,
                   "its screen offers no TrueColor or DirectColor visual of depth 15 or more (its "
                   "default visual is PseudoColor of depth 8)",
                   {},
                   nullptr,
                   false,
                   8},
        OddSetting{"ADisplayOfDepth15", {}, true, nullptr, {}, nullptr, false, 15},
        OddSetting{"ADisplayOfDepth16", {}, true, nullptr, {}, nullptr, false, 16},
        OddSetting{"ADisplayOfDepth24", {}, true, nullptr, {}, nullptr, false, 24},
        OddSetting{"ADisplayOfDepth30", {}, true, nullptr, {}, nullptr, false, 30},
        // The fatal cause is named, not a warning before it.
        OddSetting{"EglfsWithoutRuntimeFolder",
                   {"QT_QPA_PLATFORM=eglfs", "-XDG_RUNTIME_DIR"},
                   false,
                   "DRM device"},
        OddSetting{"EglfsWithARuntimeFolderThatIsNotThere",
                   {"QT_QPA_PLATFORM=eglfs", "XDG_RUNTIME_DIR=@tmp/gone"},
                   false,
                   "DRM device"},
        OddSetting{"EglfsWithARuntimeFolderOthersMayEnter",
                   {"QT_QPA_PLATFORM=eglfs", "XDG_RUNTIME_DIR=@home/open"},
                   false,
                   "DRM device",
                   {"@home/open/"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Where the session has no runtime folder, the program makes one for the user under the
// temporary folder, by this name; every later start finds it again.
QString UsersRuntimeFolder() {
    return "wavecloud-runtime-" + QString::number(::getuid());
}

// What the folder holds, as one line.
std::string Listing(const QString &folder) {
    return Contents(folder).join(' ').toStdString();
}

// A bare session without a runtime folder (DISPLAY is the session's).
QProcessEnvironment WithoutRuntimeFolder(const BareFolders &f) {
    QProcessEnvironment env = Bare();
    env.insert("HOME", f.home.path());
    env.insert("TMPDIR", f.temporary.path());
    return env;
}

// An end the program does not choose, and whether its runtime folder goes with it: a signal
// that ends it from outside takes the folder with it, a kill or a fault leaves it.
struct AbnormalEnd {
    const char *name;
    int signal;
    bool removes;
};

void PrintTo(const AbnormalEnd &e, std::ostream *os) {
    *os << e.name;
}

class AnAbnormalEnd : public ::testing::TestWithParam<AbnormalEnd> {};

// Started without a runtime folder and ended by the signal: at most the user's one folder is
// left, the next start uses that one, and its normal end leaves nothing.
TEST_P(AnAbnormalEnd, LeavesAtMostTheUsersRuntimeFolderForTheNextStartToRemove) {
    BareFolders f;
    ASSERT_TRUE(f.Valid());
    const std::string users = UsersRuntimeFolder().toStdString();
    // No core file from the signals that dump one: the program leaves nothing behind.
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    const rlimit noCore{0, core.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    XSession session;
    XSession::Windows w = session.StartProgramAndWaitForWindows(WithoutRuntimeFolder(f));
    ASSERT_NE(w.panel, 0u);
    EXPECT_EQ(Listing(f.temporary.path()), users) << "while it runs";
    ASSERT_EQ(::kill(pid_t(session.program().processId()), GetParam().signal), 0);
    ASSERT_TRUE(session.WaitForExit().has_value()) << "still running";
    const std::string left = Listing(f.temporary.path());
    if (GetParam().removes)
        EXPECT_EQ(left, "");
    else
        EXPECT_TRUE(left.empty() || left == users) << "left: " << left;

    w = session.StartProgramAndWaitForWindows(WithoutRuntimeFolder(f));
    ASSERT_NE(w.panel, 0u);
    EXPECT_EQ(Listing(f.temporary.path()), users) << "while it runs again";
    session.Close(w.panel);
    EXPECT_EQ(session.WaitForExit(), 0);
    ExpectNothingLeft(f);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, AnAbnormalEnd,
    ::testing::Values(AbnormalEnd{"Kill", SIGKILL, false},
                      AbnormalEnd{"SegmentationFault", SIGSEGV, false},
                      AbnormalEnd{"Abort", SIGABRT, false}, AbnormalEnd{"Quit", SIGQUIT, true},
                      AbnormalEnd{"BrokenPipe", SIGPIPE, true}, AbnormalEnd{"Alarm", SIGALRM, true},
                      AbnormalEnd{"User1", SIGUSR1, true}, AbnormalEnd{"User2", SIGUSR2, true},
                      AbnormalEnd{"Hangup", SIGHUP, true}, AbnormalEnd{"Interrupt", SIGINT, true},
                      AbnormalEnd{"Termination", SIGTERM, true}),
    [](const auto &info) { return std::string(info.param.name); });

class TwoProgramsAtOnce : public ::testing::TestWithParam<bool> {};

// Two programs of one user, each on a display of its own, use one runtime folder: the first
// to end leaves it to the other, whichever started first, and the last removes it.
TEST_P(TwoProgramsAtOnce, ShareTheUsersRuntimeFolderAndTheLastToEndRemovesIt) {
    BareFolders f;
    ASSERT_TRUE(f.Valid());
    const std::string users = UsersRuntimeFolder().toStdString();
    XSession earlier, later;
    const XSession::Windows e = earlier.StartProgramAndWaitForWindows(WithoutRuntimeFolder(f));
    const XSession::Windows l = later.StartProgramAndWaitForWindows(WithoutRuntimeFolder(f));
    ASSERT_NE(e.panel, 0u);
    ASSERT_NE(l.panel, 0u);
    EXPECT_EQ(Listing(f.temporary.path()), users) << "while both run";

    const bool laterFirst = GetParam();
    XSession &first = laterFirst ? later : earlier, &last = laterFirst ? earlier : later;
    const XSession::Windows &firstWindows = laterFirst ? l : e, &lastWindows = laterFirst ? e : l;
    first.Close(firstWindows.panel);
    EXPECT_EQ(first.WaitForExit(), 0);
    EXPECT_EQ(Listing(f.temporary.path()), users) << "after the first has ended";
    EXPECT_TRUE(last.WaitForChanges(lastWindows.main, 2)) << "the other draws on";
    last.Close(lastWindows.panel);
    EXPECT_EQ(last.WaitForExit(), 0);
    ExpectNothingLeft(f);
}

INSTANTIATE_TEST_SUITE_P(Environment, TwoProgramsAtOnce, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "TheLaterEndsFirst" : "TheEarlierEndsFirst");
});

// Something of the user's folder's name in the temporary folder that the program must not
// use: what it stands for (a folder that another user or everyone may enter, a link to a
// folder elsewhere) is no private folder of the program's.
struct Planted {
    const char *name;
    std::function<bool(const QString &path, const BareFolders &f)> plant;
    QStringList besides = {}; // what else was planted, as "@home/elsewhere"
    bool needsRoot = false;
};

void PrintTo(const Planted &p, std::ostream *os) {
    *os << p.name;
}

// Each entry of the folder with its mode (kind and permissions), its owner and whatever a link
// names.
std::string Described(const QString &folder) {
    QStringList described;
    for (const QString &entry : Contents(folder)) {
        const QString path = folder + '/' + entry;
        struct stat info {};
        if (::lstat(path.toLocal8Bit().constData(), &info) != 0) continue;
        described << entry + " " + QString::number(info.st_mode, 8) + " " +
                         QString::number(info.st_uid) + " " + QFile::symLinkTarget(path);
    }
    return described.join(", ").toStdString();
}

class APlantedRuntimeFolder : public ::testing::TestWithParam<Planted> {};

// The program runs, with a private folder of its own beside what was planted, leaves that
// as it was, and leaves nothing of its own.
TEST_P(APlantedRuntimeFolder, IsNeitherUsedNorRemoved) {
    if (GetParam().needsRoot && ::getuid() != 0) GTEST_SKIP() << "only root can plant it";
    BareFolders f;
    ASSERT_TRUE(f.Valid());
    const QString path = f.temporary.filePath(UsersRuntimeFolder());
    ASSERT_TRUE(GetParam().plant(path, f));
    const std::string planted = Described(f.temporary.path()), home = Described(f.home.path());
    XSession session;
    const XSession::Windows w = session.StartProgramAndWaitForWindows(WithoutRuntimeFolder(f));
    ASSERT_NE(w.panel, 0u);
    QStringList own = Contents(f.temporary.path());
    own.removeOne(UsersRuntimeFolder());
    EXPECT_TRUE(own.size() == 1 && own[0].startsWith("wavecloud-runtime-"))
        << "beside it, a folder of its own; there: " << Listing(f.temporary.path());
    session.Close(w.panel);
    EXPECT_EQ(session.WaitForExit(), 0);
    EXPECT_EQ(Described(f.temporary.path()), planted);
    EXPECT_EQ(Described(f.home.path()), home);
    QStringList named{"@tmp/" + UsersRuntimeFolder()};
    for (const QString &also : GetParam().besides) named << also;
    ExpectNothingLeft(f, named);
}

// A folder of the user's own that only the user may enter, at this path.
bool MakePrivateFolder(const QString &path) {
    return QDir().mkdir(path) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, APlantedRuntimeFolder,
    ::testing::Values(Planted{"AFolderOthersMayEnter",
                              [](const QString &path, const BareFolders &) {
                                  return QDir().mkdir(path) &&
                                         ::chmod(path.toLocal8Bit().constData(), 0755) == 0;
                              }},
                      Planted{"ALinkToAPrivateFolderElsewhere",
                              [](const QString &path, const BareFolders &f) {
                                  const QString elsewhere = f.home.filePath("elsewhere");
                                  return MakePrivateFolder(elsewhere) &&
                                         QFile::link(elsewhere, path);
                              },
                              {"@home/elsewhere"}},
                      Planted{"AFile",
                              [](const QString &path, const BareFolders &) {
                                  QFile file(path);
                                  return file.open(QIODevice::WriteOnly);
                              }},
                      Planted{"AnotherUsersPrivateFolder",
                              [](const QString &path, const BareFolders &) {
                                  return MakePrivateFolder(path) &&
                                         ::chown(path.toLocal8Bit().constData(), 65534, 65534) == 0;
                              },
                              {},
                              true}),
    [](const auto &info) { return std::string(info.param.name); });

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

// Runs the program in this environment, over a bare one with a fresh runtime folder (@runtime),
// until it ends by itself with exit code 1, in one line of its own unless only the exit code
// is asked for; what it wrote on standard error.
QString ErrorsOfAFailingStart(const QStringList &environment, bool oneLine = true) {
    QTemporaryDir runtime;
    if (!runtime.isValid()) return "no runtime folder";
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!LeaveDeadSocket(runtime.path() + "/wayland-dead")) return "no dead socket";
    QProcessEnvironment env = Bare();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    for (QString e : environment) {
        e.replace("@runtime", runtime.path());
        env.insert(e.section('=', 0, 0), e.section('=', 1));
    }
    TestProcess program;
    program.setProcessEnvironment(env);
    program.start(XSession::ProgramPath(), QStringList{});
    if (!program.waitForStarted(WaitBoundMs())) return "did not start";
    if (!program.waitForFinished(XSession::ExitBoundMs())) {
        program.kill();
        program.waitForFinished(WaitBoundMs());
        ADD_FAILURE() << "still running";
    }
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(program.exitCode(), 1) << err.toStdString();
    if (oneLine) {
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.startsWith("wavecloud: ")) << err.toStdString();
        EXPECT_TRUE(err.endsWith('\n'));
    }
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    return err;
}

TEST_P(StartupFailure, IsOneLineAndExitCodeOne) {
    const QString err = ErrorsOfAFailingStart(GetParam().environment);
    EXPECT_TRUE(err.contains(GetParam().says)) << err.toStdString();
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
                "linuxfb"},
        // The plugin's fatal message names the cause, not the warning before it.
        Failure{"APluginsFatalErrorAfterAWarning",
                {"QT_QPA_PLATFORM=eglfs", "QT_QPA_EGLFS_INTEGRATION=nosuch"},
                "Could not find DRM device"}),
    [](const auto &info) { return std::string(info.param.name); });

// A Wayland compositor that hangs up on every client at once, listening at a socket of its own.
class HangingUpCompositor {
  public:
    explicit HangingUpCompositor(const QString &path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray p = path.toLocal8Bit();
        if (p.size() >= qsizetype(sizeof address.sun_path)) return;
        std::memcpy(address.sun_path, p.constData(), std::size_t(p.size()));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0)
            return;
        listening_ = true;
        thread_ = std::thread([this] {
            for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                ::close(client);
                ++clients_;
            }
        });
    }
    ~HangingUpCompositor() {
        ::shutdown(fd_, SHUT_RDWR); // ends the accept
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Listening() const { return listening_; }
    int Clients() const { return clients_; }

  private:
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<int> clients_{0};
    std::thread thread_;
};

// WAYLAND_DISPLAY may name the compositor's socket by its absolute path, wherever the runtime
// folder is: the program reaches the compositor there, and so does the toolkit, which then
// finds the connection broken or no screen on it, as it happens to notice the hang-up.
TEST(AWaylandDisplay, GivenAsAnAbsolutePathIsReachedThere) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString socket = elsewhere.filePath("wayland-elsewhere");
    HangingUpCompositor compositor(socket);
    ASSERT_TRUE(compositor.Listening());
    const QString err =
        ErrorsOfAFailingStart({"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + socket});
    EXPECT_FALSE(err.contains("no display could be opened")) << err.toStdString();
    EXPECT_TRUE(err.contains("The Wayland connection broke") ||
                err.contains("platform \"wayland\" has no screen"))
        << err.toStdString();
    EXPECT_GE(compositor.Clients(), 2) << "the program's check and the toolkit";
}

// Two platform plugins tried in turn, each failing for a reason of its own: each reason is
// named once, beside its own plugin.
TEST(TwoPlatformPlugins, EachFailingIsNamedWithItsOwnReasonOnce) {
    // A handed-over Wayland connection that is no descriptor, and an X display nobody answers.
    const QString err = ErrorsOfAFailingStart(
        {"QT_QPA_PLATFORM=wayland;xcb", "WAYLAND_SOCKET=987", "DISPLAY=:65000"});
    const QRegularExpression beside(R"(platform plugin "wayland" failed to start \(([^;]*)\); )"
                                    R"(platform plugin "xcb" failed to start \(([^;]*)\))");
    const QRegularExpressionMatch m = beside.match(err);
    ASSERT_TRUE(m.hasMatch()) << err.toStdString();
    EXPECT_TRUE(m.captured(1).contains("wl_display")) << err.toStdString();
    EXPECT_TRUE(m.captured(2).contains(":65000")) << err.toStdString();
    EXPECT_EQ(err.count("wl_display"), 1) << err.toStdString();
    EXPECT_EQ(err.count(":65000"), 1) << err.toStdString();
}

// How a start in a bare session went: whether both windows came and stood (managed, under a
// window manager, and the panel painted), whether the render window drew frames, the exit
// code once the panel was closed or the program ended by itself (-1 for a crash, a signal or
// a program still running after the bound), and what it wrote on standard error.
struct Outcome {
    bool windows = false, frames = false;
    int exitCode = -1;
    QString err;
};

// What Mesa's loader says where the GL driver cannot be loaded: the program runs without GL
// then, and its render window stays black.
const char kNoGlDriver[] = "libGL error: failed to load driver";

// The bare session's folders, fresh and each the user's alone (0700).
bool MadePrivate(const BareFolders &f) {
    for (const QTemporaryDir *d : {&f.home, &f.runtime, &f.temporary})
        QFile::setPermissions(d->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return f.Valid();
}

// A bare session with the folders f on this display, and these settings over it (NAME=value,
// -NAME unsets; @home, @runtime and @tmp are f's folders).
QProcessEnvironment BareSession(const XSession &session, const BareFolders &f,
                                const QStringList &environment = {}) {
    QProcessEnvironment env = Bare();
    env.insert("DISPLAY", session.display());
    env.insert("HOME", f.home.path());
    env.insert("XDG_RUNTIME_DIR", f.runtime.path());
    env.insert("TMPDIR", f.temporary.path());
    for (const QString &e : environment) {
        if (e.startsWith('-'))
            env.remove(e.mid(1));
        else
            env.insert(e.section('=', 0, 0), f.Expand(e.section('=', 1)));
    }
    return env;
}

// Starts the real program in that bare session, with inChild run in the child just before it
// starts the program; the program ends with the test process, however that ends. Waits until the
// program has ended by itself or both windows stand and the render window draws new frames (or
// the GL driver could not be loaded); then closes the panel and waits for the end.
Outcome RunInABareSession(XSession &session, const BareFolders &f, const QStringList &environment,
                          const std::function<void()> &inChild = {}) {
    QProcess program;
    program.setProcessEnvironment(BareSession(session, f, environment));
    program.setChildProcessModifier([inChild] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (inChild) inChild();
    });
    program.start(XSession::ProgramPath(), QStringList{});
    Outcome run;
    if (!program.waitForStarted(WaitBoundMs())) return run;
    QByteArray err;
    xcb_window_t main = 0, panel = 0;
    const auto standing = [&] {
        if (!main) main = session.WaitForWindow("MainForm", 0);
        if (!panel) panel = session.WaitForWindow("Control", 0);
        err += program.readAllStandardError();
        return main && panel &&
               (!session.UnderAWindowManager() ||
                (session.WmState(main) == 1u && session.WmState(panel) == 1u)) &&
               session.IsPainted(panel) && (session.ShowsAFrame(main) || err.contains(kNoGlDriver));
    };
    EXPECT_TRUE(WaitUntil([&] { return program.waitForFinished(0) || standing(); },
                          "the program to end or both its windows to stand"));
    if (program.state() != QProcess::NotRunning && standing()) {
        run.windows = true;
        run.frames = session.ShowsAFrame(main) && session.WaitForChanges(main, 2);
        session.Close(panel);
    }
    if (program.state() != QProcess::NotRunning &&
        !program.waitForFinished(XSession::ExitBoundMs())) {
        program.kill();
        program.waitForFinished(WaitBoundMs());
        ADD_FAILURE() << "still running";
    } else if (program.exitStatus() == QProcess::NormalExit) {
        run.exitCode = program.exitCode();
    }
    run.err = QString::fromLocal8Bit(err + program.readAllStandardError());
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    return run;
}

// Standard input, output or error closed at the start, as by "wavecloud 2>&-": the program
// runs as with them open, a warning written on a closed standard error is lost (here the
// toolkit's, of the style asked for), and the panel's close ends it. The X connection never
// takes a standard descriptor's place, where a warning would be written into its stream.
struct ClosedStreams {
    const char *name;
    std::vector<int> closed;
    const char *windowManager = nullptr;
};

void PrintTo(const ClosedStreams &c, std::ostream *os) {
    *os << c.name;
}

class ClosedStandardStreams : public ::testing::TestWithParam<ClosedStreams> {};

TEST_P(ClosedStandardStreams, RunAsOpenOnes) {
    const ClosedStreams &c = GetParam();
    BareFolders f;
    ASSERT_TRUE(MadePrivate(f));
    XSession session;
    if (c.windowManager) session.StartWindowManager(c.windowManager);
    const std::vector<int> closed = c.closed;
    const Outcome run = RunInABareSession(session, f, {"QT_STYLE_OVERRIDE=bogus"}, [closed] {
        for (int fd : closed) ::close(fd);
    });
    EXPECT_TRUE(run.windows && run.frames) << "the windows stood and drew frames";
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const bool errorOpen = std::find(closed.begin(), closed.end(), 2) == closed.end();
    EXPECT_EQ(run.err.count("invalid style override 'bogus'"), errorOpen ? 1 : 0)
        << run.err.toStdString();
    ExpectNothingLeft(f);
}

INSTANTIATE_TEST_SUITE_P(Environment, ClosedStandardStreams,
                         ::testing::Values(ClosedStreams{"StandardInput", {0}},
                                           ClosedStreams{"StandardOutput", {1}},
                                           ClosedStreams{"StandardError", {2}},
                                           ClosedStreams{"AllThree", {0, 1, 2}},
                                           ClosedStreams{"openbox_StandardError", {2}, "openbox"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A Unix socket by its path, or by its name in the abstract namespace ("@name").
std::optional<std::pair<sockaddr_un, socklen_t>> SocketNamed(const QString &name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = name.startsWith('@');
    const QByteArray n = (abstract ? name.mid(1) : name).toLocal8Bit();
    if (std::size_t(n.size()) >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), n.constData(), std::size_t(n.size()));
    return std::pair{address, socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n.size())};
}

// A session bus whose daemon is stopped: its socket takes connections, as many as its queue
// holds, and what they send, and never answers. A full one has a queue of none, filled by a
// connection of its own: it takes no further connection either.
class SilentBus {
  public:
    SilentBus(const QString &name, bool full) {
        const auto socket = SocketNamed(name);
        listening_ =
            socket && Listen(*socket, full ? 0 : 16) && (!full || Connect(*socket, filler_));
    }
    ~SilentBus() {
        for (int fd : {filler_, fd_})
            if (fd >= 0) ::close(fd);
    }
    SilentBus(const SilentBus &) = delete;
    SilentBus &operator=(const SilentBus &) = delete;
    bool Listening() const { return listening_; }

  private:
    using Socket = std::pair<sockaddr_un, socklen_t>;
    bool Listen(const Socket &s, int queue) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return ::bind(fd_, reinterpret_cast<const sockaddr *>(&s.first), s.second) == 0 &&
               ::listen(fd_, queue) == 0;
    }
    static bool Connect(const Socket &s, int &fd) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        return ::connect(fd, reinterpret_cast<const sockaddr *>(&s.first), s.second) == 0;
    }
    int fd_ = -1, filler_ = -1;
    bool listening_ = false;
};

// A real session bus of the test's own, listening at a socket path, in the bare session's
// environment: what it starts for the program is found left running once it has ended. It ends
// with the test process, however that ends.
class AnsweringBus {
  public:
    AnsweringBus(QProcessEnvironment env, const QString &path) {
        // Without a runtime folder, where it would make one for its services.
        env.remove("XDG_RUNTIME_DIR");
        daemon_.setProcessEnvironment(env);
        daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // --print-address: the bus writes its address once it accepts connections.
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + path,
                                      "--print-address=1"});
        listening_ =
            daemon_.waitForStarted(WaitBoundMs()) &&
            WaitUntil([&] { return daemon_.waitForReadyRead(10) || daemon_.canReadLine(); },
                      "the session bus to give its address");
    }
    // Ends the bus, and with it what it started and did not end.
    ~AnsweringBus() { Stop(); }
    void Stop() {
        if (daemon_.state() == QProcess::NotRunning) return;
        daemon_.terminate();
        if (!daemon_.waitForFinished(WaitBoundMs())) daemon_.kill();
        daemon_.waitForFinished(WaitBoundMs());
    }
    bool Listening() const { return listening_; }

  private:
    QProcess daemon_;
    bool listening_ = false;
};

// A session bus that takes the connection and never answers (its daemon stopped) is taken for
// none after the program's bound: the windows come, one line says so, and the program leaves
// nothing behind. One that answers is used, without a word.
struct BusCase {
    const char *name;
    bool answers;
    const char *socket;  // where it listens; "@@name" for a name in the abstract namespace
    const char *address; // DBUS_SESSION_BUS_ADDRESS; unset for none
    const char *named;   // the address as the line names it, for a bus that does not answer
    bool full = false;   // a silent bus whose queue is full
};

void PrintTo(const BusCase &c, std::ostream *os) {
    *os << c.name;
}

class ASessionBus : public ::testing::TestWithParam<BusCase> {};

TEST_P(ASessionBus, ThatDoesNotAnswerIsTakenForNoneInOneLine) {
    const BusCase &c = GetParam();
    BareFolders f;
    ASSERT_TRUE(MadePrivate(f));
    XSession session;
    QStringList environment;
    if (c.address) environment << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + c.address;
    const QString socket = f.Expand(c.socket);
    std::optional<SilentBus> silent;
    std::optional<AnsweringBus> answering;
    if (c.answers)
        answering.emplace(BareSession(session, f), socket);
    else
        silent.emplace(socket, c.full);
    ASSERT_TRUE(c.answers ? answering->Listening() : silent->Listening());

    const Outcome run = RunInABareSession(session, f, environment);
    EXPECT_TRUE(run.windows && run.frames) << "the windows stood and drew frames";
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString line = c.named ? "wavecloud: the session bus at " + f.Expand(c.named) +
                                       " does not answer; going on without assistive technology\n"
                                 : QString();
    EXPECT_EQ(run.err.toStdString(), line.toStdString());
    if (answering) answering->Stop();
    ExpectNothingLeft(f,
                      QString(c.socket).startsWith("@@") ? QStringList{} : QStringList{c.socket});
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ASessionBus,
    ::testing::Values(
        BusCase{"SilentInTheRuntimeFolder", false, "@runtime/bus", nullptr,
                "unix:path=@runtime/bus"},
        BusCase{"SilentAtItsAddress", false, "@tmp/bus", "unix:path=@tmp/bus",
                "unix:path=@tmp/bus"},
        BusCase{"SilentInTheAbstractNamespace", false, "@@tmp/bus", "unix:abstract=@tmp/bus",
                "unix:abstract=@tmp/bus"},
        BusCase{"SilentWithItsQueueFull", false, "@tmp/bus", "unix:path=@tmp/bus",
                "unix:path=@tmp/bus", true},
        BusCase{"SilentAfterOneThatIsNotThere", false, "@tmp/bus",
                "unix:path=@tmp/gone;unix:path=@tmp/bus,guid=0123", "unix:path=@tmp/bus,guid=0123"},
        BusCase{"AnsweringInTheRuntimeFolder", true, "@runtime/bus", nullptr, nullptr},
        BusCase{"AnsweringAtItsAddress", true, "@tmp/bus", "unix:path=@tmp/bus", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Too little address space for what the program needs (RLIMIT_AS, as by ulimit -v): the GL
// driver cannot be loaded, a thread of the toolkit's cannot be started, an allocation fails, a
// library gives up. At each limit the program either runs, as without GL where the driver
// could not be loaded (both windows, exit code 0 on the close), or ends by itself in one line
// and exit code 1: never a hang, never a crash. Which it is depends on the machine (a GL
// driver's threads are as many as its cores), not what this test asks.
class TooLittleAddressSpace : public ::testing::TestWithParam<int> {};

TEST_P(TooLittleAddressSpace, RunsOrEndsInOneLine) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit of it can "
                    "be set under which the program would start";
#endif
    BareFolders f;
    ASSERT_TRUE(MadePrivate(f));
    XSession session;
    const rlim_t limit = rlim_t(GetParam()) << 20;
    const Outcome run = RunInABareSession(session, f, {}, [limit] {
        const rlimit space{limit, limit};
        ::setrlimit(RLIMIT_AS, &space);
    });
    if (run.windows) {
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        // Nothing but the GL driver's own lines, where it could not be loaded.
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        for (const QString &line : lines)
            EXPECT_TRUE(line.startsWith("libGL error: ")) << line.toStdString();
        EXPECT_TRUE(run.frames || run.err.contains(kNoGlDriver)) << "no frame, but GL";
    } else {
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith("wavecloud: ") && run.err.endsWith('\n'))
            << run.err.toStdString();
    }
    ExpectNothingLeft(f);
}

// Address space in MiB, from where the program's libraries can just be loaded to where
// threads of the GL driver's are started.
INSTANTIATE_TEST_SUITE_P(Environment, TooLittleAddressSpace,
                         ::testing::Values(100, 120, 140, 150, 200, 250, 300, 400, 1000, 2000,
                                           4000),
                         [](const auto &info) { return std::to_string(info.param) + "MiB"; });

// The program's probe of the display keeps its connection until the toolkit has connected: an X
// server left with no client resets and drops a connection made meanwhile, so a program alone
// on its display (xinit wavecloud) would sometimes find it gone. Seen in the server's audit
// trail: the program's second connection is made while its first is still open.
TEST(TheDisplayProbe, KeepsItsConnectionUntilTheToolkitHasConnected) {
    XSession session({"-audit", "2"});
    QProcessEnvironment env = Bare();
    env.insert("DISPLAY", session.display());
    TestProcess program;
    program.setProcessEnvironment(env);
    program.start(XSession::ProgramPath(), QStringList{});
    ASSERT_TRUE(program.waitForStarted(WaitBoundMs()));
    const xcb_window_t panel = session.WaitForWindow("Control");
    ASSERT_NE(panel, 0u);
    // "client N connected from local host ( uid=0 gid=0 pid=P )", "client N disconnected".
    static const QRegularExpression event(
        QStringLiteral("client (\\d+) (connected|disconnected)(?:.*pid=(\\d+))?"));
    const QString pid = QString::number(program.processId());
    QStringList open, order; // the program's connections open, and what happened to them
    for (const QString &line : session.ServerLog().split('\n')) {
        const QRegularExpressionMatch m = event.match(line);
        if (!m.hasMatch()) continue;
        const QString client = m.captured(1);
        if (m.captured(2) == "connected" && m.captured(3) == pid) {
            order << QStringLiteral("connected with %1 open").arg(open.size());
            open << client;
        } else if (m.captured(2) == "disconnected" && open.removeOne(client)) {
            order << QStringLiteral("one closed");
        }
    }
    EXPECT_TRUE(order.join(", ").startsWith("connected with 0 open, connected with 1 open"))
        << order.join(", ").toStdString();
    session.Close(panel);
    EXPECT_TRUE(program.waitForFinished(XSession::ExitBoundMs()));
    EXPECT_EQ(program.exitCode(), 0);
}

} // namespace
