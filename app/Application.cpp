#include "Application.h"

#include "FloatingPoint.h"
#include "Unit1.h"
#include "Unit2.h"
#include "X11.h"

#include <QApplication>
#include <QIcon>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The program writes no files and keeps no state between runs, and neither do its libraries
// on its behalf. Set before any library reads them; a setting the user made stays.
void KeepNothingBehind() {
    // Without a session bus there is no assistive technology to serve: no D-Bus autolaunch,
    // which would leave a dbus-launch and a dbus-daemon running and files under ~/.dbus.
    // libdbus and GIO both take the session bus at $XDG_RUNTIME_DIR/bus when the address is
    // unset, so that one counts as a bus. An empty address is no address: libdbus would
    // autolaunch a bus for it.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        struct stat bus {};
        const bool runtimeBus = !runtime.isEmpty() &&
                                ::stat((runtime + "/bus").constData(), &bus) == 0 &&
                                S_ISSOCK(bus.st_mode);
        if (!runtimeBus) qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
    // The GL driver's shader cache (Mesa's under $XDG_CACHE_HOME, else the passwd entry's
    // home, whatever HOME says; NVIDIA's under ~/.nv), unless the user chose its setting.
    if (!qEnvironmentVariableIsSet("MESA_SHADER_CACHE_DISABLE") &&
        !qEnvironmentVariableIsSet("MESA_GLSL_CACHE_DISABLE"))
        qputenv("MESA_SHADER_CACHE_DISABLE", "true");
    if (!qEnvironmentVariableIsSet("__GL_SHADER_DISK_CACHE"))
        qputenv("__GL_SHADER_DISK_CACHE", "0");
}

// Where the toolkit finds no runtime folder it can use (XDG_RUNTIME_DIR unset, empty, naming
// no folder, or one that others may enter), it makes the folder named or one of its own under
// the temporary folder (/tmp/runtime-$USER) and leaves it behind, with a warning at every start.
// Instead the program makes a private one for the toolkit and removes it as it ends: on its return,
// on an exit() from inside a library, before each of its own fatal exits, and on a hangup,
// interrupt or termination signal.
namespace RuntimeFolder {

char made[PATH_MAX] = ""; // the folder made, while it stands
QByteArray userValue;     // XDG_RUNTIME_DIR as it was
bool userSet = false;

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

// Makes the private folder when the toolkit would make one of its own.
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

// Ends the process at once with exit code 1, as the toolkit's fatal errors would, leaving
// nothing behind.
[[noreturn]] void EndAtOnce() {
    std::fflush(stderr);
    RuntimeFolder::Remove();
    std::_Exit(1);
}

// Says in one line why the window system could not be reached and ends at once. The toolkit's
// own threads may fail at the same moment (a Wayland compositor that hangs up is seen by its
// event thread too): the first to come says it, any other waits for the end.
[[noreturn]] void EndUnreached(const QByteArray &why) {
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        for (;;) pause();
    std::fprintf(stderr, "wavecloud: the window system could not be reached: %s\n",
                 why.constData());
    EndAtOnce();
}

// The names and values of the scale settings that are in effect, "NAME=value, ...".
QByteArray ScaleSettingsInEffect() {
    QByteArrayList set;
    for (const char *name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"})
        if (!qEnvironmentVariableIsEmpty(name)) set << QByteArray(name) + '=' + qgetenv(name);
    return set.join(", ");
}

// Whether both windows can stand on the screen at the scale in effect: the panel, of a fixed
// size, must fit on it once scaled up. If not, says so in one line on standard error.
bool PanelFitsTheScreen() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize room = screen->geometry().size(); // in the same scaled pixels as the panel
    const QSize panel = PanelDescribedSize();
    if (panel.width() <= room.width() && panel.height() <= room.height()) return true;
    // Unscaled, a screen smaller than the panel is the screen's own size (a platform's small
    // default screen, say), not a setting to refuse.
    const qreal scale = screen->devicePixelRatio();
    if (scale <= 1) return true;
    const QByteArray settings = ScaleSettingsInEffect();
    std::fprintf(stderr,
                 "wavecloud: the panel does not fit on the screen at a scale of %.3g (%d x %d "
                 "pixels)%s%s\n",
                 scale, qRound(panel.width() * scale), qRound(panel.height() * scale),
                 settings.isEmpty() ? ", the desktop's dots per inch" : ", set by ",
                 settings.constData());
    return false;
}

// Window positions and stay-on-top hold only under X11: on a Wayland session, prefer X11
// through XWayland when it is there, and Qt's default otherwise.
void PreferX11() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
}

// Whether a Wayland compositor answers at WAYLAND_DISPLAY: a name left from an old session
// names a socket that is gone or that nobody listens on.
bool WaylandAnswers() {
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET")) return true; // a connection handed over
    const QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty()) return false;
    const QByteArray path = name.startsWith('/') ? name : qgetenv("XDG_RUNTIME_DIR") + '/' + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!name.startsWith('/') && qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return false;
    if (path.size() >= qsizetype(sizeof address.sun_path)) return false;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Whether the window system the toolkit will use can be reached; if not, says so in one line
