#pragma once

// The render window: a top-level window whose client area is a double-buffered OpenGL surface.
// It owns the GL context, the animation timer and the animation state, and it turns each timer
// tick into a synchronous repaint.

#include "X11.h"

#include <QMargins>
#include <QOpenGLContext>
#include <QSize>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

// The animation timer. Setting a different interval, or enabling it, restarts its count;
// setting the interval or the enabled state it already has does nothing. A tick that falls due
// waits behind the paint and input events already queued, and while the timer is held; at most
// one tick waits, so ticks that fall due during a frame merge into one, delivered after it.
class TTimer {
  public:
    TTimer(int interval, std::function<void()> onTimer);

    int Interval() const { return timer_.interval(); }
    bool Enabled() const { return timer_.isActive(); }
    int RemainingTime() const { return timer_.remainingTime(); } // ms until the next tick
    void SetInterval(int ms);
    void SetEnabled(bool enabled);
    // While held, a tick that falls due waits; releasing delivers it. A hold ends by itself
    // after at most this many ms; a shorter bound given while held replaces a longer one.
    void Hold(int ms);
    // Holds with the bound starting anew, longer or shorter than what was left of it; with
    // kUntilReleased, only a release ends the hold.
    static constexpr int kUntilReleased = -1;
    void HoldAnew(int ms);
    void Release();
    bool Held() const { return held_; }

  private:
    void FallDue();
    void Restarted();

    QTimer timer_;
    QTimer holdEnd_;
    std::function<void()> onTimer_;
    unsigned runs_ = 0; // counts starts, restarts and stops
    bool held_ = false, waiting_ = false, delivering_ = false;
};

class TMainForm : public QWindow {
  public:
    // Creation: applies the window's description, makes its native window (hidden) and runs
    // FormCreate. The window is shown later, when the event loop starts.
    TMainForm();
    // Destruction: FormDestroy runs while the native window still exists.
    ~TMainForm() override;

    TTimer Timer1;
    double WavePhase = 0.0;
    std::unique_ptr<QOpenGLContext> GLContext; // null when no GL context could be had
    double RotationSteps = 0.0;

    // The current outer size, frame and caption included, in device pixels. While the window
    // is minimised, that of the restored window.
    int Width() const;
    int Height() const;

    void FormCreate();
    void FormDestroy();
    void FormPaint();
    void FormResize();
    void Timer1Timer();

    // Assistive technology sees the window as a frame named by its caption, with nothing inside.
    QAccessibleInterface *accessibleRoot() const override;

  protected:
    void exposeEvent(QExposeEvent *) override;
    void closeEvent(QCloseEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

  private:
    // The window's own area and the frame around it, as the window system last reported them.
    void FrameReported(QSize client, QMargins extents);
    void Configured();
    void Mapped();
    void Answered(OwnWindowFollower::Answer answer);
    void FitOuterSize();
    // Whether a tick draws now: the window is shown and not minimised.
    bool ShowsFrames() const;
    bool outerSizeFitted_ = false;
    bool exposed_ = false;
    bool quitTaken_ = false; // once the loop has taken the quit request, nothing is drawn

    // The outer size, the paint requests and the map, followed from the window system's own
    // reports, in device pixels; made with the native window.
    std::unique_ptr<OwnWindowFollower> follower_;
    QSize clientSize_;
    QMargins frameExtents_;
};

// The render window, filled while it is created.
extern TMainForm *MainForm;
