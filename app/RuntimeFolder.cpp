#include "RuntimeFolder.h"

#include <QByteArray>
#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace RuntimeFolder {

namespace {

char made[PATH_MAX] = ""; // the folder made, while it stands
QByteArray userValue;     // XDG_RUNTIME_DIR as it was
bool userSet = false;

} // namespace

void Remove() {
    if (!made[0]) return;
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
    made[0] = '\0';
    if (userSet)
        qputenv("XDG_RUNTIME_DIR", userValue);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

namespace {

extern "C" void RemoveOnSignal(int signal) {
    ::rmdir(made); // the toolkit puts nothing there; async-signal-safe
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

} // namespace

void MakeWhereNeeded() {
    if (made[0] || Usable(qgetenv("XDG_RUNTIME_DIR"), true)) return;
    userSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    userValue = qgetenv("XDG_RUNTIME_DIR");
    QByteArray temporary = qgetenv("TMPDIR");
    if (!temporary.startsWith('/') || !Usable(temporary, false)) temporary = "/tmp";
    const QByteArray pattern = temporary + "/wavecloud-runtime-XXXXXX";
    if (pattern.size() >= qsizetype(sizeof made)) return;
    std::memcpy(made, pattern.constData(), std::size_t(pattern.size()) + 1);
    if (!::mkdtemp(made)) { // mode 0700, as a runtime folder must be
        made[0] = '\0';
        return;
    }
    qputenv("XDG_RUNTIME_DIR", made);
    static bool registered = false;
    if (!registered) std::atexit(RemoveAtExit);
    registered = true;
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction action {};
        ::sigaction(signal, nullptr, &action);
        if (action.sa_handler != SIG_DFL) continue; // ignored or handled as the caller chose
        action.sa_handler = RemoveOnSignal;
        ::sigaction(signal, &action, nullptr);
    }
}

} // namespace RuntimeFolder
