// The window system as Qt tells of it, off X11 (Wayland, offscreen): the placing and hints do
// nothing, the states are Qt's, and a marker is an event queued behind the others. Also the
// choice between this and the X server's answer (X11.cpp).

#include "X11.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWindow>

#include <utility>

namespace {

QMargins DevicePixels(const QMargins &m, qreal dpr) {
    return {qRound(m.left() * dpr), qRound(m.top() * dpr), qRound(m.right() * dpr),
            qRound(m.bottom() * dpr)};
}

WindowState QtState(const QWindow &window) {
    WindowState state;
    state.viewable = window.isVisible();
    state.iconic = window.windowStates() & Qt::WindowMinimized;
    return state;
}

// Qt's geometry and exposure events for the window.
class QtFollower : public OwnWindowFollower, QObject {
  public:
    QtFollower(QWindow &window, Reports reports)
        : window_(window), reports_(std::move(reports)), margins_(window.frameMargins()) {
        window.installEventFilter(this);
    }
    QSize Size() const override {
        const qreal dpr = window_.devicePixelRatio();
        return QSize(qRound(window_.width() * dpr), qRound(window_.height() * dpr));
    }
    QMargins Extents() const override {
        return DevicePixels(window_.frameMargins(), window_.devicePixelRatio());
    }
    void Place(QRect area) override {
        // Qt's logical coordinates come as close as the scale factor lets them. A resize moves
        // the client area, so the frame is put in place after it.
        const qreal dpr = window_.devicePixelRatio();
        window_.resize(qRound(area.width() / dpr), qRound(area.height() / dpr));
        window_.setFramePosition(QPoint(qRound(area.x() / dpr), qRound(area.y() / dpr)));
    }
    bool Shown() override {
        return window_.isExposed() && !(window_.windowStates() & Qt::WindowMinimized);
    }
    // There is no telling the window system's own requests from Qt's: every expose is one.
    bool TakePaintAsked() override { return true; }

  private:
    bool eventFilter(QObject *, QEvent *event) override {
        switch (event->type()) {
        case QEvent::Resize:
            reports_.configured();
            break;
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Show:
            // The platform may learn of the frame only as it shows the window.
            if (window_.frameMargins() != margins_) {
                margins_ = window_.frameMargins();
                reports_.extentsChanged();
            }
            break;
        default:
            break;
        }
        return false;
    }

    QWindow &window_;
    Reports reports_;
    QMargins margins_; // the frame last reported
};

// Qt's signals of the windows' states; the platform keeps a stay-on-top window above.
class QtReporter : public StateChangeReporter {
  public:
    QtReporter(const QWindow &main, const QWindow &panel,
               std::function<void(Change, Whose)> changed)
        : main_(main), panel_(panel), changed_(std::move(changed)) {
        const auto connect = [this](const QWindow &w, Whose whose) {
            QObject::connect(&w, &QWindow::windowStateChanged, &context_,
                             [this, whose] { changed_(Change::Record, whose); });
            QObject::connect(&w, &QWindow::visibleChanged, &context_,
                             [this, whose] { changed_(Change::MapState, whose); });
        };
        connect(main, Whose::RenderWindow);
        connect(panel, Whose::Panel);
        QObject::connect(&main, &QWindow::activeChanged, &context_, [this] {
            if (main_.isActive()) changed_(Change::Activated, Whose::RenderWindow);
        });
    }
    DesktopState Now() override { return {true, QtState(main_), QtState(panel_), true}; }
    void CatchUp(std::function<void()> caughtUp) override {
        QMetaObject::invokeMethod(&context_, std::move(caughtUp), Qt::QueuedConnection);
    }

  private:
    const QWindow &main_, &panel_;
    std::function<void(Change, Whose)> changed_;
    QObject context_; // the connections end with the reporter
};

class QtWindows : public WindowSystem {
  public:
    void MoveNativeWindow(const QWindow &, QPoint) override {}
    void ShowCaptionWithoutButtons(const QWindow &) override {}
    void PaintNoBackground(const QWindow &) override {}
    void ShowWithoutTransientHint(const QWindow &, const std::function<void()> &show) override {
        show();
    }
    void ShowAsNormal(const QWindow &, const std::function<void()> &show) override { show(); }
    void MarkTransientFor(const QWindow &, const QWindow &) override {}
    void AskToIconify(QWindow &window) override { window.showMinimized(); }
    void RestackAbove(QWindow &upper, const QWindow &) override { upper.raise(); }
    std::unique_ptr<OwnWindowFollower> Follow(QWindow &window,
                                              OwnWindowFollower::Reports reports) override {
        return std::make_unique<QtFollower>(window, std::move(reports));
    }
    std::unique_ptr<StateChangeReporter>
    Watch(const QWindow &main, const QWindow &panel,
          std::function<void(Change, Whose)> changed) override {
        return std::make_unique<QtReporter>(main, panel, std::move(changed));
    }
};

std::unique_ptr<WindowSystem> chosen;

} // namespace

std::unique_ptr<WindowSystem> QtWindowSystem() {
    return std::make_unique<QtWindows>();
}

WindowSystem &Windows() {
    if (!chosen) {
        chosen = X11WindowSystem();
        if (!chosen) chosen = QtWindowSystem();
        // Before the application object ends, while its event loop's parts are still there.
        qAddPostRoutine([] { chosen.reset(); });
    }
    return *chosen;
}
