// The control panel on a real X display: its description, its three behaviours and the
// control values it writes, seen by the render window's next tick and frame.

#include "ControlValues.h"
#include "Unit1.h"
#include "Unit2.h"
#include "WindowTest.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <memory>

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
        // it keeps 4 pixels clear of it.
        EXPECT_EQ(w->pos(), QPoint(std::min(r.left, 205 - 4 - w->width()), r.top));
        EXPECT_EQ(w->height(), r.height);
        EXPECT_GE(w->width(), r.width); // grown only as far as a wider stand-in font needs
        EXPECT_GE(w->width(), w->sizeHint().width());
        const QString text = qobject_cast<QLabel *>(w) ? qobject_cast<QLabel *>(w)->text()
                                                       : qobject_cast<QCheckBox *>(w)->text();
        EXPECT_EQ(text, r.text);
    }
    EXPECT_TRUE(Check("CheckBox1")->isChecked());
    EXPECT_TRUE(Check("CheckBox2")->isChecked());
    EXPECT_EQ(Check("CheckBox2")->accessibleName(), "Use wave");

    QToolButton *b = panel->SpeedButton1;
    EXPECT_EQ(b->objectName(), "SpeedButton1");
    EXPECT_EQ(b->geometry(), QRect(16, 304, 177, 22));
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
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(main->isVisible()); // the main window is not hidden by its close
}

} // namespace
