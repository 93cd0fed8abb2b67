#include "Unit1.h"

#include "Accessible.h"
#include "ControlValues.h"
#include "Frame.h"
#include "Guard.h"
#include "Waits.h"
#include "Wave.h"
#include "X11.h"

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QSurfaceFormat>

#include <GL/gl.h>
#include <GL/glu.h>

#include <utility>

TMainForm *MainForm = nullptr;

namespace {

// The render window's description. Position and size are the outer ones, frame and caption
// included, in device pixels.
struct WindowDescription {
    const char *caption;
    int left, top, width, height;
    int timerInterval; // ms
};

constexpr WindowDescription kMainForm{"MainForm", 198, 124, 382, 359, 100};

// A caption without any button; the window is still sizeable, maximisable and closable
// through the window system (ShowCaptionWithoutButtons).
constexpr Qt::WindowFlags kMainFormFlags =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

// Double-buffered RGBA with a depth buffer, so that points and lines hide one another.
QSurfaceFormat PixelFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setDepthBufferSize(24);
    return format;
}

} // namespace

TTimer::TTimer(int interval, std::function<void()> onTimer) : onTimer_(std::move(onTimer)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(interval);
    QObject::connect(&timer_, &QTimer::timeout, [this] { FallDue(); });
    timer_.start();
    holdEnd_.setSingleShot(true);
    QObject::connect(&holdEnd_, &QTimer::timeout, [this] { Release(); });
}

void TTimer::SetInterval(int ms) {
    // QTimer restarts an active timer even for the interval it already has.
    if (ms == timer_.interval()) return;
    timer_.setInterval(ms);
    if (timer_.isActive()) Restarted();
}

void TTimer::SetEnabled(bool enabled) {
    if (enabled == timer_.isActive()) return;
    if (enabled)
        timer_.start();
    else
        timer_.stop();
    Restarted();
}

void TTimer::Restarted() {
    ++runs_;
    waiting_ = false; // a tick of the old count is not delivered
}

void TTimer::Hold(int ms) {
    if (held_ && holdEnd_.isActive() && holdEnd_.remainingTime() <= ms) return;
    HoldAnew(ms);
}

void TTimer::HoldAnew(int ms) {
    held_ = true;
    if (ms == kUntilReleased)
        holdEnd_.stop();
    else
        holdEnd_.start(ms);
}

void TTimer::Release() {
    if (!held_) return;
    held_ = false;
    holdEnd_.stop();
    if (waiting_)
        QMetaObject::invokeMethod(
            &timer_,
            [this, runs = runs_] {
                if (waiting_ && runs == runs_) FallDue();
            },
            Qt::QueuedConnection);
}

void TTimer::FallDue() {
    if (delivering_) return; // merged into the tick in hand
    if (held_) {
        waiting_ = true;
        return;
    }
    waiting_ = false;
    // Paint and input events go first, those that came in before the tick and those that come
    // in while they are handled: Qt's dispatchers hand out due timers ahead of the window
    // system's events of the same round. Timers stay out here, this one included. The rounds
    // are bounded, so that something queueing work for itself again and again cannot hold
    // ticks off for good.
    const unsigned runs = runs_;
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        delivering_ = true;
        for (int round = 0; round < kTickLetThroughRounds; ++round)
            if (!dispatcher->processEvents(QEventLoop::X11ExcludeTimers)) break;
        delivering_ = false;
    }
    if (runs != runs_ || !timer_.isActive()) return; // stopped or restarted meanwhile
    if (held_) {
        waiting_ = true;
        return;
    }
    onTimer_();
}

