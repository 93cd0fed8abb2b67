// The control panel on a real X display: its description, its three behaviours and the
// control values it writes, seen by the render window's next tick and frame.

#include "Contrast.h"
#include "ControlValues.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Waits.h"
#include "WindowTest.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmapCache>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolButton>

#include <GL/gl.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

class PanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Controls.Reset();
        main = std::make_unique<TMainForm>();
        main->Timer1.SetEnabled(false);
        panel = std::make_unique<TForm2>();
        main->Timer1.SetEnabled(true);
    }
    void TearDown() override {
        panel.reset();
        main.reset();
        Controls.Reset();
    }

    QSlider *Track(const char *name) { return panel->findChild<QSlider *>(name); }
    QCheckBox *Check(const char *name) { return panel->findChild<QCheckBox *>(name); }

    std::unique_ptr<TMainForm> main;
    std::unique_ptr<TForm2> panel;
};

TEST_F(PanelTest, TheWindowIsAsDescribed) {
    EXPECT_EQ(Form2, panel.get());
    EXPECT_TRUE(panel->isVisible()); // shown at creation, before the render window
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(panel->windowTitle(), "Control");
    EXPECT_EQ(panel->pos(), QPoint(612, 172));
    EXPECT_EQ(panel->size(), QSize(205, 362));
    EXPECT_EQ(panel->minimumSize(), panel->maximumSize()); // not sizeable
    const Qt::WindowFlags f = panel->windowFlags();
    EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(f & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(panel->windowHandle()->transientParent(), main.get());
    EXPECT_EQ(panel->palette().color(QPalette::Window),
              panel->palette().color(QPalette::ToolTipBase));
    EXPECT_EQ(panel->font().pixelSize(), 11);
}

struct SliderRow {
    const char *name;
    int left, top, width, height;
    bool vertical;
    int min, max, def, tick;
    const char *accessible;
};

// Written out independently of the panel's own table.
constexpr SliderRow kSliders[] = {
    {"TrackBar1", 8, 24, 45, 150, true, 1, 500, 100, 10, "Speed"},
    {"TrackBar2", 64, 24, 45, 49, true, 1, 40, 10, 5, "Size X"},
    {"TrackBar3", 64, 72, 45, 49, true, 1, 40, 10, 5, "Size Y"},
    {"TrackBar4", 64, 120, 45, 49, true, 1, 40, 10, 5, "Size Z"},
    {"TrackBar5", 112, 24, 45, 49, true, -30, 30, -10, 10, "Rotate X"},
    {"TrackBar6", 112, 72, 45, 49, true, -30, 30, -10, 10, "Rotate Y"},
    {"TrackBar7", 112, 120, 45, 49, true, -30, 30, -10, 10, "Rotate Z"},
    {"TrackBar8", 106, 192, 45, 49, true, -30, 30, 0, 10, "Translate X"},
    {"TrackBar9", 58, 192, 45, 49, true, -30, 30, 0, 10, "Translate Y"},
    {"TrackBar10", 10, 192, 45, 49, true, -30, 30, 0, 10, "Translate Z"},
    {"TrackBar11", 8, 264, 97, 33, false, 1, 10, 2, 1, "Angle"},
    {"TrackBar12", 160, 24, 45, 49, true, -30, 30, 0, 10, "Look X"},
    {"TrackBar13", 160, 72, 45, 49, true, -30, 30, 0, 10, "Look Y"},
    {"TrackBar14", 160, 120, 45, 49, true, -30, 30, 10, 10, "Look Z"},
    {"TrackBar15", 152, 192, 45, 49, true, 1, 10, 5, 1, "Point size"},
    {"TrackBar16", 112, 264, 89, 33, false, 1, 20, 5, 1, "Wave Speed"},
};

TEST_F(PanelTest, SlidersAreAsDescribed) {
    for (const SliderRow &r : kSliders) {
        SCOPED_TRACE(r.name);
        QSlider *s = Track(r.name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->geometry(), QRect(r.left, r.top, r.width, r.height));
        EXPECT_EQ(s->orientation(), r.vertical ? Qt::Vertical : Qt::Horizontal);
        EXPECT_EQ(s->minimum(), r.min);
        EXPECT_EQ(s->maximum(), r.max);
        EXPECT_EQ(s->value(), r.def);
        EXPECT_EQ(s->tickInterval(), r.tick);
        EXPECT_EQ(s->tickPosition(), r.vertical ? QSlider::TicksRight : QSlider::TicksBelow);
        EXPECT_EQ(s->singleStep(), 1);
        EXPECT_EQ(s->pageStep(), 2);
        EXPECT_EQ(s->invertedAppearance(), r.vertical); // minimum at the top
        EXPECT_EQ(s->accessibleName(), r.accessible);
    }
}

TEST_F(PanelTest, LabelsButtonAndCheckBoxesAreAsDescribed) {
    const struct {
        const char *name;
        int left, top, width, height;
        const char *text;
    } rows[] = {
        {"Label1", 16, 8, 31, 13, "Speed"},           {"Label2", 64, 8, 20, 13, "Size"},
        {"Label3", 112, 8, 32, 13, "Rotate"},         {"Label4", 8, 176, 44, 13, "Translate"},
        {"Label5", 8, 248, 27, 13, "Angle"},          {"Label6", 160, 8, 24, 13, "Look"},
        {"Label7", 152, 176, 45, 13, "Point size"},   {"Label8", 112, 248, 63, 13, "Wave Speed"},
        {"CheckBox1", 24, 336, 73, 17, "Use rotate"}, {"CheckBox2", 112, 336, 73, 17, "Use wave"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto *w = panel->findChild<QWidget *>(r.name);
        ASSERT_NE(w, nullptr);
        // At its place, unless grown so far that it would reach the panel's right edge: then
        // it keeps 4 pixels clear of it. A label whose text's ink reaches out before its start
        // starts that much earlier, its text where it is described.
        EXPECT_EQ(w->x(), std::min(r.left - w->contentsMargins().left(), 205 - 4 - w->width()));
        EXPECT_GE(w->width(), r.width); // grown only as far as a wider stand-in font needs
        EXPECT_GE(w->width(), w->sizeHint().width());
        // Grown evenly up and down where the stand-in font's lines are taller: on its line.
        EXPECT_GE(w->height(), r.height);
        EXPECT_GE(w->height(), w->sizeHint().height());
        EXPECT_LE(std::abs(2 * w->y() + w->height() - (2 * r.top + r.height)), 1);
        const QString text = qobject_cast<QLabel *>(w) ? qobject_cast<QLabel *>(w)->text()
                                                       : qobject_cast<QCheckBox *>(w)->text();
        EXPECT_EQ(text, r.text);
    }
    EXPECT_TRUE(Check("CheckBox1")->isChecked());
    EXPECT_TRUE(Check("CheckBox2")->isChecked());
    EXPECT_EQ(Check("CheckBox2")->accessibleName(), "Use wave");

    QToolButton *b = panel->SpeedButton1;
    EXPECT_EQ(b->objectName(), "SpeedButton1");
    EXPECT_EQ(b->x(), 16);
    EXPECT_EQ(b->width(), 177);
    EXPECT_GE(b->height(), 22);
    EXPECT_GE(b->height(), b->sizeHint().height());
    EXPECT_LE(std::abs(2 * b->y() + b->height() - (2 * 304 + 22)), 1);
    EXPECT_EQ(b->text(), "STOP");
    EXPECT_TRUE(b->autoRaise());
    EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
}

TEST_F(PanelTest, TabOrderRunsThroughTheSlidersAndCheckBoxes) {
    const char *order[] = {"TrackBar1",  "TrackBar2",  "TrackBar3", "TrackBar4",  "TrackBar5",
                           "TrackBar6",  "TrackBar7",  "TrackBar8", "TrackBar9",  "TrackBar10",
                           "TrackBar11", "CheckBox1",  "CheckBox2", "TrackBar12", "TrackBar13",
                           "TrackBar14", "TrackBar15", "TrackBar16"};
    QWidget *w = Track("TrackBar1");
    for (const char *name : order) {
        ASSERT_EQ(w->objectName(), name);
        do w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus || !(w->focusPolicy() & Qt::TabFocus));
    }
    EXPECT_EQ(w->objectName(), "TrackBar1"); // and round again
}

TEST_F(PanelTest, KeysMoveTheThumbTheWayTheyPointAndWriteTheValue) {
    QSlider *look = Track("TrackBar13"); // vertical: minimum at the top
    QSlider *angle = Track("TrackBar11");
    const struct {
        QSlider *slider;
        Slider value;
        Qt::Key key;
        int delta;
    } cases[] = {
        {look, Slider::TrackBar13, Qt::Key_Up, -1},
        {look, Slider::TrackBar13, Qt::Key_Down, 1},
        {look, Slider::TrackBar13, Qt::Key_PageUp, -2},
        {look, Slider::TrackBar13, Qt::Key_PageDown, 2},
        {angle, Slider::TrackBar11, Qt::Key_Right, 1},
        {angle, Slider::TrackBar11, Qt::Key_Left, -1},
        {angle, Slider::TrackBar11, Qt::Key_PageUp, 2},
    };
    for (const auto &c : cases) {
        const int before = c.slider->value();
        QTest::keyClick(c.slider, c.key);
        EXPECT_EQ(c.slider->value(), before + c.delta)
            << c.slider->objectName().toStdString() << " key " << c.key;
        EXPECT_EQ(Controls.Position(c.value), c.slider->value());
    }
    Controls.SetPosition(Slider::TrackBar13, 0);
    QTest::mouseClick(Check("CheckBox1"), Qt::LeftButton);
    EXPECT_FALSE(Controls.Checked(Box::CheckBox1));
}

TEST_F(PanelTest, StopAndPlayToggleTheTimerAndTheCaption) {
    QToolButton *b = panel->SpeedButton1;
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(b->text(), "PLAY");
    EXPECT_FALSE(main->Timer1.Enabled());
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(b->text(), "STOP");
    EXPECT_TRUE(main->Timer1.Enabled());

    // A double click is two clicks: the running state ends as it was.
    QTest::mouseDClick(b, Qt::LeftButton);
    EXPECT_EQ(b->text(), "STOP");
    EXPECT_TRUE(main->Timer1.Enabled());

    // Released outside the button, the press is no click.
    QTest::mousePress(b, Qt::LeftButton);
    QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_EQ(b->text(), "STOP");
}

TEST_F(PanelTest, SpeedSetsTheTimerInterval) {
    QSlider *speed = Track("TrackBar1");
    speed->setFocus();
    QTest::keyClick(speed, Qt::Key_Down); // thumb down: slower
    EXPECT_EQ(main->Timer1.Interval(), 101);
    QTest::keyClick(speed, Qt::Key_PageUp);
    EXPECT_EQ(main->Timer1.Interval(), 99);

    // Stopped: the interval is set, the timer stays stopped; PLAY runs at the new interval.
    QTest::mouseClick(panel->SpeedButton1, Qt::LeftButton);
    QTest::keyClick(speed, Qt::Key_Home);
    EXPECT_EQ(main->Timer1.Interval(), 1);
    EXPECT_FALSE(main->Timer1.Enabled());
    QTest::mouseClick(panel->SpeedButton1, Qt::LeftButton);
    EXPECT_TRUE(main->Timer1.Enabled());
    EXPECT_EQ(main->Timer1.Interval(), 1);

    // Running: a change restarts the count at the new interval.
    speed->setValue(400);
    EXPECT_GT(main->Timer1.RemainingTime(), 350);
}

TEST_F(PanelTest, ChangesReachTheNextTickAndFrame) {
    main->Timer1.SetEnabled(false);
    main->show();
    ASSERT_TRUE(WaitHandlingEvents([&] { return main->WavePhase > 0; }, "the first frame"));

    // Wave Speed: the next frame advances the phase by 0.03125 per unit.
    QSlider *waveSpeed = Track("TrackBar16");
    QTest::keyClick(waveSpeed, Qt::Key_End);
    double phase = main->WavePhase;
    main->FormPaint();
    EXPECT_NEAR(main->WavePhase - phase, 0.625, 1e-9);

    // Use wave unchecked: the phase stands still.
    QTest::mouseClick(Check("CheckBox2"), Qt::LeftButton);
    phase = main->WavePhase;
    main->FormPaint();
    EXPECT_EQ(main->WavePhase, phase);

    // Use rotate unchecked: the tick no longer counts.
    QTest::mouseClick(Check("CheckBox1"), Qt::LeftButton);
    main->Timer1Timer();
    EXPECT_EQ(main->RotationSteps, 0.0);

    // Look X: the eye moves, so the next frame's model-view matrix changes with it.
    QTest::keyClick(Track("TrackBar12"), Qt::Key_Home); // −30
    main->FormPaint();
    GLdouble m[16];
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    // Looking from (−30, 0, 10) towards (0, 0, −1): the view's x axis leans by that angle.
    const double len = std::hypot(30.0, 11.0);
    EXPECT_NEAR(m[0], 11.0 / len, 1e-6);
    EXPECT_NEAR(m[8], 30.0 / len, 1e-6);
}

TEST_F(PanelTest, ClosingThePanelEndsTheLoop) {
    main->show();
    ASSERT_TRUE(WaitHandlingEvents([&] { return main->isExposed(); }, "the render window shown"));
    QTimer::singleShot(0, [&] {
        panel->close();
        EXPECT_FALSE(panel->isVisible());                    // hidden at once, never refused...
        EXPECT_NE(panel->windowHandle()->handle(), nullptr); // ...but not destroyed
    });
    EXPECT_TRUE(LoopEnds("the loop to end after the panel's close"));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(main->isVisible()); // the main window is not hidden by its close
}

// STOP/PLAY from the keyboard: Ctrl+P, typed through the X server while the panel is active,
// works the button wherever the focus is, as a click does; the focused control keeps the focus
// and its value. The button itself never takes the focus.
class PanelKey : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        main->Timer1.SetInterval(10); // ticks close together: a stopped timer shows soon
        main->show();
        ASSERT_TRUE(WaitHandlingEvents([&] { return main->WavePhase > 0; }, "the first frame"));
        panel->activateWindow();
        ASSERT_TRUE(
            WaitHandlingEvents([&] { return panel->isActiveWindow(); }, "the panel active"));
    }

    // Focuses the control, types the key, and waits until the button shows the caption.
    ::testing::AssertionResult TypeTheKeyAndWaitFor(QWidget *focused, const char *caption) {
        focused->setFocus(Qt::TabFocusReason);
        if (QApplication::focusWidget() != focused)
            return ::testing::AssertionFailure() << "the control did not take the focus";
        ::Run().session->Key("ctrl+p");
        return WaitHandlingEvents([&] { return panel->SpeedButton1->text() == caption; }, caption);
    }

    // Lets ten intervals' worth of events be handled: no tick comes, and no frame is drawn.
    void ExpectStandingStill() {
        const double steps = main->RotationSteps, phase = main->WavePhase;
        QTest::qWait(100);
        EXPECT_EQ(main->RotationSteps, steps) << "a tick came";
        EXPECT_EQ(main->WavePhase, phase) << "a frame was drawn";
    }
    ::testing::AssertionResult FramesResume() {
        const double steps = main->RotationSteps, phase = main->WavePhase;
        return WaitHandlingEvents(
            [&] { return main->RotationSteps >= steps + 3 && main->WavePhase > phase; },
            "three ticks, each with its frame");
    }
};