// on standard error. A platform chosen explicitly that is neither X11 nor Wayland (offscreen,
// say) needs no display; whether it starts is the toolkit's to tell (StartupMessages).
bool DisplayAvailable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool x11 = platform.isEmpty() || platform.contains("xcb");
    const bool wayland = platform.isEmpty() || platform.contains("wayland");
    if (!x11 && !wayland) return true;
    if (wayland && WaylandAnswers()) return true;
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray waylandDisplay = qgetenv("WAYLAND_DISPLAY");
    QByteArray why;
    if (x11 && !display.isEmpty()) {
        std::string refusal;
        if (X11DisplayAnswers(&refusal)) return true;
        why = " at DISPLAY=" + display;
        if (!refusal.empty())
            why += ": the X server refused the connection (" + QByteArray::fromStdString(refusal) +
                   ")";
        if (wayland && !waylandDisplay.isEmpty())
            why += " nor at WAYLAND_DISPLAY=" + waylandDisplay;
    } else if (wayland && !waylandDisplay.isEmpty()) {
        why = " at WAYLAND_DISPLAY=" + waylandDisplay + (x11 ? " (DISPLAY is not set)" : "");
    } else {
        why = x11 && wayland ? " (neither DISPLAY nor WAYLAND_DISPLAY is set)"
              : x11          ? " (DISPLAY is not set)"
                             : " (WAYLAND_DISPLAY is not set)";
    }
    std::fprintf(stderr, "wavecloud: no display could be opened%s\n", why.constData());
    return false;
}

// While the toolkit starts its window system and the windows are made, its messages are held
// back. A fatal one (no platform plugin could be started, a plugin's own fatal error) would
// abort the process with a core: instead one line names what failed, from what the toolkit
// said, and the program ends with exit code 1. Once both windows stand, what was held back is
// handed on as it would have been.
namespace StartupMessages {

struct Held {
    QtMsgType type;
    QString category, file, function;
    int line;
    QString message;
};
QtMessageHandler previous = nullptr;
std::vector<Held> held;

// What failed, in one line: each platform plugin tried, with the reason it gave.
QString WhatFailed(const QString &fatal) {
    static const QRegularExpression pluginName(QStringLiteral("platform plugin \"([^\"]*)\""));
    QStringList parts, reasons;
    for (const Held &h : held) {
        const QRegularExpressionMatch m = pluginName.match(h.message);
        if (h.category == QLatin1String("qt.qpa.plugin") && m.hasMatch()) {
            const QString name = m.captured(1);
            if (h.message.startsWith(QLatin1String("Could not find")))
                parts << QStringLiteral("platform plugin \"%1\" is not installed").arg(name);
            else
                parts << QStringLiteral("platform plugin \"%1\" failed to start").arg(name) +
                             (reasons.isEmpty() ? QString()
                                                : QStringLiteral(" (%1)").arg(reasons.join("; ")));
            reasons.clear();
        } else if (h.type != QtDebugMsg && h.type != QtInfoMsg) {
            reasons << h.message.trimmed();
        }
    }
    // A plugin that started and then failed fatally names the cause in its fatal message; what
    // was said before it (a warning about the runtime folder, say) is not the cause.
    if (parts.isEmpty()) parts << fatal.section('\n', 0, 0).trimmed();
    QString line = parts.join("; ");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty()) line += QStringLiteral(" (QT_QPA_PLATFORM=%1)").arg(platform);
    return line.simplified();
}

// Qt's Wayland client ends the process at once (_exit) after it says that its connection has
// failed: that message is as fatal as a fatal one.
bool EndsTheProcess(QtMsgType type, const QString &message) {
    return type == QtFatalMsg ||
           (type == QtWarningMsg && message.startsWith(QLatin1String("The Wayland connection ")));
}

void Handler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (EndsTheProcess(type, message)) {
        EndUnreached(WhatFailed(message).toLocal8Bit());
    }
    held.push_back({type, QString::fromUtf8(context.category), QString::fromUtf8(context.file),
                    QString::fromUtf8(context.function), context.line, message});
}

void Hold() {
    previous = qInstallMessageHandler(Handler);
}

void Release() {
    qInstallMessageHandler(previous);
    for (const Held &h : held) {
        const QByteArray category = h.category.toUtf8(), file = h.file.toUtf8(),
                         function = h.function.toUtf8();
        const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), h.line,
                                         function.isEmpty() ? nullptr : function.constData(),
                                         category.isEmpty() ? nullptr : category.constData());
        qt_message_output(h.type, context, h.message);
    }
    held.clear();
}

// Drops what was held back: the program ends with a line of its own.
void Discard() {
    qInstallMessageHandler(previous);
    held.clear();
}

} // namespace StartupMessages

