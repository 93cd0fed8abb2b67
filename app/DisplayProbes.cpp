/*
 * Works from environment variables and trial connections, so it can run before the toolkit exists.
 * PreferX11 may write QT_QPA_PLATFORM, and DisplayAvailable reads it back to learn which window
 * systems to try, so the order of the two calls matters. Wayland is tried first and settles the
 * answer when it responds; otherwise an X server that answers must also offer usable colours.
 */
#include "DisplayProbes.h"

#include "X11.h"

#include <QByteArray>
#include <QtGlobal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

void PreferX11() {
    // A platform the user named stays. Qt tries the listed platforms in order, so Wayland remains
    // the fallback when xcb fails to start.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
}

namespace {

// Whether a Wayland compositor answers at WAYLAND_DISPLAY: a name left from an old session
// names a socket that is gone or that nobody listens on.
bool WaylandAnswers() {
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET")) return true; // a connection handed over
    const QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty()) return false;
    // A relative name is looked up in the runtime folder: wayland-0 under /run/user/1000 gives
    // /run/user/1000/wayland-0.
    const QByteArray path = name.startsWith('/') ? name : qgetenv("XDG_RUNTIME_DIR") + '/' + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!name.startsWith('/') && qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return false;
    // A path that fills sun_path exactly is refused too, so the zeroed address keeps its
    // terminating null byte.
    if (path.size() >= qsizetype(sizeof address.sun_path)) return false;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Whether the X display at DISPLAY, which answers, offers colours the windows can be drawn
// in; if not, says so in one line on standard error.
bool ColoursOffered(const QByteArray &display, const X11Colours &colours) {
    if (colours.offered) return true;
    std::fprintf(stderr,
                 "wavecloud: the windows cannot be drawn at DISPLAY=%s: its screen offers no "
                 "TrueColor or DirectColor visual of depth %d or more (its default visual is %s)\n",
                 display.constData(), kLeastColourDepth, colours.defaultVisual.c_str());
    return false;
}

} // namespace

bool DisplayAvailable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // The variable may hold a list such as xcb;wayland, or a variant name such as wayland-egl,
    // hence a search within it rather than a comparison.
    const bool x11 = platform.isEmpty() || platform.contains("xcb");
    const bool wayland = platform.isEmpty() || platform.contains("wayland");
    if (!x11 && !wayland) return true;
    if (wayland && WaylandAnswers()) return true;
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray waylandDisplay = qgetenv("WAYLAND_DISPLAY");
    QByteArray why;
    if (x11 && !display.isEmpty()) {
        std::string refusal;
        X11Colours colours;
        if (X11DisplayAnswers(&refusal, &colours)) return ColoursOffered(display, colours);
        why = " at DISPLAY=" + display;
        if (!refusal.empty())
            why += ": the X server refused the connection (" + QByteArray::fromStdString(refusal) +
                   ")";
        if (wayland && !waylandDisplay.isEmpty())
            why += " nor at WAYLAND_DISPLAY=" + waylandDisplay;
    } else if (wayland && !waylandDisplay.isEmpty()) {
        // With x11 true here, DISPLAY must be empty, or the branch above would have been taken.
        why = " at WAYLAND_DISPLAY=" + waylandDisplay + (x11 ? " (DISPLAY is not set)" : "");
    } else {
        why = x11 && wayland ? " (neither DISPLAY nor WAYLAND_DISPLAY is set)"
              : x11          ? " (DISPLAY is not set)"
                             : " (WAYLAND_DISPLAY is not set)";
    }
    std::fprintf(stderr, "wavecloud: no display could be opened%s\n", why.constData());
    return false;
}