TEST_F(PanelKey, StopsAndPlaysWhereverTheFocusIs) {
    const struct {
        const char *control;
        bool slider;
    } cases[] = {
        {"TrackBar1", true},  // Speed, where the focus starts; its value is the interval
        {"TrackBar11", true}, // Angle, horizontal
        {"TrackBar13", true}, // Look Y, vertical
        {"CheckBox1", false}, // Use rotate: checked, and the ticks count only while it is
        {"CheckBox2", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.control);
        auto *control = panel->findChild<QWidget *>(c.control);
        ASSERT_NE(control, nullptr);
        const auto value = [&] {
            return c.slider ? qobject_cast<QSlider *>(control)->value()
                            : int(qobject_cast<QCheckBox *>(control)->isChecked());
        };
        const int before = value();
        const int interval = main->Timer1.Interval();

        ASSERT_TRUE(TypeTheKeyAndWaitFor(control, "PLAY"));
        EXPECT_FALSE(main->Timer1.Enabled());
        ExpectStandingStill();
        EXPECT_EQ(QApplication::focusWidget(), control);
        EXPECT_EQ(value(), before);

        // Again, with the new caption: the key is not the caption's.
        ASSERT_TRUE(TypeTheKeyAndWaitFor(control, "STOP"));
        EXPECT_TRUE(main->Timer1.Enabled());
        EXPECT_TRUE(FramesResume());
        EXPECT_EQ(QApplication::focusWidget(), control);
        EXPECT_EQ(value(), before);
        EXPECT_EQ(main->Timer1.Interval(), interval);
        EXPECT_TRUE(Check("CheckBox1")->isChecked() && Check("CheckBox2")->isChecked());
        EXPECT_EQ(Controls.Position(Slider::TrackBar13), Track("TrackBar13")->value());
    }
    // Still a button worked with the mouse alone, with no access key in its caption.
    EXPECT_EQ(panel->SpeedButton1->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(panel->SpeedButton1->hasFocus());
    EXPECT_TRUE(panel->SpeedButton1->shortcut().isEmpty());
}

// Held down, the key clicks once: the presses the keyboard repeats do nothing.
TEST_F(PanelKey, HeldDownClicksOnce) {
    QSlider *speed = Track("TrackBar1");
    ASSERT_TRUE(TypeTheKeyAndWaitFor(speed, "PLAY"));
    for (int i = 0; i < 3; ++i)
        QTest::simulateEvent(speed, true, Qt::Key_P, Qt::ControlModifier, QString(), true);
    ASSERT_TRUE(HandleEverythingTheServerSent());
    EXPECT_EQ(panel->SpeedButton1->text().toStdString(), "PLAY");
    EXPECT_FALSE(main->Timer1.Enabled());
    // The same press, not repeated, does click: the repeated ones reached the panel's keys.
    QTest::simulateEvent(speed, true, Qt::Key_P, Qt::ControlModifier, QString(), false);
    EXPECT_EQ(panel->SpeedButton1->text().toStdString(), "STOP");
    EXPECT_TRUE(main->Timer1.Enabled());
}

// The same key while the render window, not the panel, is active: it works the button all
// the same, and the render window keeps the activation.
TEST_F(PanelKey, WorksWhileTheRenderWindowIsActive) {
    main->requestActivate();
    ASSERT_TRUE(WaitHandlingEvents([&] { return main->isActive(); }, "the render window active"));
    for (const char *caption : {"PLAY", "STOP"}) {
        ::Run().session->Key("ctrl+p");
        ASSERT_TRUE(
            WaitHandlingEvents([&] { return panel->SpeedButton1->text() == caption; }, caption))
            << "the button shows " << panel->SpeedButton1->text().toStdString();
        EXPECT_EQ(main->Timer1.Enabled(), std::string(caption) == "STOP");
    }
    EXPECT_TRUE(main->isActive());
    EXPECT_TRUE(FramesResume());

    // Held down there too, it clicks once: the presses the keyboard repeats do nothing.
    for (int i = 0; i < 3; ++i) {
        QKeyEvent repeated(QEvent::KeyPress, Qt::Key_P, Qt::ControlModifier, QString(), true);
        QCoreApplication::sendEvent(main.get(), &repeated);
    }
    EXPECT_EQ(panel->SpeedButton1->text().toStdString(), "STOP");
}

// A table of named cases; each starts and ends with the control values' defaults.
template <class Case> class CaseTable : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { Controls.Reset(); }
    void TearDown() override { Controls.Reset(); }
};