TMainForm::TMainForm()
    : Timer1(kMainForm.timerInterval, [this] { Guarded([this] { Timer1Timer(); }); }) {
    MainForm = this;
    Animation = {&WavePhase, &RotationSteps};

    setTitle(QString::fromLatin1(kMainForm.caption));
    setFlags(kMainFormFlags);
    setSurfaceType(QSurface::OpenGLSurface);
    setFormat(PixelFormat());
    // Position and size are device pixels. Qt's logical coordinates come close at any scale
    // factor; on X11 the native window then gets them exactly, before it is shown.
    const qreal dpr = devicePixelRatio();
    setFramePosition(QPoint(qRound(kMainForm.left / dpr), qRound(kMainForm.top / dpr)));
    resize(qRound(kMainForm.width / dpr), qRound(kMainForm.height / dpr));
    create();
    follower_ = Windows().Follow(
        *this,
        OwnWindowFollower::Reports{
            [this] { Configured(); }, [this] { FrameReported(clientSize_, follower_->Extents()); },
            [this] { Mapped(); }, [this](OwnWindowFollower::Answer answer) { Answered(answer); }});
    const QRect area(kMainForm.left, kMainForm.top, kMainForm.width, kMainForm.height);
    follower_->Place(area);
    clientSize_ = area.size();
    frameExtents_ = follower_->Extents();
    Windows().PaintNoBackground(*this);
    Windows().ShowCaptionWithoutButtons(*this);
    QObject::connect(this, &QWindow::windowStateChanged, [this](Qt::WindowState state) {
        if (state == Qt::WindowMinimized) Timer1.Release();
    });
    // A window system that knows the frame already fits the window into its outer size now, so
    // that FormCreate takes the described one; on X11 the frame comes with a manager.
    FitOuterSize();

    Guarded([this] { FormCreate(); });
}

TMainForm::~TMainForm() {
    Guarded([this] { FormDestroy(); });
    UseStandaloneAnimation();
    if (MainForm == this) MainForm = nullptr;
}

int TMainForm::Width() const {
    return clientSize_.width() + frameExtents_.left() + frameExtents_.right();
}
int TMainForm::Height() const {
    return clientSize_.height() + frameExtents_.top() + frameExtents_.bottom();
}

void TMainForm::Mapped() {
    // The server sends the paint a map asks for along with the map: ticks wait for its answer
    // behind it, which tells whether it asked.
    Timer1.HoldAnew(TTimer::kUntilReleased);
}

void TMainForm::Answered(OwnWindowFollower::Answer answer) {
    if (!Timer1.Held()) return; // the paint came, or the window went again
    if (answer.hiddenInFrame)
        // The paint comes with the reveal; each change of the frame meanwhile answers anew.
        Timer1.HoldAnew(kHiddenInFrameMs);
    else
        // A paint asked for goes ahead of the released tick, as every paint does; without one,
        // none is coming: the window is covered, or its contents are kept (a compositor).
        Timer1.Release();
}

void TMainForm::Configured() {
    // The size of the window's own area is asked for anew: the event's own may be stale (Qt
    // keeps only the last of several queued, and a manager's synthetic one may carry a size it
    // has changed since). So is the frame, with a new size: a manager may have changed it just
    // before, its notification still on the way.
    const QSize size = follower_->Size();
    if (!size.isEmpty() && size != clientSize_) FrameReported(size, follower_->Extents());
}

void TMainForm::FrameReported(QSize client, QMargins extents) {
    const QSize before(Width(), Height());
    clientSize_ = client;
    frameExtents_ = extents;
    FitOuterSize();
    // A new size of the window's own area or of its frame alone: either changes the outer size.
    if (QSize(Width(), Height()) != before) Guarded([this] { FormResize(); });
}

void TMainForm::FormCreate() {
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(format());
    // Without a GL context (an X server without GLX, say) nothing is ever drawn, but the
    // window, its timer and the panel go on working.
    if (!context->create() || !context->makeCurrent(this)) return;
    GLContext = std::move(context);

    glViewport(0, 0, Width(), Height());
    // The projection is set here and nowhere else: the aspect ratio stays the one at creation.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(35.0, static_cast<double>(Width()) / Height(), 1.0, 100.0);
}

void TMainForm::FormDestroy() {
    if (!GLContext) return;
    GLContext->doneCurrent();
    GLContext.reset();
}

void TMainForm::FormResize() {
    if (!GLContext) return;
    glViewport(0, 0, Width(), Height());
    GLContext->makeCurrent(this);
}

void TMainForm::FormPaint() {
    if (!GLContext || quitTaken_) return;
    DrawFrame();
    GLContext->swapBuffers(this);
    glFinish();
}

