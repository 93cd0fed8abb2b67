// The render window's outer size and viewport, and the panel's scaling, on a display of the
// test's own: without a window manager and under each of five, at the scale factor the
// environment gives (QT_SCALE_FACTOR, or the desktop's Xft.dpi through WAVECLOUD_TEST_XFT_DPI).
// The windows run in this process, so the viewport is read from the GL itself; the outer
// geometry is read from the X server through a connection of the test's own, as the window's
// own area plus the frame extents the window manager publishes.

#include "GlProbes.h"
#include "Unit1.h"
#include "Unit2.h"
#include "WindowTest.h"

#include <gtest/gtest.h>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>

#include <GL/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

XSession *const &Session = Run().session;

constexpr QRect kOuter(198, 124, 382, 359); // the render window, in screen pixels

// The perspective matrix's first element: the focal length over the aspect ratio.
double ProjectionXScale() {
    return Matrix(GL_PROJECTION_MATRIX)[0];
}
const double kXScale = 1.0 / std::tan(35.0 * M_PI / 360.0) / (382.0 / 359.0);

// The scale factor this run was started with.
double ExpectedScale() {
    return Run().scale;
}

struct Frame {
    QRect outer;
    QMargins extents; // left, top, right, bottom
};

// Where a top-level window stands with its frame, as the X server and the manager tell it.
Frame FrameOf(xcb_window_t window) {
    return {Session->OuterGeometry(window), Session->FrameExtents(window)};
}

std::string Describe(TMainForm &form, xcb_window_t window) {
    const Frame f = FrameOf(window);
    const Rect4 v = Viewport();
    return QStringLiteral("outer %1,%2 %3x%4, frame %5,%6,%7,%8; viewport %9x%10; Width x "
                          "Height %11x%12")
        .arg(f.outer.x())
        .arg(f.outer.y())
        .arg(f.outer.width())
        .arg(f.outer.height())
        .arg(f.extents.left())
        .arg(f.extents.top())
        .arg(f.extents.right())
        .arg(f.extents.bottom())
        .arg(v[2])
        .arg(v[3])
        .arg(form.Width())
        .arg(form.Height())
        .toStdString();
}

// Lets the window manager carry out what was asked and the program handle all it answered.
::testing::AssertionResult Settled() {
    if (Session->UnderAWindowManager())
        if (auto handled = Session->WaitForWindowManager(); !handled) return handled;
    return HandleEverythingTheServerSent();
}

// The viewport and Width and Height are the outer size the server reports.
bool ViewportIsTheOuterSize(TMainForm &form, xcb_window_t window) {
    const QSize outer = FrameOf(window).outer.size();
    return Viewport() == Rect4{0, 0, outer.width(), outer.height()} &&
           QSize(form.Width(), form.Height()) == outer;
}

// Settles on an outer geometry that meets the condition, with the viewport on it, and is there
// once everything the manager and the server had to say is handled: a notification that comes
// late must not undo it.
template <class Condition>
void ExpectSettled(TMainForm &form, xcb_window_t window, Condition condition, const char *what) {
    const auto settled = [&] {
        return condition(FrameOf(window).outer) && ViewportIsTheOuterSize(form, window);
    };
    EXPECT_TRUE(WaitHandlingEvents(settled, what)) << Describe(form, window);
    // The manager may still animate the frame (openbox does, minimising and restoring), but
    // once it has handled everything the geometry comes back to this.
    EXPECT_TRUE(Settled());
    EXPECT_TRUE(WaitHandlingEvents(settled, what))
        << what << ", once all was handled: " << Describe(form, window);
    EXPECT_EQ(QOpenGLContext::currentContext(), form.GLContext.get()) << what;
    EXPECT_NEAR(ProjectionXScale(), kXScale, 1e-6) << what << ": the projection was touched";
}

void ExpectSettled(TMainForm &form, xcb_window_t window, QRect outer, const char *what) {
    ExpectSettled(
        form, window, [&](QRect r) { return r == outer; }, what);
}

// Shows the window and waits until it stands at its place with its outer size, framed when a
// manager runs (until the frame comes, the window's own area alone has that size).
xcb_window_t ShowAndSettle(TMainForm &form, bool managed) {
    form.show();
    const auto id = static_cast<xcb_window_t>(form.winId());
    EXPECT_TRUE(WaitHandlingEvents([&] { return managed != FrameOf(id).extents.isNull(); },
                                   managed ? "the manager's frame" : "no frame"));
    ExpectSettled(form, id, kOuter, "opened");
    return id;
}