// The panel's close ends the program in every order of events: sent by the window system while
// a due tick lets events through, twice at once, together with the render window's close, or
// while the panel is hidden.
struct CloseCase {
    const char *name;
    int interval;         // ms; 1: nearly every event is handled while a tick is due
    int panelCloses;      // WM_DELETE_WINDOW sent to the panel, all at once
    bool renderWindowToo; // and one to the render window after them
    bool panelHidden;     // the panel hidden first, as while the program is minimised
};

void PrintTo(const CloseCase &c, std::ostream *os) {
    *os << c.name;
}

class PanelClose : public CaseTable<CloseCase> {};

TEST_P(PanelClose, EndsTheLoop) {
    const CloseCase &c = GetParam();
    TMainForm main;
    main.Timer1.SetInterval(c.interval);
    TForm2 panel;
    main.show();
    ASSERT_TRUE(WaitHandlingEvents([&] { return main.isExposed(); }, "the render window shown"));
    ASSERT_TRUE(WaitHandlingEvents([&] { return main.RotationSteps >= 3; }, "three ticks"));
    if (c.panelHidden) panel.hide();
    ASSERT_TRUE(HandleEverythingTheServerSent());

    XSession &session = *::Run().session;
    for (int i = 0; i < c.panelCloses; ++i) session.Close(static_cast<xcb_window_t>(panel.winId()));
    if (c.renderWindowToo) session.Close(static_cast<xcb_window_t>(main.winId()));
    EXPECT_TRUE(LoopEnds("the loop to end after the closes"));
    EXPECT_FALSE(panel.isVisible());
    EXPECT_NE(panel.windowHandle()->handle(), nullptr) << "the panel's window was destroyed";
    panel.hide();
    main.hide();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, PanelClose,
    ::testing::Values(CloseCase{"Once", 100, 1, false, false},
                      CloseCase{"WhileATickIsDue", 1, 1, false, false},
                      CloseCase{"TwiceAtOnce", 100, 2, false, false},
                      CloseCase{"TwiceAtOnceWhileATickIsDue", 1, 2, false, false},
                      CloseCase{"WithTheRenderWindowsClose", 1, 1, true, false},
                      CloseCase{"WhileHidden", 1, 1, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// WCAG 2 relative luminance and contrast ratio of two 0xRRGGBB colours, worked out here rather
// than by the program's own measure, which is what the indicators' colours come from.
double Luminance(QRgb rgb) {
    const auto channel = [](int c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) +
           0.0722 * channel(qBlue(rgb));
}

double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour a style is given for the panel's indicators: the paired colour where its shades
// already keep 3:1 against the background, mixed towards black or white where they do not, so
// that every shade keeps it on any background.
TEST(IndicatorRoleTest, EveryShadeKeepsTheContrastAndThePairedColourWhereItCan) {
    const struct {
        const char *what;
        QColor background, paired;
        std::initializer_list<int> shades;
        bool pairedKept; // unmixed: the paired colour, as much lighter as its first shade darkens
    } rows[] = {
        {"black on tool-tip yellow", "#FFFFDC", Qt::black, {140}, true},
        {"black on tool-tip yellow, boxes", "#FFFFDC", Qt::black, {140, 127}, true},
        {"white on dark grey", "#31363B", "#FCFCFC", {140}, true},
        {"white on dark grey, marks", "#31363B", "#FCFCFC", {120}, true},
        {"white on black", Qt::black, Qt::white, {140, 127}, true},
        {"selection blue on dark grey", "#31363B", "#3DAEE9", {100, 125, 140}, false},
        {"selection blue on tool-tip yellow", "#FFFFDC", "#308CC6", {100, 125, 140}, true},
        {"cyan on black", Qt::black, "#1AEBFF", {100, 125, 140}, true},
        {"white on mid grey: towards black", "#808080", Qt::white, {140}, false},
        {"grey on grey", "#777777", "#888888", {100}, false},
        {"the background itself", "#FFFFDC", "#FFFFDC", {100}, false},
        {"dark grey on black", Qt::black, "#333333", {100}, false},
        {"mid grey text exactly drawn", "#FFFFDC", "#555555", {100}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const QColor role = IndicatorRole(r.background, r.paired, r.shades);
        for (const int shade : r.shades)
            EXPECT_GE(Contrast(role.darker(shade).rgb(), r.background.rgb()), kIndicatorContrast)
                << "shade " << shade << " of " << role.name().toStdString();
        EXPECT_EQ(role == r.paired.lighter(*r.shades.begin()), r.pairedKept)
            << role.name().toStdString();
    }
    // Any background, any paired colour: every shade keeps the contrast.
    for (int grey = 0; grey <= 255; grey += 5)
        for (const QColor background : {QColor(grey, grey, grey), QColor(grey, 255 - grey, 128)})
            for (const QColor paired : {QColor(Qt::black), QColor(Qt::white), background,
                                        QColor("#3DAEE9"), QColor(255 - grey, 255 - grey, 0)}) {
                const QColor role = IndicatorRole(background, paired, {140, 127});
                for (const int shade : {140, 127})
                    EXPECT_GE(Contrast(role.darker(shade).rgb(), background.rgb()),
                              kIndicatorContrast)
                        << background.name().toStdString() << ", " << paired.name().toStdString();
            }
}

// Colour schemes as a desktop's platform theme hands them to the program: Qt's own colours, a
// dark desktop's and a black high-contrast one. The shades a palette derives (light, mid,
// dark, shadow) come from its button colour, as Qt derives them.
QPalette SchemePalette(QColor window, QColor text, QColor base, QColor button, QColor highlight,
                       QColor tipBase, QColor tipText) {
    QPalette p(button, window);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(role, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, base);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, base);
    p.setColor(QPalette::ToolTipBase, tipBase);
    p.setColor(QPalette::ToolTipText, tipText);
    return p;
}

struct ContrastCase {
    const char *name;
    QPalette palette;
    bool checked;
    double position; // of every slider: 0 at its minimum, 1 at its maximum
};

void PrintTo(const ContrastCase &c, std::ostream *os) {
    *os << c.name;
}

// What the panel shows, as the X server has it.
QImage GrabOf(QWidget &panel) {
    XSession &session = *::Run().session;
    const auto id = static_cast<xcb_window_t>(panel.winId());
    const QSize size = session.GeometryOf(id).size();
    const std::vector<uint32_t> pixels = session.Grab(id);
    QImage image(size, QImage::Format_RGB32);
    if (pixels.size() != std::size_t(size.width() * size.height())) return {};
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, 0xFF000000 | pixels[std::size_t(y * size.width() + x)]);
    return image;
}

// The least contrast along the outline of a part: at every place along each of its sides
// (short of the rounded corners, and of anything excluded: what covers it), the most
// contrasting of the three pixels from its edge inwards. 21 where nothing was measured.
double OutlineContrast(const QImage &grab, QRect part, QRgb background, QRect excluded = {}) {
    constexpr int corner = 3, band = 3;
    double least = 21.0;
    const auto measure = [&](QPoint at, QPoint inwards) {
        if (excluded.contains(at)) return;
        double best = 1.0;
        for (int i = 0; i < band; ++i) {
            const QPoint p = at + i * inwards;
            if (grab.rect().contains(p)) best = std::max(best, Contrast(grab.pixel(p), background));
        }
        least = std::min(least, best);
    };
    for (int x = part.left() + corner; x <= part.right() - corner; ++x) {
        measure({x, part.top()}, {0, 1});
        measure({x, part.bottom()}, {0, -1});
    }
    for (int y = part.top() + corner; y <= part.bottom() - corner; ++y) {
        measure({part.left(), y}, {1, 0});
        measure({part.right(), y}, {-1, 0});
    }
    return least;
}

// Within the region, the contrast that the colour most often drawn there other than the
// background has, and how many pixels have it; {1, 0} where nothing is drawn.
std::pair<double, int> DrawnContrast(const QImage &grab, QRect region, QRgb background) {
    std::map<QRgb, int> counts;
    region &= grab.rect();
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (const QRgb p = grab.pixel(x, y); p != background) ++counts[p];
    if (counts.empty()) return {1.0, 0};
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](auto &a, auto &b) { return a.second < b.second; });
    return {Contrast(most->first, background), most->second};
}