void TMainForm::Timer1Timer() {
    if (Controls.Checked(Box::CheckBox1)) RotationSteps += 1.0;
    // The repaint is synchronous: the frame is finished before the tick returns. A hidden or
    // minimised window draws nothing; the tick then only counts.
    if (ShowsFrames()) FormPaint();
}

bool TMainForm::ShowsFrames() const {
    // As the window system has it now: Qt's view lags behind, and a window manager may keep a
    // minimised window mapped (mutter does) or be gone, leaving its record behind.
    return follower_->Shown();
}

// The paint and tick rules. Only the window system's own requests are paints it asks for
// (on X11 the server's Expose): Qt also exposes the whole window after every map and
// configure, which would draw a second first frame at each show and a frame at each shrink.
// The window keeps its contents where they are when it changes size (north-west bit gravity),
// so the server asks only for areas that become visible.
//
//   Expose (Qt's)                        | outcome
//   -------------------------------------+----------------------------------------------------
//   not exposed any more                 | the hold ends; ticks only count
//   exposed, a paint asked for           | one frame (if shown and not minimised); hold ends
//   exposed, no paint asked for          | nothing (a map, a shrink, a move, Qt's own expose)
//
//   The window system                    | outcome
//   -------------------------------------+----------------------------------------------------
//   the window shown (not minimised)     | ticks held until it is mapped, a second at most
//   the server maps the window           | ticks held until its answer behind the map
//   answer: a paint asked for, or the    | the hold ends (the paint, if any, goes ahead of
//   window can be seen inside its frame  | the tick)
//   answer: hidden inside its frame      | held until the reveal's paint; a second at most
//                                        | after the frame last changed
//
//   Tick                                 | outcome
//   -------------------------------------+----------------------------------------------------
//   held                                 | waits for the hold's end
//   shown and not minimised, per server  | RotationSteps counts, one frame
//   hidden, unmapped or minimised        | RotationSteps counts, no frame
//   a restart while it lets events in    | discarded; the next comes from the new count
//
// While a due tick lets paint and input events through, every handler may run: paints,
// input, the panel's handlers (a restart of the timer, its close, which queues the quit), the
// panel's state decisions. Only timers wait, this one included.
void TMainForm::exposeEvent(QExposeEvent *) {
    Guarded([this] {
        const bool wasExposed = std::exchange(exposed_, isExposed());
        if (!exposed_) {
            // Unmapped, hidden or minimised: ticks only count. A paint asked for before the
            // unmap is past; one asked for after it, when the window is mapped again, is not
            // (a window manager's unmap, reparent and map reach Qt as one burst).
            if (wasExposed) Timer1.Release();
        } else if (follower_->TakePaintAsked()) {
            if (ShowsFrames()) FormPaint();
            Timer1.Release();
        }
    });
}

void TMainForm::showEvent(QShowEvent *) {
    // Until the window system's first paint of the shown window, ticks wait; a window shown
    // minimised gets no paint, and its ticks only count.
    if (!(windowStates() & Qt::WindowMinimized)) Timer1.Hold(kUnmappedShowMs);
}

void TMainForm::hideEvent(QHideEvent *) {
    Timer1.Release();
}

void TMainForm::closeEvent(QCloseEvent *event) {
    // The main window is not hidden when it is closed: closing it asks the event loop to end,
    // by a request queued behind the events already waiting. When the loop takes the request,
    // the timer stops and painting ends, so that nothing due in the same round of events draws
    // a frame.
    event->ignore();
    QMetaObject::invokeMethod(
        qApp,
        [this] {
            quitTaken_ = true;
            Timer1.SetEnabled(false);
            QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
}

void TMainForm::FitOuterSize() {
    // The frame's size is known only once the window manager has framed the window; then the
    // client area is shrunk so that the outer size is the described one.
    if (outerSizeFitted_) return;
    const QMargins m = frameExtents_;
    if (m.isNull()) return;
    outerSizeFitted_ = true;
    follower_->Place(QRect(kMainForm.left, kMainForm.top, kMainForm.width - m.left() - m.right(),
                           kMainForm.height - m.top() - m.bottom()));
    // Where the platform carries the new size out at once (not X11), it counts from now.
    Configured();
}

QAccessibleInterface *TMainForm::accessibleRoot() const {
    return RenderWindowAccessible(const_cast<TMainForm *>(this));
}