// The program's icon for taskbars and switchers, the one installed with its desktop entry.
QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/wavecloud-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace

namespace {

// A scale factor that the windows can be drawn at.
bool UsableFactor(const QByteArray &text) {
    bool number = false;
    const double factor = text.trimmed().toDouble(&number);
    return number && std::isfinite(factor) && factor >= kLeastScaleFactor &&
           factor <= kGreatestScaleFactor;
}

} // namespace

std::string ScaleSettingProblem(const std::string &name, const std::string &text) {
    const QByteArray value = QByteArray::fromStdString(text).trimmed();
    if (value.isEmpty()) return {};
    if (name == "QT_SCALE_FACTOR")
        return UsableFactor(value) ? std::string() : "a scale factor is a number from 0.1 to 100";
    if (name == "QT_SCREEN_SCALE_FACTORS") {
        // Each screen's factor, by the screen's place in the list or by its name: "1.5;2" or
        // "HDMI-1=1.5;DP-2=2".
        for (const QByteArray &entry : value.split(';')) {
            if (entry.trimmed().isEmpty()) continue;
            const qsizetype named = entry.lastIndexOf('=');
            if (!UsableFactor(named < 0 ? entry : entry.mid(named + 1)) || named == 0)
                return "each screen's factor is a number from 0.1 to 100, as in 1.5;2 or "
                       "HDMI-1=1.5;DP-2=2";
        }
        return {};
    }
    if (name == "QT_FONT_DPI") {
        bool whole = false;
        const int dpi = value.toInt(&whole, 10);
        return whole && dpi >= 10 && dpi <= 9600
                   ? std::string()
                   : "the dots per inch are a whole number from 10 to 9600";
    }
    return {};
}

namespace {

// Whether every scale setting in effect can be used; if not, says so in one line on standard
// error, naming the first that cannot.
bool ScaleSettingsUsable() {
    for (const char *name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"}) {
        const QByteArray value = qgetenv(name);
        const std::string problem = ScaleSettingProblem(name, value.toStdString());
        if (problem.empty()) continue;
        std::fprintf(stderr, "wavecloud: %s=%s cannot be used: %s\n", name, value.constData(),
                     problem.c_str());
        return false;
    }
    return true;
}

} // namespace

int RunWavecloud(int, char **) {
    EstablishFloatingPoint();
    if (!ScaleSettingsUsable()) return 1;
    KeepNothingBehind();
    PreferX11();
    if (!DisplayAvailable()) return 1;
    RuntimeFolder::MakeWhereNeeded();
    // Removed once the application object is gone, whichever way this function is left.
    struct RemovedOnReturn {
        ~RemovedOnReturn() { RuntimeFolder::Remove(); }
    } runtimeFolder;
    StartupMessages::Hold();

    // The panel's layout is fixed in pixels at 96 dots per inch, and scales only through Qt's
    // own scaling (its device pixel ratio). The style takes the same scale: without this, with
    // Qt's scaling off and the desktop at 192 dots per inch, it would draw indicators and
    // handles at twice their size into the 96 dpi layout.
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi);
    // The program takes no command line: the toolkit is given the program's name only, so
    // that its own options (-platform, -qwindowgeometry, ...) change nothing, and the
    // windows' class is "wavecloud" whatever name the program was started by.
    static char name[] = "wavecloud";
    int toolkitArgc = 1;
    char *toolkitArgv[] = {name, nullptr};
    QApplication application(toolkitArgc, toolkitArgv);
    QApplication::setApplicationName(QStringLiteral("wavecloud"));
    QApplication::setDesktopFileName(QStringLiteral("wavecloud"));
    QApplication::setWindowIcon(ProgramIcon());
    // Only closing the main window ends the program (it queues the request itself).
    QApplication::setQuitOnLastWindowClosed(false);
    // A screen of no size is the toolkit's stand-in where the window system names none (a
    // Wayland compositor that has hung up, say); windows on it would crash the toolkit.
    if (!QGuiApplication::primaryScreen() ||
        QGuiApplication::primaryScreen()->geometry().isEmpty()) {
        // Ends as the toolkit's own fatal errors do here: what its half-started platform holds
        // is not torn down.
        EndUnreached("platform \"" + QGuiApplication::platformName().toLocal8Bit() +
                     "\" has no screen");
    }
    if (!PanelFitsTheScreen()) {
        StartupMessages::Discard();
        return 1;
    }

    auto mainForm = std::make_unique<TMainForm>(); // fills MainForm; hidden until the loop starts
    auto form2 = std::make_unique<TForm2>();       // fills Form2; shown at once, before it

    StartupMessages::Release();

    MainForm->show();
    application.exec();

    // Nothing is dispatched any more. Destroy in reverse order of creation, each window
    // hidden first.
    form2->hide();
    form2.reset();
    mainForm->hide();
    mainForm.reset();
    return 0;
}