// The highest contrast within the region, and how many pixels reach the least given.
std::pair<double, int> HighestContrast(const QImage &grab, QRect region, QRgb background,
                                       double least) {
    double best = 1.0;
    int reaching = 0;
    region &= grab.rect();
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const double c = Contrast(grab.pixel(x, y), background);
            best = std::max(best, c);
            reaching += c >= least;
        }
    return {best, reaching};
}

QStyleOptionSlider OptionOf(const QSlider &s) {
    QStyleOptionSlider o;
    o.initFrom(&s);
    o.subControls = QStyle::SC_All;
    o.orientation = s.orientation();
    o.minimum = s.minimum();
    o.maximum = s.maximum();
    o.sliderPosition = o.sliderValue = s.value();
    o.singleStep = s.singleStep();
    o.pageStep = s.pageStep();
    o.tickPosition = s.tickPosition();
    o.tickInterval = s.tickInterval();
    o.upsideDown =
        s.orientation() == Qt::Horizontal ? s.invertedAppearance() : !s.invertedAppearance();
    return o;
}

// The sliders with the mouse, through the X server: a click in the channel moves the thumb a
// page towards the click, a drag of the thumb follows the pointer, and the wheel moves the thumb
// the way it turns (up: up on a vertical slider, where the minimum is, and right on a
// horizontal one) by the desktop's lines at a turn, never more than a page.
constexpr int kLineStep = 1, kPageStep = 2; // arrows; pages and clicks in the channel

class SliderMouse : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        ASSERT_TRUE(WaitHandlingEvents([&] { return panel->windowHandle()->isExposed(); },
                                       "the panel shown"));
    }
    static QRect Handle(const QSlider &s) {
        const QStyleOptionSlider o = OptionOf(s);
        return s.style()->subControlRect(QStyle::CC_Slider, &o, QStyle::SC_SliderHandle, &s);
    }
    // Moves the pointer to a point of the slider, in the X server's pixels, then does the rest.
    static void Pointer(const QSlider &s, QPoint at, const QStringList &then = {}) {
        const QPoint p = s.mapToGlobal(at) * s.devicePixelRatioF();
        ::Run().session->Xdotool(
            QStringList{"mousemove", QString::number(p.x()), QString::number(p.y())} + then);
    }
    // Waits for the slider to leave this value, then for what else the server sent.
    static ::testing::AssertionResult Leaves(const QSlider &s, int value, const char *what) {
        if (!WaitHandlingEvents([&] { return s.value() != value; }, what))
            return ::testing::AssertionFailure() << what << ": it stays at " << value;
        return HandleEverythingTheServerSent();
    }
};

struct MouseCase {
    const char *name;
    const char *slider;
    enum { Before, After } side; // of the thumb: above or left, below or right
    const char *button;          // "1" a click in the channel, "4"/"5" a wheel turn up/down
    int steps;                   // how far the value moves
    int thumb;                   // the way the thumb moves on the screen: 1 down or right
};

TEST_F(SliderMouse, ClicksInTheChannelAndTheWheelMoveTheThumb) {
    const int turn = std::min(QApplication::wheelScrollLines() * kLineStep, kPageStep);
    const MouseCase cases[] = {
        {"a click below Speed's thumb: slower", "TrackBar1", MouseCase::After, "1", kPageStep, 1},
        {"a click above it: faster", "TrackBar1", MouseCase::Before, "1", -kPageStep, -1},
        {"a click right of Angle's thumb", "TrackBar11", MouseCase::After, "1", kPageStep, 1},
        {"the wheel up on Speed", "TrackBar1", MouseCase::After, "4", -turn, -1},
        {"the wheel down on Speed", "TrackBar1", MouseCase::Before, "5", turn, 1},
        {"the wheel up on Angle", "TrackBar11", MouseCase::After, "4", turn, 1},
    };
    for (const MouseCase &c : cases) {
        SCOPED_TRACE(c.name);
        QSlider *s = Track(c.slider);
        const int before = s->value();
        const QRect thumb = Handle(*s);
        const bool vertical = s->orientation() == Qt::Vertical;
        const int off = c.side == MouseCase::After ? 6 : -6;
        const QPoint at =
            vertical ? QPoint(thumb.center().x(), (off > 0 ? thumb.bottom() : thumb.top()) + off)
                     : QPoint((off > 0 ? thumb.right() : thumb.left()) + off, thumb.center().y());
        ASSERT_TRUE(s->rect().contains(at)) << "no channel there";
        Pointer(*s, at, {"click", c.button});
        ASSERT_TRUE(Leaves(*s, before, c.name));
        EXPECT_EQ(s->value(), before + c.steps);
        const QPoint moved = Handle(*s).center() - thumb.center();
        // Never the other way (on Speed a page may be less than a pixel).
        EXPECT_GE((vertical ? moved.y() : moved.x()) * c.thumb, 0)
            << "the thumb moved by (" << moved.x() << ", " << moved.y() << ")";
        EXPECT_EQ(main->Timer1.Interval(), Track("TrackBar1")->value());
        s->setValue(before);
    }
}

// Dragged, Speed's thumb hands each new position to the timer as it passes, which restarts its
// count there; the release changes nothing more.
TEST_F(SliderMouse, DraggingSpeedsThumbRestartsTheTimerAtEachPosition) {
    QSlider *speed = Track("TrackBar1");
    struct Change {
        int value, interval, remaining;
    };
    std::vector<Change> changes;
    QObject::connect(speed, &QSlider::valueChanged, speed, [&](int value) {
        changes.push_back({value, main->Timer1.Interval(), main->Timer1.RemainingTime()});
    });
    const QPoint grip = Handle(*speed).center();
    Pointer(*speed, grip, {"mousedown", "1"});
    ASSERT_TRUE(HandleEverythingTheServerSent());
    ASSERT_TRUE(speed->isSliderDown()) << "the press did not take the thumb";
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        const int before = speed->value();
        Pointer(*speed, grip + QPoint(0, 12 * step)); // down: slower
        ASSERT_TRUE(Leaves(*speed, before, "the thumb to follow the pointer"));
        EXPECT_GT(speed->value(), before);
        ASSERT_FALSE(changes.empty());
        const Change last = changes.back();
        EXPECT_EQ(last.value, speed->value());
        EXPECT_EQ(last.interval, last.value) << "the timer did not get the new position";
        EXPECT_GT(last.remaining, last.value - 50) << "the count went on from before";
    }
    const int dragged = speed->value();
    const std::size_t count = changes.size();
    Pointer(*speed, grip + QPoint(0, 48), {"mouseup", "1"});
    ASSERT_TRUE(HandleEverythingTheServerSent());
    EXPECT_FALSE(speed->isSliderDown());
    EXPECT_EQ(speed->value(), dragged);
    EXPECT_EQ(changes.size(), count);
    EXPECT_EQ(main->Timer1.Interval(), dragged);
}

class IndicatorContrast : public CaseTable<ContrastCase> {};

