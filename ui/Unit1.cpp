#include "Unit1.h"

#include "Accessible.h"
#include "ControlValues.h"
#include "Frame.h"
#include "Guard.h"
#include "Wave.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QSurfaceFormat>

#include <GL/gl.h>
#include <GL/glu.h>
#include <xcb/xcb.h>

#include <cstdint>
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
// through the window system (see ApplyX11Decorations).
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

// On X11: no background pixmap, so the server never fills the window before the GL frame
// covers it (no erase, no flash of another colour); and window-manager hints that offer
// resize, move, minimise, maximise and close while the caption shows no buttons.
void ApplyX11Decorations(QWindow &window) {
    // Only on X11 with a live connection (the offscreen platform also answers to the X11
    // interface, without a connection).
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11 || !x11->connection())
        return;
    xcb_connection_t *connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());

    const uint32_t noBackground = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(connection, id, XCB_CW_BACK_PIXMAP, &noBackground);

    enum : uint32_t { Functions = 1, Decorations = 2 };
    enum : uint32_t { Resize = 2, Move = 4, Minimize = 8, Maximize = 16, Close = 32 };
    enum : uint32_t { Border = 2, ResizeHandle = 4, Title = 8 };
    const uint32_t hints[5] = {Functions | Decorations, Resize | Move | Minimize | Maximize | Close,
                               Border | ResizeHandle | Title, 0, 0};
    static const char name[] = "_MOTIF_WM_HINTS";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, false, sizeof name - 1, name), nullptr);
    if (!atom) return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom->atom, atom->atom, 32, 5,
                        hints);
    free(atom);
    xcb_flush(connection);
}

} // namespace

// Which paints the window system asks for. On X11 these are the server's own Expose events:
// Qt also exposes the whole window after every map and every configure, which would draw a
// second first frame at each show and a frame at each shrink. The window keeps its contents
// where they are when it changes size (north-west bit gravity), so the server asks only for
// areas that become visible.
class ExposeWatch : public QAbstractNativeEventFilter {
  public:
    explicit ExposeWatch(xcb_window_t window) : window_(window) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    // Whether the server has asked for a paint since the last call.
    bool Take() { return std::exchange(asked_, false); }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "xcb_generic_event_t") return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7F) == XCB_EXPOSE &&
            reinterpret_cast<const xcb_expose_event_t *>(event)->window == window_)
            asked_ = true;
        return false; // Qt goes on to handle it
    }

  private:
    xcb_window_t window_;
    bool asked_ = false;
};

TTimer::TTimer(int interval, std::function<void()> onTimer) : onTimer_(std::move(onTimer)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(interval);
    QObject::connect(&timer_, &QTimer::timeout, [this] { FallDue(); });
    timer_.start();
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

void TTimer::Hold() {
    held_ = true;
}

void TTimer::Release() {
    if (!held_) return;
    held_ = false;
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
        for (int round = 0; round < 50; ++round)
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
    const qreal dpr = devicePixelRatio();
    setFramePosition(QPoint(kMainForm.left, kMainForm.top));
    resize(qRound(kMainForm.width / dpr), qRound(kMainForm.height / dpr));
    create();
    ApplyX11Decorations(*this);
    if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        exposeWatch_ = std::make_unique<ExposeWatch>(static_cast<xcb_window_t>(winId()));
    QObject::connect(this, &QWindow::windowStateChanged, [this](Qt::WindowState state) {
        if (state == Qt::WindowMinimized) Timer1.Release();
    });

    Guarded([this] { FormCreate(); });
}

TMainForm::~TMainForm() {
    Guarded([this] { FormDestroy(); });
    UseStandaloneAnimation();
    if (MainForm == this) MainForm = nullptr;
}

int TMainForm::Width() const {
    return qRound(frameGeometry().width() * devicePixelRatio());
}
int TMainForm::Height() const {
    return qRound(frameGeometry().height() * devicePixelRatio());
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
    if (isExposed()) FormPaint();
}

bool TMainForm::PaintAsked() {
    // Without a way to tell the window system's own requests apart, every expose is one.
    return !exposeWatch_ || exposeWatch_->Take();
}

void TMainForm::exposeEvent(QExposeEvent *) {
    Guarded([this] {
        FitOuterSize();
        const bool asked = PaintAsked();
        const bool wasExposed = std::exchange(exposed_, isExposed());
        if (!exposed_) {
            Timer1.Release(); // hidden or minimised: ticks only count
        } else if (asked) {
            FormPaint();
            Timer1.Release();
        } else if (!wasExposed) {
            Timer1.Hold(); // mapped again: the first frame is the window system's paint
        }
    });
}

void TMainForm::showEvent(QShowEvent *) {
    // Until the window system's first paint of the shown window, ticks wait; a window shown
    // minimised gets none, and its ticks only count.
    if (!(windowStates() & Qt::WindowMinimized)) Timer1.Hold();
}

void TMainForm::hideEvent(QHideEvent *) {
    Timer1.Release();
}

void TMainForm::resizeEvent(QResizeEvent *) {
    Guarded([this] { FormResize(); });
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
    const QMargins m = frameMargins();
    if (m.isNull()) return;
    outerSizeFitted_ = true;
    const qreal dpr = devicePixelRatio();
    resize(qRound(kMainForm.width / dpr) - m.left() - m.right(),
           qRound(kMainForm.height / dpr) - m.top() - m.bottom());
    setFramePosition(QPoint(kMainForm.left, kMainForm.top)); // a resize moves the client area
}

QAccessibleInterface *TMainForm::accessibleRoot() const {
    return RenderWindowAccessible(const_cast<TMainForm *>(this));
}
