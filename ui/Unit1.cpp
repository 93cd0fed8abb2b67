#include "Unit1.h"

#include "Accessible.h"
#include "ControlValues.h"
#include "Frame.h"
#include "Guard.h"
#include "Wave.h"
#include "X11.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QSurfaceFormat>

#include <GL/gl.h>
#include <GL/glu.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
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
void ApplyX11Decorations(xcb_connection_t *connection, QWindow &window) {
    const auto id = static_cast<xcb_window_t>(window.winId());

    const uint32_t noBackground = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(connection, id, XCB_CW_BACK_PIXMAP, &noBackground);

    enum : uint32_t { Functions = 1, Decorations = 2 };
    enum : uint32_t { Resize = 2, Move = 4, Minimize = 8, Maximize = 16, Close = 32 };
    enum : uint32_t { Border = 2, ResizeHandle = 4, Title = 8 };
    const uint32_t hints[5] = {Functions | Decorations, Resize | Move | Minimize | Maximize | Close,
                               Border | ResizeHandle | Title, 0, 0};
    const xcb_atom_t motifHints = InternAtom(connection, "_MOTIF_WM_HINTS");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, motifHints, motifHints, 32, 5,
                        hints);
    xcb_flush(connection);
}

} // namespace

// Follows the render window's own X11 window as the server reports it, before Qt handles the
// event: the size of its own area from ConfigureNotify, the frame around it from
// _NET_FRAME_EXTENTS, both in device pixels, and the server's requests for a paint (Expose).
// (Qt rounds geometry to logical pixels, and it
// has no notification for a change of the frame alone.) It also places the window in device
// pixels, which logical coordinates cannot express at every scale factor.
class TMainForm::X11Frame : public QAbstractNativeEventFilter {
  public:
    X11Frame(TMainForm &form, xcb_connection_t *connection)
        : form_(form), connection_(connection), window_(static_cast<xcb_window_t>(form.winId())),
          extents_(InternAtom(connection, "_NET_FRAME_EXTENTS")) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    // The frame's left, top, right and bottom widths as the window manager gives them now;
    // none without a window manager.
    QMargins Extents() const {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, false, window_, extents_, XCB_ATOM_CARDINAL, 0, 4),
            nullptr);
        QMargins m;
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
            const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply));
            m = QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
        }
        std::free(reply);
        return m;
    }

    // Whether the server has asked for a paint since the last call. These are the paints the
    // window system asks for: Qt also exposes the whole window after every map and configure,
    // which would draw a second first frame at each show and a frame at each shrink. The
    // window keeps its contents where they are when it changes size (north-west bit gravity),
    // so the server asks only for areas that become visible.
    bool TakePaintAsked() { return std::exchange(paintAsked_, false); }

    // The size of the window's own area as the server has it now.
    QSize Size() const {
        xcb_get_geometry_reply_t *reply =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr);
        const QSize size = reply ? QSize(reply->width, reply->height) : form_.clientSize_;
        std::free(reply);
        return size;
    }

    // Moves and sizes the window's own area; a window manager places its frame's top-left
    // corner at the position (north-west gravity), the server the area itself.
    void Place(QRect r) const {
        // WM_NORMAL_HINTS as the window manager reads them: the position and size given by
        // the program, north-west gravity, and no resize increments (Qt derives some from the
        // scale factor, which would keep the frame from fitting to the pixel).
        enum : uint32_t { USPosition = 1, USSize = 2, PWinGravity = 512 };
        uint32_t hints[18] = {USPosition | USSize | PWinGravity, uint32_t(r.x()), uint32_t(r.y()),
                              uint32_t(r.width()), uint32_t(r.height())};
        hints[17] = XCB_GRAVITY_NORTH_WEST;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        const uint32_t values[] = {uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()),
                                   uint32_t(r.height())};
        xcb_configure_window(connection_, window_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(connection_);
    }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "xcb_generic_event_t") return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        switch (event->response_type & 0x7F) {
        case XCB_CONFIGURE_NOTIFY: {
            // The size is asked for anew: the event's own may be stale (Qt keeps only the
            // last of several queued, and a manager's synthetic one may carry a size it has
            // changed since). So is the frame, with a new size: a manager may have changed it
            // just before, its notification still on the way.
            const auto *e = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
            if (e->window != window_) break;
            const QSize size = Size();
            if (size != form_.clientSize_) form_.FrameReported(size, Extents());
            break;
        }
        case XCB_EXPOSE:
            if (reinterpret_cast<const xcb_expose_event_t *>(event)->window == window_)
                paintAsked_ = true;
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto *e = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            if (e->window == window_ && e->atom == extents_)
                form_.FrameReported(form_.clientSize_, Extents());
            break;
        }
        }
        return false; // Qt handles the event as usual
    }

  private:
    TMainForm &form_;
    xcb_connection_t *connection_;
    xcb_window_t window_;
    xcb_atom_t extents_;
    bool paintAsked_ = false;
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
    // Position and size are device pixels. Qt's logical coordinates come close at any scale
    // factor; on X11 the native window then gets them exactly, before it is shown.
    const qreal dpr = devicePixelRatio();
    setFramePosition(QPoint(qRound(kMainForm.left / dpr), qRound(kMainForm.top / dpr)));
    resize(qRound(kMainForm.width / dpr), qRound(kMainForm.height / dpr));
    create();
    if (xcb_connection_t *connection = X11Connection()) {
        x11_ = std::make_unique<X11Frame>(*this, connection);
        x11_->Place(QRect(kMainForm.left, kMainForm.top, kMainForm.width, kMainForm.height));
        clientSize_ = QSize(kMainForm.width, kMainForm.height);
        ApplyX11Decorations(connection, *this);
    }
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
    if (x11_) return clientSize_.width() + frameExtents_.left() + frameExtents_.right();
    return qRound(frameGeometry().width() * devicePixelRatio());
}
int TMainForm::Height() const {
    if (x11_) return clientSize_.height() + frameExtents_.top() + frameExtents_.bottom();
    return qRound(frameGeometry().height() * devicePixelRatio());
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
    if (isExposed()) FormPaint();
}