// Every indicator keeps at least 3:1 against the panel's background, measured from a grab of
// the panel: each slider's handle, groove and tick marks, each check box's frame and, checked,
// its mark; every text keeps 4.5:1.
TEST_P(IndicatorContrast, EveryIndicatorStandsOutFromThePanel) {
    const ContrastCase &c = GetParam();
    const QPalette original = QApplication::palette();
    QApplication::setPalette(c.palette);
    struct Restore {
        QPalette palette;
        ~Restore() { QApplication::setPalette(palette); }
    } restore{original};
    TMainForm main;
    main.Timer1.SetEnabled(false);
    TForm2 panel;
    ASSERT_EQ(panel.devicePixelRatioF(), 1.0) << "the measures are in the panel's own pixels";
    for (QSlider *s : panel.findChildren<QSlider *>())
        s->setValue(s->minimum() + int(std::lround((s->maximum() - s->minimum()) * c.position)));
    for (QCheckBox *b : panel.findChildren<QCheckBox *>()) b->setChecked(c.checked);
    const auto id = static_cast<xcb_window_t>(panel.winId());
    ASSERT_TRUE(WaitHandlingEvents([&] { return ::Run().session->IsPainted(id); }, "painted"));
    const QRgb background = c.palette.color(QPalette::ToolTipBase).rgb() | 0xFF000000;
    // Painted afresh, as at the program's start, and again from what the style keeps of its
    // drawings (a style may draw a part otherwise when it draws it from its cache).
    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "painted afresh" : "painted again");
        if (fresh) QPixmapCache::clear();
        panel.repaint();
        ASSERT_TRUE(HandleEverythingTheServerSent());
        const QImage grab = GrabOf(panel);
        ASSERT_EQ(grab.size(), QSize(205, 362));

        double least[5] = {21, 21, 21, 21, 21}; // handles, grooves, ticks, frames, marks
        for (QSlider *s : panel.findChildren<QSlider *>()) {
            SCOPED_TRACE(s->objectName().toStdString());
            const QStyleOptionSlider o = OptionOf(*s);
            QStyle *style = s->style();
            const QRect handle =
                style->subControlRect(QStyle::CC_Slider, &o, QStyle::SC_SliderHandle, s)
                    .translated(s->pos());
            const QRect groove =
                style->subControlRect(QStyle::CC_Slider, &o, QStyle::SC_SliderGroove, s)
                    .translated(s->pos());
            const double h = OutlineContrast(grab, handle, background);
            const double g =
                OutlineContrast(grab, groove, background, handle.adjusted(-2, -2, 2, 2));
            // The tick marks: beside the handle, on the side they are drawn on.
            const bool vertical = s->orientation() == Qt::Vertical;
            const QRect ticks = vertical
                                    ? QRect(QPoint(handle.right() + 2, s->y()),
                                            QPoint(s->geometry().right(), s->geometry().bottom()))
                                    : QRect(QPoint(s->x(), handle.bottom() + 2),
                                            QPoint(s->geometry().right(), s->geometry().bottom()));
            const int tickCount = (s->maximum() - s->minimum()) / s->tickInterval() + 1;
            const auto [t, tickPixels] = DrawnContrast(grab, ticks, background);
            EXPECT_GE(h, kIndicatorContrast) << "handle";
            EXPECT_GE(g, kIndicatorContrast) << "groove";
            EXPECT_GE(t, kIndicatorContrast) << "tick marks";
            EXPECT_GE(tickPixels, std::min(tickCount, vertical ? s->height() / 2 : s->width() / 2))
                << "tick marks drawn";
            least[0] = std::min(least[0], h);
            least[1] = std::min(least[1], g);
            least[2] = std::min(least[2], t);
        }
        for (QCheckBox *b : panel.findChildren<QCheckBox *>()) {
            SCOPED_TRACE(b->objectName().toStdString());
            QStyleOptionButton o;
            o.initFrom(b);
            o.text = b->text();
            const QRect box = b->style()
                                  ->subElementRect(QStyle::SE_CheckBoxIndicator, &o, b)
                                  .translated(b->pos());
            const double f = OutlineContrast(grab, box, background);
            const auto [m, marked] =
                HighestContrast(grab, box.adjusted(3, 3, -3, -3), background, kIndicatorContrast);
            EXPECT_GE(f, kIndicatorContrast) << "frame";
            least[3] = std::min(least[3], f);
            if (c.checked) {
                EXPECT_GE(m, kIndicatorContrast) << "mark";
                EXPECT_GE(marked, box.width() / 2) << "mark drawn";
                least[4] = std::min(least[4], m);
            } else {
                EXPECT_EQ(marked, 0) << "a mark where there is none";
            }
        }
        for (QWidget *w : panel.findChildren<QWidget *>()) {
            if (!qobject_cast<QLabel *>(w) && !qobject_cast<QAbstractButton *>(w)) continue;
            SCOPED_TRACE(w->objectName().toStdString());
            const auto [text, reaching] = HighestContrast(grab, w->geometry(), background, 4.5);
            EXPECT_GE(text, 4.5) << "text";
            EXPECT_GE(reaching, 10) << "text";
        }
        std::printf("%s on #%06X, %s: least contrast of handles %.2f, grooves %.2f, tick marks "
                    "%.2f, box frames %.2f, marks %.2f\n",
                    c.name, background & 0xFFFFFF, fresh ? "afresh" : "again", least[0], least[1],
                    least[2], least[3], c.checked ? least[4] : 0.0);
    }
    panel.hide();
}

const QPalette kDefaultColours =
    SchemePalette("#EFEFEF", Qt::black, Qt::white, "#EFEFEF", "#308CC6", "#FFFFDC", Qt::black);
const QPalette kDarkColours =
    SchemePalette("#2A2E32", "#FCFCFC", "#1B1E20", "#31363B", "#3DAEE9", "#31363B", "#FCFCFC");
const QPalette kBlackHighContrast =
    SchemePalette(Qt::black, Qt::white, Qt::black, Qt::black, "#1AEBFF", Qt::black, Qt::white);

INSTANTIATE_TEST_SUITE_P(
    Schemes, IndicatorContrast,
    ::testing::Values(ContrastCase{"DefaultCheckedAtMinimum", kDefaultColours, true, 0.0},
                      ContrastCase{"DefaultUncheckedInTheMiddle", kDefaultColours, false, 0.5},
                      ContrastCase{"DefaultCheckedAtMaximum", kDefaultColours, true, 1.0},
                      ContrastCase{"DarkUncheckedAtMinimum", kDarkColours, false, 0.0},
                      ContrastCase{"DarkCheckedInTheMiddle", kDarkColours, true, 0.5},
                      ContrastCase{"DarkUncheckedAtMaximum", kDarkColours, false, 1.0},
                      ContrastCase{"BlackCheckedAtMinimum", kBlackHighContrast, true, 0.0},
                      ContrastCase{"BlackUncheckedInTheMiddle", kBlackHighContrast, false, 0.5},
                      ContrastCase{"BlackCheckedAtMaximum", kBlackHighContrast, true, 1.0},
                      ContrastCase{"BlackUncheckedAtMaximum", kBlackHighContrast, false, 1.0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// The test acting as a window manager: it owns the manager selection, puts the windows it takes
// in frames of its own and sees the requests sent to the root, but carries out none by itself;
// it changes the windows' states only as the test says (marking the panel iconic and keeping it
// so, as sway's Xwayland does, say), and leaves everything else to the X server.
class TestManager {
  public:
    // How it says it runs: by the manager selection, by a check window that names itself (as
    // fluxbox does), or not at all (it only listens to the root).
    enum class Announce { Selection, CheckWindow, Nothing };
    explicit TestManager(XSession &s, Announce announce = Announce::Selection) : session_(s) {
        xcb_connection_t *c = s.connection();
        owner_ = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, owner_, s.Root(), -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (announce == Announce::Selection)
            xcb_set_selection_owner(c, owner_, s.AtomOf("WM_S0"), XCB_CURRENT_TIME);
        if (announce == Announce::CheckWindow) {
            const xcb_atom_t check = s.AtomOf("_NET_SUPPORTING_WM_CHECK");
            for (const xcb_window_t w : {s.Root(), owner_})
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, check, XCB_ATOM_WINDOW, 32, 1,
                                    &owner_);
        }
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, s.Root(), XCB_CW_EVENT_MASK, &mask);
        s.RoundTrip();
    }
    ~TestManager() { End(); }
    // Takes both windows, shown, as a manager does once they are mapped.
    void TakeShown(xcb_window_t main, xcb_window_t panel) {
        Take(main);
        Take(panel);
        SetWmState(main, 1);
        SetWmState(panel, 1);
        session_.RoundTrip();
    }
    // Ends as a killed manager does: the server puts the windows it framed back on the root and
    // destroys its windows; the root's property naming its check window stays.
    void End() {
        if (!owner_) return;
        for (const auto &[window, frame] : frames_) {
            xcb_reparent_window(session_.connection(), window, session_.Root(), 0, 0);
            xcb_destroy_window(session_.connection(), frame);
        }
        const uint32_t none = 0;
        xcb_change_window_attributes(session_.connection(), session_.Root(), XCB_CW_EVENT_MASK,
                                     &none);
        if (!ownerGone_) xcb_destroy_window(session_.connection(), owner_);
        owner_ = 0;
        frames_.clear();
        session_.RoundTrip();
    }
    // Lets a new manager take over, as a replaced manager does once the new one owns the
    // selection: its selection window goes, its frames stay until it ends.
    void LetGo() {
        xcb_destroy_window(session_.connection(), owner_);
        ownerGone_ = true;
        session_.RoundTrip();
    }
    // The window put in a frame, where it stays until the manager ends: only a window that the
    // running manager holds has records that count.
    void Take(xcb_window_t w) {
        xcb_connection_t *c = session_.connection();
        const QRect g = session_.GeometryOf(w);
        const xcb_window_t frame = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, frame, session_.Root(), int16_t(g.x()),
                          int16_t(g.y()), uint16_t(g.width()), uint16_t(g.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c, frame);
        xcb_reparent_window(c, w, frame, 0, 0);
        frames_[w] = frame;
        session_.RoundTrip();
    }
    void SetWmState(xcb_window_t w, uint32_t state) {
        const uint32_t value[2] = {state, 0};
        const xcb_atom_t wmState = session_.AtomOf("WM_STATE");
        xcb_change_property(session_.connection(), XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32,
                            2, value);
    }
    // _NET_WM_STATE_HIDDEN set or cleared, the window's other states left as they are (it has
    // none here).
    void SetHidden(xcb_window_t w, bool hidden) {
        const xcb_atom_t state = session_.AtomOf("_NET_WM_STATE");
        const xcb_atom_t value = session_.AtomOf("_NET_WM_STATE_HIDDEN");
        xcb_change_property(session_.connection(), XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM,
                            32, hidden ? 1 : 0, &value);
    }
    // The requests to iconify this window that have reached the root so far.
    int IconifyRequests(xcb_window_t w) {
        while (xcb_generic_event_t *e = xcb_poll_for_event(session_.connection())) {
            const auto *m = reinterpret_cast<const xcb_client_message_event_t *>(e);
            if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE &&
                m->type == session_.AtomOf("WM_CHANGE_STATE") && m->data.data32[0] == 3)
                ++requests_[m->window];
            std::free(e);
        }
        return requests_[w];
    }

  private:
    XSession &session_;
    xcb_window_t owner_ = 0;
    bool ownerGone_ = false;
    std::map<xcb_window_t, xcb_window_t> frames_; // window, its frame
    std::map<xcb_window_t, int> requests_;
};

