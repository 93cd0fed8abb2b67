#pragma once

// The control panel: a small window that stays on top, showing the control values as sliders
// and check boxes. It is their only writer. Three behaviours of its own: the Speed slider sets
// the render window's timer interval, STOP/PLAY stops and restarts that timer, and closing
// the panel closes the render window, which ends the program.

#include "ControlValues.h"
#include "PanelDecision.h"
#include "X11.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>

struct PanelPalettes;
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
    // The constructor's parts: the controls as described in the panel's colours, their
    // handlers, and the following of the render window.
    void BuildControls(const PanelPalettes &palettes);
    void ConnectHandlers();
    void FollowRenderWindow();

    // Minimised and restored with the render window, and kept above it: every report of a
    // change goes to one decision (PanelDecision.h), whose action is applied from the event
    // loop, and which says when to look again.
    PanelStates StatesNow() const;
    void Reported(Report report, ReportedWindow of);
    void Look(const PanelStates &now);
    void LookAt(int64_t ms);
    void Apply(PanelAction action);
    void Restore();
    PanelMemory decision_;
    QElapsedTimer clock_;
    QTimer look_;
    // Each change of either window's state or of the window manager that the window system
    // reports.
    std::unique_ptr<StateChangeReporter> stateChanges_;
    LookSteps lookSteps_; // how a look is taken (PanelDecision.h)
    bool transientSet_ = false;

    std::array<QSlider *, SliderTable.size()> trackBars_{};
    std::array<QCheckBox *, BoxTable.size()> checkBoxes_{};
};

// The control panel, filled while it is created.
extern TForm2 *Form2;

// The panel's client size as described, in pixels at 96 dots per inch (at scale 1).
QSize PanelDescribedSize();
