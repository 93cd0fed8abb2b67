#include "RuntimeFolder.h"

#include <QByteArray>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace RuntimeFolder {

namespace {

char made[PATH_MAX] = "";             // the folder in use, while it stands
volatile std::sig_atomic_t held = -1; // the folder opened, under a shared lock while in use
QByteArray userValue;                 // XDG_RUNTIME_DIR as it was
bool userSet = false;

// Whether the path still names the folder that is open at fd. Async-signal-safe.
bool StillThere(int fd, const char *path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path, &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether this program is the last one using the folder: none other holds its lock. Then it
// holds the lock alone, and no start can take the folder up until it is gone. Async-signal-safe
// (flock is a bare system call).
bool LastToUse() {
    return held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0 && StillThere(held, made);
}

// Lets the folder go: removed by the last program using it.
void LetGo(bool removeContents) {
    if (LastToUse()) {
        std::error_code ignored;
        if (removeContents)
            std::filesystem::remove_all(made, ignored);
        else
            ::rmdir(made);
    }
    const int fd = held;
    held = -1;
    made[0] = '\0';
    if (fd >= 0) ::close(fd);
}

} // namespace

void Remove() {
    if (!made[0]) return;
    LetGo(true);
    if (userSet)
        qputenv("XDG_RUNTIME_DIR", userValue);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

namespace {

extern "C" void RemoveOnSignal(int signal) {
    // Only what is async-signal-safe: the toolkit puts nothing in the folder.
    if (made[0]) LetGo(false);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

extern "C" void RemoveAtExit() {
    Remove();
}

// A folder of the user's own that nobody else may enter, as the toolkit wants a runtime folder
// (otherwise it makes one of its own), or any folder of the user's for the temporary one.
bool Usable(const QByteArray &folder, bool runtime) {
    struct stat info {};
    return !folder.isEmpty() && ::stat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (!runtime || (info.st_uid == ::getuid() && (info.st_mode & 0777) == 0700));
}

// Opens the folder at the path, if it is a folder of the user's own that nobody else may enter
// (not a link: whoever may write to the temporary folder could have put one there), and holds it
// under a shared lock; a folder just made gets that mode whatever the umask took away. Once
// locked, the path must still name it: the last program to end may have removed it meanwhile.
// The descriptor, or -1 for a folder not to be used, or -2 for one that was removed or replaced.
int Hold(const QByteArray &path, bool justMade) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? -2 : -1;
    struct stat info {};
    if (justMade) ::fchmod(fd, 0700);
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 07777) != 0700) {
        ::close(fd);
        return -1;
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (locked == 0 && StillThere(fd, path.constData())) return fd;
    ::close(fd);
    return locked == 0 ? -2 : -1;
}

// The user's own folder in the temporary folder, which every start of the user's finds again,
// so that one left by a program that was killed is taken up and removed by the next: made where
// it is missing, taken up again where a program that ended removed it at that moment. The
// descriptor held, or -1 where there is none to use.
int HoldTheUsers(const QByteArray &path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const bool justMade = ::mkdir(path.constData(), 0700) == 0;
        if (!justMade && errno != EEXIST) return -1;
        const int fd = Hold(path, justMade);
        if (fd == -1 && justMade) ::rmdir(path.constData());
        if (fd != -2) return fd;
    }
    return -1;
}

// A fresh folder of the program's alone, where the user's own name is taken by something else.
int HoldAFreshOne(QByteArray &path) {
    if (!::mkdtemp(path.data())) return -1; // mode 0700, as a runtime folder must be
    const int fd = Hold(path, true);
    if (fd < 0) ::rmdir(path.constData());
    return fd;
}

} // namespace

void MakeWhereNeeded() {
    if (made[0] || Usable(qgetenv("XDG_RUNTIME_DIR"), true)) return;
    userSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    userValue = qgetenv("XDG_RUNTIME_DIR");
    QByteArray temporary = qgetenv("TMPDIR");
    if (!temporary.startsWith('/') || !Usable(temporary, false)) temporary = "/tmp";
    QByteArray path = temporary + "/wavecloud-runtime-" + QByteArray::number(::getuid());
    if (path.size() >= qsizetype(sizeof made)) return;
    int fd = HoldTheUsers(path);
    if (fd < 0) {
        path = temporary + "/wavecloud-runtime-XXXXXX";
        fd = HoldAFreshOne(path);
    }
    if (fd < 0) return;
    std::memcpy(made, path.constData(), std::size_t(path.size()) + 1);
    held = fd;
    qputenv("XDG_RUNTIME_DIR", made);
    static bool registered = false;
    if (!registered) std::atexit(RemoveAtExit);
    registered = true;
    // The signals that end the program from outside by default. A kill or a fault leaves the
    // folder for the next start to take up.
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2}) {
        struct sigaction action {};
        ::sigaction(signal, nullptr, &action);
        if (action.sa_handler != SIG_DFL) continue; // ignored or handled as the caller chose
        action.sa_handler = RemoveOnSignal;
        ::sigaction(signal, &action, nullptr);
    }
}

} // namespace RuntimeFolder