// The render window, its timer off, and the panel, both shown on the bare display for a test
// that then plays the window manager; both hidden again at the end.
struct ShownWindows {
    XSession &session = *::Run().session;
    TMainForm main;
    TForm2 panel;
    xcb_window_t mainId = 0, panelId = 0;

    ShownWindows() {
        main.Timer1.SetEnabled(false);
        main.show();
        mainId = static_cast<xcb_window_t>(main.winId());
        panelId = static_cast<xcb_window_t>(panel.winId());
    }
    ~ShownWindows() {
        panel.hide();
        main.hide();
    }
    bool BothViewable() { return session.IsViewable(mainId) && session.IsViewable(panelId); }
    ::testing::AssertionResult BothShown() {
        return WaitHandlingEvents([this] { return BothViewable(); }, "both windows shown");
    }
};

struct IgnoredCase {
    const char *name;
    bool panelUnmapped; // the manager hides the iconic panel; otherwise it keeps it shown
    bool flicker;       // iconic, normal and iconic again at once, faster than Qt reports
    // Before, the render window minimised and restored, all while a due tick lets events
    // through: the program has seen it minimised but decided nothing yet.
    bool renderWindowBackUndecided;
    // And its decision falls due before the panel is minimised, to run ahead of that report.
    bool decisionDue;
};

void PrintTo(const IgnoredCase &c, std::ostream *os) {
    *os << c.name;
}

class IgnoredMinimise : public CaseTable<IgnoredCase> {};

