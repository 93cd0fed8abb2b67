#include "Application.h"

#include "DisplayProbes.h"
#include "Environment.h"
#include "FloatingPoint.h"
#include "OneLineExits.h"
#include "RuntimeFolder.h"
#include "ScaleSettings.h"
#include "StandardStreams.h"
#include "StartupMessages.h"
#include "Unit1.h"
#include "Unit2.h"
#include "X11.h"

#include <QApplication>
#include <QIcon>
#include <QScreen>

#include <memory>

namespace {

// The program's icon for taskbars and switchers, the one installed with its desktop entry.
QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/wavecloud-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace

int RunWavecloud(int, char **) {
    OpenClosedStandardStreams(); // before anything else opens a file or a connection
    EndInOneLineWhenMemoryRunsOut();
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
    X11ProbeDone(); // the toolkit is connected now
    EndInOneLineWhenStuckOutOfMemory();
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
    if (!PanelStandsAtTheScale()) {
        StartupMessages::Discard();
        return 1;
    }

    auto mainForm = std::make_unique<TMainForm>(); // fills MainForm; hidden until the loop starts
    auto form2 = std::make_unique<TForm2>();       // fills Form2; shown at once, before it
    // The panel drawn once where nobody sees it: what its drawing needs (the raster engine's
    // threads) is had, or fails, while a failure still ends the start in one line.
    form2->grab();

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