// mutter on Wayland is the display: its cases run in a run of their own, and the others not
// there (the parameter is the manager's test name).
const char *OnADisplayOfItsOwnKind(const TestRun &run, const std::string &manager) {
    if ((manager == "mutter_wayland") == (run.windowManager == "mutter-wayland")) return nullptr;
    return "the manager runs on a display of its own kind";
}
const RunLimit kGeometryLimit{"Geometry.*", OnADisplayOfItsOwnKind};
const RunLimit kUnderAWindowManagerLimit{"UnderAWindowManager.*", OnADisplayOfItsOwnKind};

class Geometry : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        SKIP_IF_THE_RUN_CANNOT_HOLD_IT();
        if (std::string(GetParam()) == "none")
            Session->StopWindowManager();
        else
            Session->StartWindowManager(GetParam());
    }
};

TEST_P(Geometry, TheRenderWindowOpensAtItsPlaceWithItsOuterSizeAtEveryScale) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    EXPECT_DOUBLE_EQ(form.devicePixelRatio(), ExpectedScale()) << "the run is not scaled";

    // FormCreate takes the described outer size, in screen pixels.
    EXPECT_EQ(Viewport(), (Rect4{0, 0, 382, 359}));
    EXPECT_NEAR(ProjectionXScale(), kXScale, 1e-6) << "aspect ratio not 382/359";
    EXPECT_EQ(QSize(form.Width(), form.Height()), QSize(382, 359));

    const bool managed = std::string(GetParam()) != "none";
    const xcb_window_t id = ShowAndSettle(form, managed);
    if (managed) { // the window's own area is the smaller one (mutter's frame is a caption only)
        const QSize own = Session->GeometryOf(id).size();
        EXPECT_TRUE(own.width() <= 382 && own.height() <= 359 && own != QSize(382, 359))
            << Describe(form, id);
    }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, Geometry, ::testing::ValuesIn(WindowManagerParams(true)),
                         WindowManagerTestName);

class UnderAWindowManager : public Geometry {};

enum class Action {
    DoubleClickCaption,
    MaximiseByState,
    RestoreByState,
    ResizeByManager,
    Minimise,
    Activate
};
enum class Expect { Maximised, Restored, OwnSize, SizeUnchanged, AsBeforeTheMinimise };

struct Step {
    const char *what;
    Action action;
    Expect expect;
    QSize size{}; // ResizeByManager: the window's own area asked for
};

// Two cycles of each way to maximise and restore, then resizes carried out by the manager,
// one more cycle, and a minimise and restore, which leave the size as it was.
constexpr Action kClick = Action::DoubleClickCaption, kResize = Action::ResizeByManager;
constexpr Step kSteps[] = {
    {"maximised by a double click on the caption", kClick, Expect::Maximised},
    {"restored by a double click on the caption", kClick, Expect::Restored},
    {"maximised through _NET_WM_STATE", Action::MaximiseByState, Expect::Maximised},
    {"restored through _NET_WM_STATE", Action::RestoreByState, Expect::Restored},
    {"maximised by a double click again", kClick, Expect::Maximised},
    {"restored by a double click again", kClick, Expect::Restored},
    {"maximised through _NET_WM_STATE again", Action::MaximiseByState, Expect::Maximised},
    {"restored through _NET_WM_STATE again", Action::RestoreByState, Expect::Restored},
    {"enlarged by the manager", kResize, Expect::OwnSize, {600, 420}},
    {"shrunk by the manager", kResize, Expect::OwnSize, {251, 167}},
    {"made tall by the manager", kResize, Expect::OwnSize, {300, 613}},
    {"maximised after the resizes", kClick, Expect::Maximised},
    {"restored after the resizes", kClick, Expect::Restored},
    {"minimised", Action::Minimise, Expect::SizeUnchanged},
    {"activated again", Action::Activate, Expect::AsBeforeTheMinimise},
};

