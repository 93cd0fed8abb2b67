#pragma once

// The render window: a top-level window whose client area is a double-buffered OpenGL surface.
// It owns the GL context, the animation timer and the animation state, and it turns each timer
// tick into a synchronous repaint.

#include <QMargins>
#include <QOpenGLContext>
#include <QSize>
#include <QTimer>
#include <QWindow>

#include <memory>

// The animation timer. Setting a different interval, or enabling it, restarts its count;
// setting the interval or the enabled state it already has does nothing. Ticks never pile up:
// when a frame outlasts the interval, one tick follows it, not a burst.
class TTimer {
  public:
    template <class Handler> TTimer(int interval, Handler onTimer) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(interval);
        QObject::connect(&timer_, &QTimer::timeout, onTimer);
        timer_.start();
    }

    int Interval() const { return timer_.interval(); }
    bool Enabled() const { return timer_.isActive(); }
    int RemainingTime() const { return timer_.remainingTime(); } // ms until the next tick
    void SetInterval(int ms);
    void SetEnabled(bool enabled);

  private:
    QTimer timer_;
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

  protected:
    void exposeEvent(QExposeEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void closeEvent(QCloseEvent *) override;

  private:
    class X11Frame;
    friend class X11Frame;

    // The window's own area and the frame around it, as the X server last reported them.
    void FrameReported(QSize client, QMargins extents);
    void FitOuterSize();
    bool outerSizeFitted_ = false;

    // On X11 the outer size is followed from the server's own notifications, in device
    // pixels; elsewhere it comes from Qt's geometry (x11_ null).
    std::unique_ptr<X11Frame> x11_;
    QSize clientSize_;
    QMargins frameExtents_;
};

// The render window, filled while it is created.
extern TMainForm *MainForm;
