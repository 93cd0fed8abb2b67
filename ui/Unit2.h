#pragma once

// The control panel: a small window that stays on top, showing the control values as sliders
// and check boxes. It is their only writer. Three behaviours of its own: the Speed slider sets
// the render window's timer interval, STOP/PLAY stops and restarts that timer, and closing
// the panel closes the render window, which ends the program.

#include "ControlValues.h"
#include "X11.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>

class QCheckBox;
class QShortcut;
class QSlider;
class QToolButton;

class TForm2 : public QWidget {
  public:
    // Builds the panel from its description and shows it.
    TForm2();
    ~TForm2() override;

    void TrackBar1Change();
    void SpeedButton1Click();
    void FormCloseQuery();

    QSlider *TrackBar(Slider s) const { return trackBars_[static_cast<std::size_t>(s)]; }
    QCheckBox *CheckBox(Box b) const { return checkBoxes_[static_cast<std::size_t>(b)]; }
    QToolButton *SpeedButton1 = nullptr;
    // The key that clicks SpeedButton1 while the panel is active.
    QShortcut *SpeedButton1Shortcut = nullptr;

  protected:
    void closeEvent(QCloseEvent *) override;
    bool event(QEvent *) override;

  private:
    // Both windows' states as they are now.
    struct States {
        bool mainShown = false, mainMinimised = false, panelMinimised = false;
        bool operator==(const States &) const = default;
    };
    States StatesNow() const;
    void DecideWhenCaughtUp();
    void FollowWindowStates(const States &now);
    void Restore();
    QTimer followStates_;
    // Each change of either window's state or of the window manager that the X server reports.
    std::unique_ptr<StateChangeReporter> stateChanges_;
    // What the last decision was taken on, and what has changed since.
    States decided_;
    // The render window was minimised since, and the panel not minimised after it came back.
    bool mainMinimisedMeanwhile_ = false;
    bool hiddenWithMainForm_ = false;
    // The program asked the manager to iconify the render window; if that has not happened
    // when the timer runs out, the manager has ignored it.
    bool iconifyAsked_ = false;
    QTimer iconifyAnswered_;
    // Since when the panel has been minimised on its own, while it is.
    QElapsedTimer panelAloneFor_;
    QTimer panelAlone_;
    bool transientSet_ = false;

    std::array<QSlider *, SliderTable.size()> trackBars_{};
    std::array<QCheckBox *, BoxTable.size()> checkBoxes_{};
};

// The control panel, filled while it is created.
extern TForm2 *Form2;

// The panel's client size as described, in pixels at 96 dots per inch (at scale 1).
QSize PanelDescribedSize();