// Asks the manager to add or remove the maximised state, as a pager or a taskbar does (the
// last 1: from an application).
void SendMaximise(xcb_window_t window, bool maximise) {
    Session->SendClientMessage(window, "_NET_WM_STATE",
                               {maximise ? 1u : 0u, Session->AtomOf("_NET_WM_STATE_MAXIMIZED_VERT"),
                                Session->AtomOf("_NET_WM_STATE_MAXIMIZED_HORZ"), 1, 0},
                               XSession::To::Root);
}

// The work area the manager publishes, or the whole screen where it publishes none (kwin).
QRect WorkArea() {
    const std::vector<uint32_t> a = Session->Property32(Session->Root(), "_NET_WORKAREA");
    return a.size() >= 4 ? QRect(int(a[0]), int(a[1]), int(a[2]), int(a[3]))
                         : Session->GeometryOf(Session->Root());
}

bool IsMaximised(xcb_window_t window) {
    return Session->HasNetWmState(window, "_NET_WM_STATE_MAXIMIZED_VERT") &&
           Session->HasNetWmState(window, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

TEST_P(UnderAWindowManager, TheViewportFollowsMaximiseRestoreResizeAndMinimise) {
    TMainForm form;
    form.Timer1.SetEnabled(false);
    const xcb_window_t id = ShowAndSettle(form, true);

    QRect restored = kOuter;
    // Where the window stood before it was minimised: while it is minimised the manager may
    // still move its frame about (openbox animates it).
    QRect shown = kOuter;
    // Left out under mutter: on Wayland a double click put into its Xwayland through the X
    // server's test extension never maximises (the compositor takes its frames' input from its
    // own seat); on X11 it does, but not always on a busy machine (1 run in 12 of the sanitizer
    // build beside 15 busy processes left the window unmaximised; xdotool times the pause
    // between the two clicks itself, not the server). Every other step runs. Left out under
    // fluxbox too, where a double click on the caption shades the window.
    const bool clicksMaximise =
        !std::string(GetParam()).starts_with("mutter") && std::string(GetParam()) != "fluxbox";
    for (const Step &step : kSteps) {
        if (step.action == kClick && !clicksMaximise) continue;
        const Frame before = FrameOf(id);
        switch (step.action) {
        case Action::DoubleClickCaption: {
            // On the caption's free part: kwin's buttons, twice as large at 192 dpi, cover the
            // middle of a caption 300 pixels wide, and its window menu button the left sixth.
            const int x = std::string(GetParam()) == "kwin-x11"
                              ? before.outer.left() + before.outer.width() / 3
                              : before.outer.center().x();
            const QPoint caption(x, before.outer.top() + before.extents.top() / 2);
            Session->Xdotool({"mousemove", QString::number(caption.x()),
                              QString::number(caption.y()), "click", "--repeat", "2", "--delay",
                              "60", "1"});
            break;
        }
        case Action::MaximiseByState:
        case Action::RestoreByState:
            SendMaximise(id, step.action == Action::MaximiseByState);
            break;
        case Action::Minimise:
            shown = before.outer;
            Session->Xdotool({"windowminimize", QString::number(id)});
            EXPECT_TRUE(WaitHandlingEvents([&] { return !Session->IsShown(id); }, step.what));
            break;
        case Action::Activate:
            Session->Xdotool({"windowactivate", QString::number(id)});
            EXPECT_TRUE(WaitHandlingEvents([&] { return Session->IsShown(id); }, step.what));
            break;
        case Action::ResizeByManager:
            Session->Xdotool({"windowsize", QString::number(id), QString::number(step.size.width()),
                              QString::number(step.size.height())});
            break;
        }
        switch (step.expect) {
        case Expect::Maximised: {
            // The frame covers the work area; a manager may keep its borders off the screen
            // (icewm does), so the outer size is not always the work area's.
            restored = before.outer;
            const QRect work = WorkArea();
            ExpectSettled(
                form, id, [&](QRect r) { return r.contains(work) && IsMaximised(id); }, step.what);
            break;
        }
        case Expect::Restored:
            ExpectSettled(form, id, restored, step.what);
            break;
        case Expect::SizeUnchanged: // where a minimised frame stands is the manager's affair
            ExpectSettled(
                form, id, [&](QRect r) { return r.size() == before.outer.size(); }, step.what);
            break;
        case Expect::AsBeforeTheMinimise:
            ExpectSettled(form, id, shown, step.what);
            break;
        case Expect::OwnSize:
            ExpectSettled(form, id,
                          QRect(before.outer.topLeft(), step.size.grownBy(before.extents)),
                          step.what);
            break;
        }
        if (::testing::Test::HasFailure()) break; // the next step would start from elsewhere
    }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, UnderAWindowManager,
                         ::testing::ValuesIn(WindowManagerParams()), WindowManagerTestName);

// Records the viewport right after the program has handled a ConfigureNotify of the window.
// Installed before the window's own filter, it runs after it.
class AfterEachConfigure : public QAbstractNativeEventFilter {
  public:
    AfterEachConfigure() { QCoreApplication::instance()->installNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        const auto *e = static_cast<const xcb_configure_notify_event_t *>(message);
        if (type == "xcb_generic_event_t" && (e->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY &&
            e->window == window)
            seen.push_back(Viewport());
        return false;
    }
    xcb_window_t window = 0;
    std::vector<Rect4> seen;
};

// Without a window manager the test publishes the frame itself, as a manager would, and so
// decides the order: the size first and the frame later, the reverse, both at once, a frame
// alone, and a manager's late notification of a size already gone.
TEST(WithoutAWindowManager, TheViewportFollowsTheSizeAndTheFrameInEitherOrder) {
    Session->StopWindowManager();
    AfterEachConfigure configured;
    TMainForm form;
    form.Timer1.SetEnabled(false);
    const xcb_window_t id = ShowAndSettle(form, false);
    configured.window = id;

    xcb_connection_t *c = Session->connection();
    const auto setFrame = [&](QMargins m) {
        const uint32_t v[4] = {uint32_t(m.left()), uint32_t(m.right()), uint32_t(m.top()),
                               uint32_t(m.bottom())};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, Session->AtomOf("_NET_FRAME_EXTENTS"),
                            XCB_ATOM_CARDINAL, 32, 4, v);
    };
    const auto setSize = [&](QSize s) {
        const uint32_t v[2] = {uint32_t(s.width()), uint32_t(s.height())};
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    };
    const auto notifyStale = [&](QSize s) { // as a manager's synthetic ConfigureNotify
        xcb_configure_notify_event_t event{};
        event.response_type = XCB_CONFIGURE_NOTIFY;
        event.event = event.window = id;
        event.x = 198;
        event.y = 124;
        event.width = uint16_t(s.width());
        event.height = uint16_t(s.height());
        xcb_send_event(c, false, id, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    };

    // The first frame that comes is fitted around: the outer size stays the described one.
    // (Where the window goes is the manager's part, and there is none.)
    setFrame(QMargins(1, 20, 1, 5));
    xcb_flush(c);
    EXPECT_TRUE(WaitHandlingEvents(
        [&] { return Session->GeometryOf(id).size() == QSize(380, 334); }, "the fitted size"))
        << Describe(form, id);
    EXPECT_TRUE(WaitHandlingEvents([&] { return ViewportIsTheOuterSize(form, id); },
                                   "the viewport on the outer size"))
        << Describe(form, id);
    EXPECT_EQ(QSize(form.Width(), form.Height()), QSize(382, 359));

    const struct {
        const char *what;
        std::optional<QSize> size;     // the window's own area
        std::optional<QMargins> frame; // published right after the size
        std::optional<QSize> stale;    // a late notification of an old size, after both
        QSize viewport;
    } steps[] = {
        // as maximised: the size first, the frame later
        {"a new size, the old frame", QSize(1280, 1005), {}, {}, {1282, 1030}},
        {"then the new frame", {}, QMargins(0, 19, 0, 0), {}, {1280, 1024}},
        // as restored: the frame first, the size later
        {"a new frame, the old size", {}, QMargins(1, 20, 1, 5), {}, {1282, 1030}},
        {"then the new size", QSize(380, 334), {}, {}, {382, 359}},
        {"a new size and just after it a new frame",
         QSize(1280, 1005),
         QMargins(0, 19, 0, 0),
         {},
         {1280, 1024}},
        {"a new size, then a late notification",
         QSize(600, 400),
         {},
         QSize(1280, 1005),
         {600, 419}},
        {"the frame alone", {}, QMargins(4, 24, 4, 4), {}, {608, 428}},
        {"no frame any more", {}, QMargins(0, 0, 0, 0), {}, {600, 400}},
        {"the size alone", QSize(500, 300), {}, {}, {500, 300}},
    };
    for (const auto &step : steps) {
        configured.seen.clear();
        // Both at once, as a manager may do it: under a grab of the server, so that the frame
        // has changed before the program can ask for it, its notification still behind the
        // size's.
        xcb_grab_server(c);
        if (step.size) setSize(*step.size);
        if (step.frame) setFrame(*step.frame);
        if (step.stale) notifyStale(*step.stale);
        xcb_ungrab_server(c);
        xcb_flush(c);
        const Rect4 expected{0, 0, step.viewport.width(), step.viewport.height()};
        EXPECT_TRUE(WaitHandlingEvents([&] { return Viewport() == expected; }, step.what))
            << Describe(form, id);
        EXPECT_TRUE(HandleEverythingTheServerSent()); // anything still to come
        EXPECT_EQ(Viewport(), expected) << step.what << ", once all was handled";
        EXPECT_EQ(QSize(form.Width(), form.Height()), step.viewport) << step.what;
        // Already when the size was reported, not only after the frame's own notification.
        if (step.size) {
            ASSERT_FALSE(configured.seen.empty()) << step.what;
            EXPECT_EQ(configured.seen.back(), expected) << step.what << ", at the size's report";
        }
        EXPECT_EQ(QOpenGLContext::currentContext(), form.GLContext.get()) << step.what;
        EXPECT_NEAR(ProjectionXScale(), kXScale, 1e-6) << step.what;
    }
}

// The text a panel's control shows: a label's, a check box's or the button's caption; none for
// a slider.
QString TextOf(const QWidget *w) {
    if (auto *label = qobject_cast<const QLabel *>(w)) return label->text();
    if (auto *check = qobject_cast<const QCheckBox *>(w)) return check->text();
    if (auto *button = qobject_cast<const QToolButton *>(w)) return button->text();
    return {};
}

// The panel scales with the screen, but stands at its place in screen pixels, and every text
// it shows fits its control at every scale factor.
TEST(ThePanelScaled, StandsAtItsPlaceAndShowsEveryTextWhole) {
    Session->StopWindowManager();
    TMainForm form;
    form.Timer1.SetEnabled(false);
    TForm2 panel;
    const auto id = static_cast<xcb_window_t>(panel.winId());
    ASSERT_TRUE(WaitHandlingEvents([&] { return Session->IsViewable(id); }, "the panel shown"));
    const double scale = ExpectedScale();
    EXPECT_TRUE(WaitHandlingEvents(
        [&] { return Session->GeometryOf(id).topLeft() == QPoint(612, 172); }, "the panel placed"))
        << "at " << Session->GeometryOf(id).x() << "," << Session->GeometryOf(id).y();
    const QSize size = Session->GeometryOf(id).size();
    EXPECT_NEAR(size.width(), 205 * scale, 1.0);
    EXPECT_NEAR(size.height(), 362 * scale, 1.0);

    const QRect client = panel.rect();
    for (QWidget *w : panel.findChildren<QWidget *>()) {
        const QString text = TextOf(w);
        if (text.isEmpty()) continue;
        const std::string name = w->objectName().toStdString();
        // A text that ends on the panel's edge reads as cut off: a few pixels stay clear.
        EXPECT_TRUE(client.adjusted(0, 0, -2, 0).contains(w->geometry()))
            << name << " reaches the panel's edge";
        EXPECT_LE(w->sizeHint().width(), w->width()) << name << " cuts its text off";
        EXPECT_LE(w->fontMetrics().height(), w->height()) << name << " cuts its text off";
    }
}

// The ink of a text: the rows and columns of an image that hold a pixel other than the
// background, as a rectangle (empty without ink).
QRect InkOf(const QImage &image, QRect within, QRgb background) {
    QRect ink;
    within &= image.rect();
    for (int y = within.top(); y <= within.bottom(); ++y)
        for (int x = within.left(); x <= within.right(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) != (background & 0xFFFFFF)) ink |= QRect(x, y, 1, 1);
    return ink;
}

// The text drawn alone in that font and colour, as large as it needs, at the scale given and
// so far right of a whole device pixel.
QRect InkAlone(const QString &text, const QFont &font, QColor colour, QColor background,
               double scale, double phase) {
    const QFontMetrics metrics(font);
    const int margin = 8;
    const QSize size(metrics.horizontalAdvance(text) + 2 * margin, metrics.height() + 2 * margin);
    QImage image(size * scale, QImage::Format_RGB32);
    image.setDevicePixelRatio(scale);
    image.fill(background);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QPointF(margin + phase / scale, margin + metrics.ascent()), text);
    painter.end();
    return InkOf(image, image.rect(), background.rgb());
}

// Where a control's text stands in the control: for a check box, beside its box.
QRect TextArea(QWidget *w) {
    if (auto *check = qobject_cast<QCheckBox *>(w)) {
        QStyleOptionButton option;
        option.initFrom(check);
        option.text = check->text();
        return check->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check);
    }
    return w->rect();
}

// In the font that stands in for the panel's (each run chooses its own), every text is whole:
// its lines fit its control, and the ink of what the panel shows is that of the same text drawn
// alone in that font, row for row and column for column (no descender cut off below, no accent
// above, no letter at the end).
TEST(ThePanelInItsFont, ShowsEveryTextWhole) {
    Session->StopWindowManager();
    Session->Xdotool({"mousemove", "0", "0"}); // nothing raised under the pointer
    TMainForm form;
    form.Timer1.SetEnabled(false);
    TForm2 panel;
    const auto id = static_cast<xcb_window_t>(panel.winId());
    ASSERT_TRUE(WaitHandlingEvents([&] { return Session->IsPainted(id); }, "the panel painted"));
    ASSERT_TRUE(HandleEverythingTheServerSent());
    // A family that comes in two forms (OpenType and Type 1) is named with its foundry.
    EXPECT_EQ(QFontInfo(panel.font()).family().section(" [", 0, 0), ::Run().font)
        << "the run's font does not stand in";

    const double scale = panel.devicePixelRatioF();
    const QRect own = Session->GeometryOf(id);
    const std::vector<uint32_t> pixels = Session->Grab(id);
    ASSERT_EQ(pixels.size(), std::size_t(own.width() * own.height()));
    QImage grab(own.size(), QImage::Format_RGB32);
    for (int y = 0; y < own.height(); ++y)
        for (int x = 0; x < own.width(); ++x)
            grab.setPixel(x, y, 0xFF000000 | pixels[std::size_t(y * own.width() + x)]);
    const QColor background = panel.palette().color(QPalette::Window);

    int texts = 0;
    for (QWidget *w : panel.findChildren<QWidget *>()) {
        const QString text = TextOf(w);
        if (text.isEmpty()) continue;
        ++texts;
        SCOPED_TRACE(w->objectName().toStdString() + " \"" + text.toStdString() + "\"");
        EXPECT_LE(w->fontMetrics().height(), w->height()) << "its lines are taller";
        EXPECT_LE(w->fontMetrics().horizontalAdvance(text), TextArea(w).width())
            << "its text is wider";

        // The control's area on the screen, every pixel it may paint.
        const QRectF area = QRectF(TextArea(w).translated(w->pos()));
        const QRect device(
            QPoint(int(std::floor(area.left() * scale)), int(std::floor(area.top() * scale))),
            QPoint(int(std::ceil(area.right() * scale)) - 1,
                   int(std::ceil(area.bottom() * scale)) - 1));
        // At a scale the text may start between two device pixels (a centred text, by a
        // fraction of its advance), and its ink spreads over one column more or less: it is
        // whole when it matches the text drawn alone at one of the places within a pixel where
        // it may start.
        const QRect shown = InkOf(grab, device, background.rgb());
        std::vector<QSize> alone;
        for (const double phase : {0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875})
            alone.push_back(InkAlone(text, w->font(), w->palette().color(w->foregroundRole()),
                                     background, scale, phase)
                                .size());
        ASSERT_FALSE(alone.front().isEmpty());
        EXPECT_TRUE(std::find(alone.begin(), alone.end(), shown.size()) != alone.end())
            << "ink shown " << shown.width() << "x" << shown.height() << " px, drawn alone "
            << alone.front().width() << "x" << alone.front().height() << " px";
    }
    EXPECT_EQ(texts, 11);
    panel.hide();
}

} // namespace