// The panel minimised on its own asks the manager to iconify the render window; a manager that
// ignores it leaves the program shown, both windows, for good.
TEST_P(IgnoredMinimise, LeavesBothWindowsShown) {
    const IgnoredCase &c = GetParam();
    ShownWindows windows;
    ASSERT_TRUE(windows.BothShown());
    XSession &session = windows.session;
    const xcb_window_t mainId = windows.mainId, panelId = windows.panelId;
    {
        TestManager manager(session);
        manager.Take(mainId);
        manager.Take(panelId);
        manager.SetWmState(mainId, 1);
        if (c.renderWindowBackUndecided) {
            manager.SetWmState(mainId, 3);
            xcb_unmap_window(session.connection(), mainId);
            session.RoundTrip();
            ASSERT_TRUE(HandleEverythingTheServerSent(QEventLoop::X11ExcludeTimers));
            manager.SetWmState(mainId, 1);
            xcb_map_window(session.connection(), mainId);
            if (c.decisionDue) {
                session.RoundTrip();
                ASSERT_TRUE(HandleEverythingTheServerSent(QEventLoop::X11ExcludeTimers));
                QTest::qSleep(2 * kSettleMs); // past the program's settle: its look is due
            }
        }
        if (c.flicker) {
            manager.SetWmState(panelId, 3);
            manager.SetWmState(panelId, 1);
        }
        manager.SetWmState(panelId, 3);
        if (c.panelUnmapped) xcb_unmap_window(session.connection(), panelId);
        session.RoundTrip();
        EXPECT_TRUE(WaitHandlingEvents([&] { return manager.IconifyRequests(mainId) > 0; },
                                       "the program's request to iconify the render window"));
        EXPECT_TRUE(
            WaitHandlingEvents([&] { return windows.BothViewable(); }, "both windows shown again"));
        // Whatever the program still had to decide: once it has settled (its wait for an
        // answer and the checks of the show that follows it past) both are still shown, and it
        // has not asked again and again; ten of its settles more, a request it made again at a
        // later look would have come meanwhile.
        QTest::qWait(kPanelSettlesMs + 10 * kSettleMs);
        ASSERT_TRUE(HandleEverythingTheServerSent());
        EXPECT_TRUE(windows.BothViewable());
        EXPECT_EQ(manager.IconifyRequests(mainId), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Managers, IgnoredMinimise,
    ::testing::Values(IgnoredCase{"PanelKeptShown", false, false, false, false},
                      IgnoredCase{"PanelHidden", true, false, false, false},
                      IgnoredCase{"PanelFlickersThenHidden", true, true, false, false},
                      IgnoredCase{"AfterARestoreNotYetDecided", false, false, true, false},
                      IgnoredCase{"AfterARestoreWithTheDecisionDue", false, false, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The two windows' states changed by the manager record by record, with pauses longer than the
// program gives a manager to settle, or several at once, faster than Qt reports them: after each
// change the program has brought the windows to where they belong, as the X server has them.
// The panel is withdrawn while the render window is minimised (iconic or hidden, mapped or
// not) and shown wherever the render window is shown; a panel minimised on its own has the
// render window minimised, by a request that reaches the manager.
enum class Op { Unmap, Map, Iconic, Normal, Hide, Unhide, Activate };
struct Edit {
    bool panel; // otherwise the render window
    Op op;
};

// Carries an edit out on a window, as the manager, the X server or a taskbar would.
void Carry(Op op, xcb_window_t w, TestManager &manager, XSession &session) {
    switch (op) {
    case Op::Unmap:
        xcb_unmap_window(session.connection(), w);
        break;
    case Op::Map:
        xcb_map_window(session.connection(), w);
        break;
    case Op::Iconic:
        manager.SetWmState(w, 3);
        break;
    case Op::Normal:
        manager.SetWmState(w, 1);
        break;
    case Op::Hide:
        manager.SetHidden(w, true);
        break;
    case Op::Unhide:
        manager.SetHidden(w, false);
        break;
    case Op::Activate: // as a taskbar asks for it
        session.SendClientMessage(w, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME},
                                  XSession::To::Root);
        break;
    }
}
constexpr bool kMain = false, kPanel = true;

struct StateStep {
    const char *what;
    std::vector<Edit> edits;    // made at once, before the program handles any of them
    bool mainShown, panelShown; // afterwards, as the X server has them
    int iconifyRequests;        // for the render window, in all so far
    bool qtReportsNothing = false;
};

struct StatesCase {
    const char *name;
    std::vector<StateStep> steps;
};

void PrintTo(const StatesCase &c, std::ostream *os) {
    *os << c.name;
}

class WindowStates : public CaseTable<StatesCase> {};

TEST_P(WindowStates, FollowTheManagersChanges) {
    // Longer than the program waits for a manager to settle, and than it lets a panel
    // minimised on its own stay so before it acts, with three settles more for the look that
    // follows on a loaded machine.
    constexpr int kPauseMs = kSettleMs + kPanelAloneMs + 3 * kSettleMs;
    ShownWindows windows;
    ASSERT_TRUE(windows.BothShown());
    XSession &session = windows.session;
    const xcb_window_t mainId = windows.mainId, panelId = windows.panelId;
    {
        TestManager manager(session);
        manager.TakeShown(mainId, panelId);
        ASSERT_TRUE(HandleEverythingTheServerSent());
        int qtReports[2] = {}; // the state changes Qt reports of the render window, the panel
        QObject::connect(&windows.main, &QWindow::windowStateChanged, [&] { ++qtReports[kMain]; });
        QObject::connect(windows.panel.windowHandle(), &QWindow::windowStateChanged,
                         [&] { ++qtReports[kPanel]; });

        // Shown: viewable, neither iconic nor hidden. The panel, when the program maps it, is
        // taken as normal, as a manager takes a window it maps.
        const auto shown = [&](xcb_window_t w) {
            if (w == panelId && session.IsViewable(w) && session.WmState(w) == 3u) {
                manager.SetWmState(w, 1);
                session.RoundTrip();
            }
            return session.IsShown(w);
        };
        const auto state = [&] {
            return testing::Message()
                   << "render window " << (shown(mainId) ? "shown" : "hidden") << ", panel "
                   << (shown(panelId) ? "shown" : "hidden") << ", "
                   << manager.IconifyRequests(mainId) << " requests to iconify it";
        };
        for (const StateStep &step : GetParam().steps) {
            SCOPED_TRACE(step.what);
            const auto reached = [&] {
                return shown(mainId) == step.mainShown && shown(panelId) == step.panelShown &&
                       manager.IconifyRequests(mainId) == step.iconifyRequests;
            };
            const int reportsBefore[2] = {qtReports[kMain], qtReports[kPanel]};
            for (const Edit &e : step.edits) {
                Carry(e.op, e.panel ? panelId : mainId, manager, session);
            }
            session.RoundTrip();
            EXPECT_TRUE(WaitHandlingEvents(reached, "the outcome")) << state();
            // A pause, as a manager or a user makes one: nothing changes by itself meanwhile.
            QTest::qWait(kPauseMs);
            ASSERT_TRUE(HandleEverythingTheServerSent());
            EXPECT_TRUE(reached()) << "after a pause: " << state();
            // Of the window changed: the program's own restore of the panel may be reported.
            const bool changed = step.edits.front().panel;
            if (step.qtReportsNothing) {
                EXPECT_EQ(qtReports[changed], reportsBefore[changed]) << "Qt reported the change";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Manager, WindowStates,
    ::testing::Values(
        StatesCase{
            "WithPauses",
            {
                // Kept mapped, as mutter keeps a minimised window, hidden before it is iconic
                // and after it is normal again.
                {"render window hidden", {{kMain, Op::Hide}}, false, false, 0},
                {"render window iconic too", {{kMain, Op::Iconic}}, false, false, 0},
                {"render window normal, still hidden", {{kMain, Op::Normal}}, false, false, 0},
                {"render window no longer hidden", {{kMain, Op::Unhide}}, true, true, 0},
                // Unmapped and iconic one after the other, as other managers do it.
                {"render window unmapped, not iconic yet", {{kMain, Op::Unmap}}, false, true, 0},
                {"render window iconic", {{kMain, Op::Iconic}}, false, false, 0},
                {"render window mapped, still iconic", {{kMain, Op::Map}}, false, false, 0},
                {"render window normal", {{kMain, Op::Normal}}, true, true, 0},
                {"panel minimised alone",
                 {{kPanel, Op::Iconic}, {kPanel, Op::Unmap}},
                 true,
                 false,
                 1},
                {"the request carried out",
                 {{kMain, Op::Iconic}, {kMain, Op::Unmap}},
                 false,
                 false,
                 1},
                {"render window restored", {{kMain, Op::Map}, {kMain, Op::Normal}}, true, true, 1},
            }},
        StatesCase{
            "FasterThanQtReports",
            {
                {"panel minimised and restored",
                 {{kPanel, Op::Iconic},
                  {kPanel, Op::Unmap},
                  {kPanel, Op::Map},
                  {kPanel, Op::Normal}},
                 true,
                 true,
                 0,
                 true},
                {"render window minimised and restored",
                 {{kMain, Op::Iconic}, {kMain, Op::Unmap}, {kMain, Op::Map}, {kMain, Op::Normal}},
                 true,
                 true,
                 0,
                 true},
                {"render window hidden, iconic and normal again, still hidden",
                 {{kMain, Op::Hide}, {kMain, Op::Iconic}, {kMain, Op::Normal}},
                 false,
                 false,
                 0,
                 true},
                {"render window no longer hidden", {{kMain, Op::Unhide}}, true, true, 0, true},
                {"render window minimised",
                 {{kMain, Op::Iconic}, {kMain, Op::Unmap}},
                 false,
                 false,
                 0},
                {"render window restored and minimised again",
                 {{kMain, Op::Map}, {kMain, Op::Normal}, {kMain, Op::Iconic}, {kMain, Op::Unmap}},
                 false,
                 false,
                 0,
                 true},
                {"render window restored", {{kMain, Op::Map}, {kMain, Op::Normal}}, true, true, 0},
                {"panel hidden, iconic and normal again, still hidden",
                 {{kPanel, Op::Hide}, {kPanel, Op::Iconic}, {kPanel, Op::Normal}},
                 true,
                 false,
                 1,
                 true},
                {"the request carried out",
                 {{kMain, Op::Iconic}, {kMain, Op::Unmap}},
                 false,
                 false,
                 1},
                {"render window restored", {{kMain, Op::Map}, {kMain, Op::Normal}}, true, true, 1},
            }},
        // Every report of these handled late, each finding the panel minimised already: the
        // panel's WM_STATE, changed after the activation, tells that its minimise came later.
        StatesCase{
            "APanelMinimisedAfterAnActivationAllReportedLate",
            {
                {"render window minimised, activated and restored, then the panel minimised",
                 {{kMain, Op::Iconic},
                  {kMain, Op::Unmap},
                  {kMain, Op::Activate},
                  {kMain, Op::Map},
                  {kMain, Op::Normal},
                  {kPanel, Op::Iconic},
                  {kPanel, Op::Unmap}},
                 true,
                 false,
                 1},
                {"the request carried out",
                 {{kMain, Op::Iconic}, {kMain, Op::Unmap}},
                 false,
                 false,
                 1},
                {"render window restored", {{kMain, Op::Map}, {kMain, Op::Normal}}, true, true, 1},
            }}),
    [](const auto &info) { return std::string(info.param.name); });

// The manager's records count only while a manager runs, and only while it holds the window.
TEST(NoManager, APanelMarkedIconicAsksNothing) {
    ShownWindows windows;
    ASSERT_TRUE(windows.BothShown());
    XSession &session = windows.session;
    const xcb_window_t mainId = windows.mainId, panelId = windows.panelId;
    {
        TestManager listener(session, TestManager::Announce::Nothing);
        listener.SetWmState(panelId, 3);
        listener.SetHidden(panelId, true);
        session.RoundTrip();
        // Longer than the program lets a panel minimised on its own stay so before it acts.
        QTest::qWait(2 * (kSettleMs + kPanelAloneMs));
        ASSERT_TRUE(HandleEverythingTheServerSent());
        EXPECT_EQ(listener.IconifyRequests(mainId), 0);
        EXPECT_TRUE(windows.BothViewable());
    }
}

// A manager that keeps a minimised window mapped, killed: the program sees its windows put back
// on the root, never its check window go, and the root still names that window. No manager
// runs: the panel comes back, and the render window's record counts for nothing.
TEST(NoManager, AfterAKilledManagerThePanelComesBack) {
    ShownWindows windows;
    ASSERT_TRUE(windows.BothShown());
    XSession &session = windows.session;
    const xcb_window_t mainId = windows.mainId, panelId = windows.panelId;
    {
        TestManager manager(session, TestManager::Announce::CheckWindow);
        manager.TakeShown(mainId, panelId);
        ASSERT_TRUE(HandleEverythingTheServerSent());
        manager.SetWmState(mainId, 3);
        manager.SetHidden(mainId, true);
        session.RoundTrip();
        EXPECT_TRUE(WaitHandlingEvents([&] { return !session.IsViewable(panelId); },
                                       "the panel withdrawn with the render window"));
        manager.End();
        EXPECT_FALSE(session.Property32(session.Root(), "_NET_SUPPORTING_WM_CHECK").empty());
        EXPECT_TRUE(WaitHandlingEvents(
            [&] { return session.IsViewable(mainId) && session.IsViewable(panelId); },
            "both shown without a manager"));
    }
    xcb_delete_property(session.connection(), session.Root(),
                        session.AtomOf("_NET_SUPPORTING_WM_CHECK"));
    session.RoundTrip();
}

// The reporter alone, for two windows of the test's own, the test a manager that has framed
// neither: each change is reported as what it is, of the window it changed, once the X server
// has told of it; a catch-up asked for right after the change comes back behind that report.
enum class Changed {
    PanelIconic,
    RenderWindowIconic,
    PanelHidden,
    RenderWindowActivated,
    PanelUnmapped,
    RenderWindowRestacked,
    ManagerEnds
};
struct ReportCase {
    const char *name;
    Changed change;
    Change report;
    Whose of;
};

void PrintTo(const ReportCase &c, std::ostream *os) {
    *os << c.name;
}

std::string Described(const std::vector<std::pair<Change, Whose>> &reports) {
    constexpr const char *kinds[] = {"WM_STATE", "record",  "map state",
                                     "activation", "manager", "stacking"};
    constexpr const char *windows[] = {" of render window", " of panel", ""};
    std::string s;
    for (const auto &[r, of] : reports)
        s += std::string(s.empty() ? "" : ", ") + kinds[int(r)] + windows[int(of)];
    return s.empty() ? "none" : s;
}

class StateChanges : public CaseTable<ReportCase> {};

TEST_P(StateChanges, AreReportedOfTheirWindowBeforeTheCatchUpAfterThem) {
    const ReportCase &c = GetParam();
    XSession &session = *::Run().session;
    xcb_connection_t *x = session.connection();
    TestManager manager(session); // before the reporter, which watches it from its start
    QWindow main, panel;
    for (QWindow *w : {&main, &panel}) {
        w->resize(64, 64);
        w->show();
    }
    const auto mainId = xcb_window_t(main.winId()), panelId = xcb_window_t(panel.winId());
    ASSERT_TRUE(WaitHandlingEvents(
        [&] { return session.IsViewable(mainId) && session.IsViewable(panelId); },
        "both windows shown"));
    std::vector<std::pair<Change, Whose>> reports;
    const std::unique_ptr<StateChangeReporter> reporter =
        Windows().Watch(main, panel, [&](Change r, Whose of) { reports.emplace_back(r, of); });
    ASSERT_TRUE(HandleEverythingTheServerSent());
    reports.clear();
    switch (c.change) {
    case Changed::PanelIconic:
        Carry(Op::Iconic, panelId, manager, session);
        break;
    case Changed::RenderWindowIconic:
        Carry(Op::Iconic, mainId, manager, session);
        break;
    case Changed::PanelHidden:
        Carry(Op::Hide, panelId, manager, session);
        break;
    case Changed::RenderWindowActivated:
        Carry(Op::Activate, mainId, manager, session);
        break;
    case Changed::PanelUnmapped:
        Carry(Op::Unmap, panelId, manager, session);
        break;
    case Changed::RenderWindowRestacked: {
        const uint32_t above[] = {panelId, XCB_STACK_MODE_ABOVE};
        xcb_configure_window(x, mainId, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                             above);
        break;
    }
    case Changed::ManagerEnds:
        manager.End();
        break;
    }
    session.RoundTrip(); // the server has told the program of the change
    std::optional<std::vector<std::pair<Change, Whose>>> caughtUp;
    reporter->CatchUp([&] { caughtUp = reports; });
    ASSERT_TRUE(WaitHandlingEvents([&] { return caughtUp.has_value(); }, "the catch-up"));
    const std::string expected = Described({{c.report, c.of}});
    EXPECT_TRUE(std::find(caughtUp->begin(), caughtUp->end(), std::pair(c.report, c.of)) !=
                caughtUp->end())
        << "no " << expected << " reported before the catch-up, only: " << Described(*caughtUp);
    for (const auto &[r, of] : *caughtUp) {
        if (r == c.report && of != c.of)
            ADD_FAILURE() << Described({{r, of}}) << " reported for a change of the other window";
    }
    main.hide();
    panel.hide();
}

INSTANTIATE_TEST_SUITE_P(
    Reporter, StateChanges,
    ::testing::Values(
        ReportCase{"PanelIconic", Changed::PanelIconic, Change::WmState, Whose::Panel},
        ReportCase{"RenderWindowIconic", Changed::RenderWindowIconic, Change::WmState,
                   Whose::RenderWindow},
        ReportCase{"PanelHidden", Changed::PanelHidden, Change::Record, Whose::Panel},
        ReportCase{"RenderWindowActivated", Changed::RenderWindowActivated, Change::Activated,
                   Whose::RenderWindow},
        ReportCase{"PanelUnmapped", Changed::PanelUnmapped, Change::MapState,
                   Whose::Panel},
        ReportCase{"RenderWindowRestacked", Changed::RenderWindowRestacked, Change::Stacking,
                   Whose::RenderWindow},
        ReportCase{"ManagerEnds", Changed::ManagerEnds, Change::Manager, Whose::Neither}),
    [](const auto &info) { return std::string(info.param.name); });

// Reports without a break, the first of them the render window's minimise: the panel is
// withdrawn at most the settle after the first, while the reports go on. Each report is
// handled before any timer may run, and the timers that are due then run at once after it.
TEST(ReportsWithoutABreak, PutTheLookOffNoLongerThanTheSettle) {
    ShownWindows windows;
    ASSERT_TRUE(windows.BothShown());
    XSession &session = windows.session;
    const xcb_window_t mainId = windows.mainId, panelId = windows.panelId;
    {
        TestManager manager(session);
        manager.TakeShown(mainId, panelId);
        ASSERT_TRUE(HandleEverythingTheServerSent());
        manager.SetWmState(mainId, 3);
        xcb_unmap_window(session.connection(), mainId);
        constexpr int kBetweenMs = kSettleMs / 5;
        QElapsedTimer reporting;
        reporting.start();
        while (session.IsViewable(panelId) && reporting.elapsed() < WaitBoundMs()) {
            manager.SetHidden(mainId, false); // the render window's record, written anew
            session.RoundTrip();
            ASSERT_TRUE(HandleEverythingTheServerSent(QEventLoop::X11ExcludeTimers));
            QCoreApplication::processEvents();
            QTest::qSleep(kBetweenMs);
        }
        EXPECT_FALSE(session.IsViewable(panelId))
            << "the panel still shown after " << reporting.elapsed() << " ms of reports every "
            << kBetweenMs << " ms";
    }
}

// A new manager takes the screen over while the minimised render window, kept mapped, stands
// in the old manager's frame: that record counts for nothing, also before the new manager has
// taken the window, and the panel comes back with the render window.
TEST(ManagerReplaced, AMinimiseLeftInTheOldManagersFrameCountsForNothing) {
    ShownWindows windows;
    ASSERT_TRUE(windows.BothShown());
    XSession &session = windows.session;
    const xcb_window_t mainId = windows.mainId, panelId = windows.panelId;
    {
        TestManager old(session);
        old.TakeShown(mainId, panelId);
        ASSERT_TRUE(HandleEverythingTheServerSent());
        old.SetWmState(mainId, 3);
        old.SetHidden(mainId, true);
        session.RoundTrip();
        ASSERT_TRUE(WaitHandlingEvents([&] { return !session.IsViewable(panelId); },
                                       "the panel withdrawn with the render window"));
        // The new manager, a client of its own, owns the selection; the old one lets its
        // selection window go, its frames still standing.
        const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t *)> connection(
            xcb_connect(qPrintable(session.display()), nullptr), xcb_disconnect);
        xcb_connection_t *next = connection.get();
        ASSERT_EQ(xcb_connection_has_error(next), 0);
        const xcb_window_t owner = xcb_generate_id(next);
        xcb_create_window(next, XCB_COPY_FROM_PARENT, owner, session.Root(), -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(next, owner, session.AtomOf("WM_S0"), XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(next, xcb_get_input_focus(next), nullptr));
        old.LetGo();
        EXPECT_TRUE(WaitHandlingEvents([&] { return session.IsViewable(panelId); },
                                       "the panel shown with the render window"))
            << "render window " << (session.IsViewable(mainId) ? "viewable" : "not viewable");
    }
}

// A manager that frames neither window ends (killed) while the render window stands above the
// panel: no window of the program changes then (nothing is put back from a frame), only the
// manager's own window goes. The program notices, and keeps the panel above the render window
// from then on, as it does wherever no manager runs.
class ManagerEndsUnframed : public CaseTable<TestManager::Announce> {};

const char *AnnounceName(TestManager::Announce a) {
    return a == TestManager::Announce::Selection ? "BySelection" : "ByCheckWindow";
}
void PrintTo(TestManager::Announce a, std::ostream *os) {
    *os << AnnounceName(a);
}

TEST_P(ManagerEndsUnframed, ThePanelIsRestackedAboveTheRenderWindow) {
    XSession &session = *::Run().session;
    std::optional<TestManager> manager(std::in_place, session, GetParam());
    ShownWindows windows;
    ASSERT_TRUE(windows.BothShown());
    const xcb_window_t mainId = windows.mainId, panelId = windows.panelId;
    const auto panelAbove = [&] {
        const std::vector<xcb_window_t> stack = session.MappedWindows();
        const auto at = [&](xcb_window_t w) { return std::find(stack.begin(), stack.end(), w); };
        return at(panelId) > at(mainId);
    };
    // The program's looks, told by the marker each sends through the server on the panel before
    // it (the reporter's catch-up), counted from the render window's restack on.
    xcb_connection_t *x = session.connection();
    const xcb_atom_t marker = session.AtomOf("_WAVECLOUD_CAUGHT_UP");
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY, panelMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x, mainId, XCB_CW_EVENT_MASK, &mask);
    xcb_change_window_attributes(x, panelId, XCB_CW_EVENT_MASK, &panelMask);
    bool restacked = false;
    int looks = 0;
    const auto seeLooks = [&] {
        session.RoundTrip();
        while (xcb_generic_event_t *e = xcb_poll_for_event(x)) {
            const auto *p = reinterpret_cast<const xcb_property_notify_event_t *>(e);
            const auto *n = reinterpret_cast<const xcb_configure_notify_event_t *>(e);
            if ((e->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY && n->window == mainId)
                restacked = true;
            if ((e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && p->window == panelId &&
                p->atom == marker && restacked)
                ++looks;
            std::free(e);
        }
        return looks;
    };
    const uint32_t above[] = {panelId, XCB_STACK_MODE_ABOVE};
    xcb_configure_window(x, mainId, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                         above);
    // The looks on these reports are taken, until none follows (one that read the states
    // before the restack looks again): under a manager the program leaves the stacking to it.
    for (int taken = 0; taken == 0 || seeLooks() > taken;) {
        ASSERT_TRUE(WaitHandlingEvents([&] { return seeLooks() > taken; },
                                       "the program's look after the restack"));
        taken = looks;
        ASSERT_TRUE(HandleEverythingTheServerSent());
        QCoreApplication::processEvents(); // the look, once caught up
    }
    ASSERT_FALSE(panelAbove()) << "restacked while a manager runs";
    manager.reset();
    EXPECT_TRUE(WaitHandlingEvents(panelAbove, "the panel restacked above the render window"));
    EXPECT_TRUE(windows.BothViewable());
    xcb_delete_property(session.connection(), session.Root(),
                        session.AtomOf("_NET_SUPPORTING_WM_CHECK"));
    session.RoundTrip();
}

INSTANTIATE_TEST_SUITE_P(Manager, ManagerEndsUnframed,
                         ::testing::Values(TestManager::Announce::Selection,
                                           TestManager::Announce::CheckWindow),
                         [](const auto &info) { return std::string(AnnounceName(info.param)); });

} // namespace
