// Soak: the whole program at the fastest Speed for at least 2,000 frames while the sliders
// and "Use wave" are changed at random through the panel's own controls. Reports frames,
// changes and resident memory halfway and at the end; fails if memory grew in between.
// Run by scripts/soak (a sanitizer build on a virtual display).

#include "FloatingPoint.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QRandomGenerator>
#include <QSlider>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

double ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

} // namespace

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    // Caches (the GL's compiled state variants above all) fill during the first part of
    // the run; from halfway on, nothing may grow.
    const int warmUp = frames / 2;

    EstablishFloatingPoint();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    new TMainForm;
    new TForm2;
    MainForm->show();

    // "Use rotate" stays checked, so that the rotation steps count the frames drawn.
    Form2->TrackBar(Slider::TrackBar1)->setValue(1);
    QRandomGenerator random(20261222);
    long changes = 0;
    double warmMiB = 0, endMiB = 0, reported = 0;
    QTimer changer;
    QObject::connect(&changer, &QTimer::timeout, [&] {
        const int pick = random.bounded(16); // 15 sliders besides Speed, and "Use wave"
        if (pick == 15) {
            QCheckBox *wave = Form2->CheckBox(Box::CheckBox2);
            wave->setChecked(!wave->isChecked());
        } else {
            QSlider *s = Form2->TrackBar(static_cast<Slider>(pick + 1));
            s->setValue(s->minimum() + random.bounded(s->maximum() - s->minimum() + 1));
        }
        ++changes;
        const double drawn = MainForm->RotationSteps;
        if (warmMiB == 0 && drawn >= warmUp) warmMiB = ResidentMiB();
        if (drawn >= reported + 250) {
            reported = drawn;
            std::printf("frames %.0f, resident %.1f MiB\n", drawn, ResidentMiB());
            std::fflush(stdout);
        }
        if (drawn >= frames) {
            endMiB = ResidentMiB();
            MainForm->close();
        }
    });
    changer.start(7);
    application.exec();

    const bool finite =
        std::isfinite(MainForm->WavePhase) && std::isfinite(MainForm->RotationSteps);
    std::printf(
        "frames %.0f, changes %ld, resident %.1f MiB after %d frames, %.1f MiB at the end\n",
        MainForm->RotationSteps, changes, warmMiB, warmUp, endMiB);
    delete Form2;
    delete MainForm;
    // Flat: allow a few MiB of allocator noise, nothing that grows with the frames.
    const bool flat = endMiB <= warmMiB * 1.05 + 4;
    std::printf("%s\n", finite && flat ? "soak: ok" : "soak: FAILED");
    return finite && flat ? 0 : 1;
}
