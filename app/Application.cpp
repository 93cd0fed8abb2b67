#include "Application.h"

#include "FloatingPoint.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>
#include <QIcon>

#include <xcb/xcb.h>

#include <cstdio>
#include <memory>

namespace {

// Window positions and stay-on-top hold only under X11: on a Wayland session, prefer X11
// through XWayland when it is there, and Qt's default otherwise.
void PreferX11() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
}

// Whether the window system the toolkit will use can be reached; if not, says so on standard
// error. A platform chosen explicitly that is neither X11 nor Wayland (offscreen, say) needs
// no display. Without this check the toolkit aborts the process.
bool DisplayAvailable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool x11 = platform.isEmpty() || platform.contains("xcb");
    const bool wayland = platform.isEmpty() || platform.contains("wayland");
    if (!x11 && !wayland) return true;
    if (wayland && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return true;
    const QByteArray display = qgetenv("DISPLAY");
    if (x11 && !display.isEmpty()) {
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        const bool reached = !xcb_connection_has_error(connection);
        xcb_disconnect(connection);
        if (reached) return true;
        std::fprintf(stderr, "wavecloud: no display could be opened at DISPLAY=%s\n",
                     display.constData());
        return false;
    }
    std::fprintf(stderr, "wavecloud: no display could be opened (neither DISPLAY nor "
                         "WAYLAND_DISPLAY is set)\n");
    return false;
}

// The program's icon for taskbars and switchers, the one installed with its desktop entry.
QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/wavecloud-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace

int RunWavecloud(int, char **) {
    EstablishFloatingPoint();
    PreferX11();
    if (!DisplayAvailable()) return 1;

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

    auto mainForm = std::make_unique<TMainForm>(); // fills MainForm; hidden until the loop starts
    auto form2 = std::make_unique<TForm2>();       // fills Form2; shown at once, before it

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