bool TMainForm::PaintAsked() {
    // Without a way to tell the window system's own requests apart, every expose is one.
    return !x11_ || x11_->TakePaintAsked();
}

void TMainForm::exposeEvent(QExposeEvent *) {
    Guarded([this] {
        FitOuterSize();
        const bool wasExposed = std::exchange(exposed_, isExposed());
        if (!exposed_) {
            // Unmapped, hidden or minimised: ticks only count, and a paint asked for now is
            // past. A window manager framing the window unexposes it before its first paint,
            // which still comes; Qt may even learn of that paint before it knows the window
            // is mapped, so the request then waits for the window to be exposed.
            if (wasExposed) {
                PaintAsked();
                Timer1.Release();
            }
        } else if (PaintAsked()) {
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
    // On X11 the size changes are taken from the server's notifications (FrameReported).
    if (!x11_) Guarded([this] { FormResize(); });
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
    const QMargins m = x11_ ? frameExtents_ : frameMargins();
    if (m.isNull()) return;
    outerSizeFitted_ = true;
    if (x11_) {
        x11_->Place(QRect(kMainForm.left, kMainForm.top, kMainForm.width - m.left() - m.right(),
                          kMainForm.height - m.top() - m.bottom()));
        return;
    }
    const qreal dpr = devicePixelRatio();
    resize(qRound(kMainForm.width / dpr) - m.left() - m.right(),
           qRound(kMainForm.height / dpr) - m.top() - m.bottom());
    // A resize moves the client area.
    setFramePosition(QPoint(qRound(kMainForm.left / dpr), qRound(kMainForm.top / dpr)));
}

QAccessibleInterface *TMainForm::accessibleRoot() const {
    return RenderWindowAccessible(const_cast<TMainForm *>(this));
}
