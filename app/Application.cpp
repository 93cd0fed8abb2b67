#include "Application.h"

#include "FloatingPoint.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>

#include <memory>

namespace {

// Window positions and stay-on-top hold only under X11: on a Wayland session, prefer X11
// through XWayland when it is there, and Qt's default otherwise.
void PreferX11() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
}

} // namespace

int RunWavecloud(int argc, char **argv) {
    EstablishFloatingPoint();
    PreferX11();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("wavecloud"));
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
