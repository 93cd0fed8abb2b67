#include "Unit2.h"

#include "Accessible.h"
#include "Contrast.h"
#include "Guard.h"
#include "Unit1.h"
#include "X11.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QShortcut>
#include <QSlider>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <cstring>

TForm2 *Form2 = nullptr;

namespace {

// The panel's description. Positions and sizes in pixels at 96 dots per inch.
struct PanelDescription {
    const char *caption;
    int left, top;                 // screen position
    int clientWidth, clientHeight; // fixed
    const char *font;
    int fontPixelHeight;
    int textMargin; // the least room a text grown wider than described leaves at the right
};

constexpr PanelDescription kForm2{"Control", 612, 172, 205, 362, "MS Sans Serif", 11, 4};

// The key that works STOP/PLAY wherever the panel's focus is: no control of the panel takes
// it (sliders take arrows, pages, Home and End, check boxes Space), nor a dialog (Return,
// Escape), an input method or the desktop.
constexpr QKeyCombination kSpeedButton1Key = Qt::CTRL | Qt::Key_P;

// Clicks the button at its key typed while the render window is active; held down, once. A
// child of the panel, it ends with it.
class RenderWindowKey : public QObject {
  public:
    RenderWindowKey(QToolButton &button, QObject *panel) : QObject(panel), button_(button) {}
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->keyCombination() != kSpeedButton1Key) return false;
        if (!key->isAutoRepeat()) button_.click();
        return true;
    }

  private:
    QToolButton &button_;
};

// A dialog frame with a caption and a close box only, staying on top of the other windows.
constexpr Qt::WindowFlags kForm2Flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                        Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint;

enum class Kind { Label, FlatButton, VerticalSlider, HorizontalSlider, CheckBox };

struct ControlDescription {
    const char *name;
    Kind kind;
    int left, top, width, height;
    const char *caption; // labels, button and check boxes
    int tick;            // sliders: a tick mark every so many positions
};

// In creation order; the sliders and check boxes take the keyboard focus in this order.
// Ranges and defaults come from the control values' table. The Translate row stands Z, Y, X.
constexpr ControlDescription kControls[] = {
    {"Label1", Kind::Label, 16, 8, 31, 13, "Speed", 0},
    {"Label2", Kind::Label, 64, 8, 20, 13, "Size", 0},
    {"Label3", Kind::Label, 112, 8, 32, 13, "Rotate", 0},
    {"Label4", Kind::Label, 8, 176, 44, 13, "Translate", 0},
    {"Label5", Kind::Label, 8, 248, 27, 13, "Angle", 0},
    {"SpeedButton1", Kind::FlatButton, 16, 304, 177, 22, "STOP", 0},
    {"Label6", Kind::Label, 160, 8, 24, 13, "Look", 0},
    {"Label7", Kind::Label, 152, 176, 45, 13, "Point size", 0},
    {"Label8", Kind::Label, 112, 248, 63, 13, "Wave Speed", 0},
    {"TrackBar1", Kind::VerticalSlider, 8, 24, 45, 150, nullptr, 10},
    {"TrackBar2", Kind::VerticalSlider, 64, 24, 45, 49, nullptr, 5},
    {"TrackBar3", Kind::VerticalSlider, 64, 72, 45, 49, nullptr, 5},
    {"TrackBar4", Kind::VerticalSlider, 64, 120, 45, 49, nullptr, 5},
    {"TrackBar5", Kind::VerticalSlider, 112, 24, 45, 49, nullptr, 10},
    {"TrackBar6", Kind::VerticalSlider, 112, 72, 45, 49, nullptr, 10},
    {"TrackBar7", Kind::VerticalSlider, 112, 120, 45, 49, nullptr, 10},
    {"TrackBar8", Kind::VerticalSlider, 106, 192, 45, 49, nullptr, 10},
    {"TrackBar9", Kind::VerticalSlider, 58, 192, 45, 49, nullptr, 10},
    {"TrackBar10", Kind::VerticalSlider, 10, 192, 45, 49, nullptr, 10},
    {"TrackBar11", Kind::HorizontalSlider, 8, 264, 97, 33, nullptr, 1},
    {"CheckBox1", Kind::CheckBox, 24, 336, 73, 17, "Use rotate", 0},
    {"CheckBox2", Kind::CheckBox, 112, 336, 73, 17, "Use wave", 0},
    {"TrackBar12", Kind::VerticalSlider, 160, 24, 45, 49, nullptr, 10},
    {"TrackBar13", Kind::VerticalSlider, 160, 72, 45, 49, nullptr, 10},
    {"TrackBar14", Kind::VerticalSlider, 160, 120, 45, 49, nullptr, 10},
    {"TrackBar15", Kind::VerticalSlider, 152, 192, 45, 49, nullptr, 1},
    {"TrackBar16", Kind::HorizontalSlider, 112, 264, 89, 33, nullptr, 1},
};

// How far a text's ink reaches out of its advance in that font, left and right: the bar of a
// "T" or the foot of an "A" before its start, an "e" after its end.
QMargins InkOverhang(const QFont &font, const QString &text) {
    const QFontMetrics metrics(font);
    const QRect ink = metrics.boundingRect(text);
    return {std::max(0, -ink.left()), 0,
            std::max(0, ink.right() + 1 - metrics.horizontalAdvance(text)), 0};
}

// Where a control stands with the font that stands in for the described one, given the size
// its text needs (overhangs included) and how far before the control's start its text's ink
// begins. Labels and check boxes grow to fit their text where that font is wider, to the left
// where the panel's edge would cut the text off, and a label starts early by its text's
// overhang; labels, check boxes and the button grow where that font's lines are taller, evenly
// up and down, so that the text stays on the line it is described on. Nothing else changes.
QRect TextFitted(const ControlDescription &d, QSize needed, int startsEarlier) {
    const bool wider = d.kind == Kind::Label || d.kind == Kind::CheckBox;
    const bool taller = wider || d.kind == Kind::FlatButton;
    const int width = wider ? std::max(d.width, needed.width()) : d.width;
    const int height = taller ? std::max(d.height, needed.height()) : d.height;
    const int left = wider ? std::clamp(d.left - startsEarlier, 0,
                                        kForm2.clientWidth - kForm2.textMargin - width)
                           : d.left;
    const int top = std::clamp(d.top - (height - d.height) / 2, 0, kForm2.clientHeight - height);
    return {left, top, width, height};
}

template <class Row, std::size_t N>
const Row &Named(const std::array<Row, N> &table, const char *name) {
    for (const Row &row : table)
        if (std::strcmp(row.name, name) == 0) return row;
    return table[0]; // unreachable: every control of the panel has a row
}

QSlider *MakeSlider(const ControlDescription &d, const SliderRange &range, QWidget *parent) {
    const bool vertical = d.kind == Kind::VerticalSlider;
    auto *slider = new QSlider(vertical ? Qt::Vertical : Qt::Horizontal, parent);
    slider->setRange(range.min, range.max);
    slider->setValue(range.def);
    slider->setSingleStep(1); // arrow keys
    slider->setPageStep(2);   // page keys and clicks in the channel
    slider->setTickPosition(vertical ? QSlider::TicksRight : QSlider::TicksBelow);
    slider->setTickInterval(d.tick);
    if (vertical) {
        // Minimum at the top; arrow keys and the wheel still move the thumb the way they point.
        slider->setInvertedAppearance(true);
        slider->setInvertedControls(true);
    }
    slider->setAccessibleName(*range.axis ? QStringLiteral("%1 %2").arg(range.group, range.axis)
                                          : QString::fromLatin1(range.group));
    return slider;
}

// The window system's words for a change, in the decision's.
Report ReportOf(Change change) {
    switch (change) {
    case Change::WmState:
        return Report::WmState;
    case Change::Record:
        return Report::Record;
    case Change::MapState:
        return Report::MapState;
    case Change::Activated:
        return Report::Activated;
    case Change::Manager:
        return Report::Manager;
    case Change::Stacking:
        return Report::Stacking;
    }
    return Report::Record;
}

} // namespace

// The panel's colours from the system's: the panel's own, its sliders' and its check boxes'.
struct PanelPalettes {
    QPalette panel, sliders, boxes;
};

static PanelPalettes PalettesFrom(QPalette palette) {
    // The system's tool-tip background, and on it every text in the colour the system pairs
    // with that background, its tool-tip text colour: labels, check boxes and the button's
    // caption alike.
    for (const QPalette::ColorGroup group :
         {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Window, palette.color(group, QPalette::ToolTipBase));
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        for (const QPalette::ColorRole text : {QPalette::WindowText, QPalette::ButtonText})
            palette.setColor(group, text, palette.color(group, QPalette::ToolTipText));
    // The indicators in that text colour too, as far as it keeps them visible on the background
    // (mixed towards black or white where not). Styles draw the frames of handles, grooves and
    // boxes and the tick marks a shade darker than the widget's window colour (Fusion: 140,
    // boxes then 10 % lighter again), or in its dark shades, and the check mark a shade darker
    // than the text colour (Fusion: 120), inside a box filled with the base colour: the box
    // stands filled with the panel's background. Neither a slider nor a check box fills its
    // own background, so their window colour shows nowhere else.
    QPalette sliders = palette, boxes = palette;
    for (const QPalette::ColorGroup group :
         {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor background = palette.color(group, QPalette::Window);
        const QColor paired = palette.color(group, QPalette::ToolTipText);
        sliders.setColor(group, QPalette::Window, IndicatorRole(background, paired, {140}));
        // The filled part of a groove in the system's selection colour, which may also give
        // its outline and the tick marks a shade darker (Fusion: 140), and the focused
        // handle's frame (Fusion: 125).
        sliders.setColor(
            group, QPalette::Highlight,
            IndicatorRole(background, palette.color(group, QPalette::Highlight), {100, 125, 140}));
        boxes.setColor(group, QPalette::Window, IndicatorRole(background, paired, {140, 127}));
        boxes.setColor(group, QPalette::Base, background);
        boxes.setColor(group, QPalette::Text, IndicatorRole(background, paired, {120}));
        for (QPalette *p : {&sliders, &boxes})
            for (const QPalette::ColorRole shade : {QPalette::Dark, QPalette::Shadow})
                p->setColor(group, shade, IndicatorRole(background, paired, {100}));
    }

    return {palette, sliders, boxes};
}

QSize PanelDescribedSize() {
    return {kForm2.clientWidth, kForm2.clientHeight};
}

TForm2::TForm2() : QWidget(nullptr, kForm2Flags) {
    ShowAsDialog(*this); // before anything asks how the panel shows
    Form2 = this;
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QString::fromLatin1(kForm2.caption));
    QFont font(QString::fromLatin1(kForm2.font));
    font.setPixelSize(kForm2.fontPixelHeight);
    setFont(font);
    const PanelPalettes palettes = PalettesFrom(palette());
    setPalette(palettes.panel);
    setAutoFillBackground(true);
    BuildControls(palettes);
    ConnectHandlers();
    // The controls and the client size scale with the screen, the position does not: it is in
    // screen pixels, close in logical ones, exact on X11.
    setFixedSize(kForm2.clientWidth, kForm2.clientHeight);
    const qreal dpr = devicePixelRatioF();
    move(qRound(kForm2.left / dpr), qRound(kForm2.top / dpr));
    FollowRenderWindow();
}

void TForm2::BuildControls(const PanelPalettes &palettes) {
    QWidget *previous = nullptr; // the focus chain follows the table
    for (const ControlDescription &d : kControls) {
        QWidget *control = nullptr;
        switch (d.kind) {
        case Kind::Label:
            control = new QLabel(QString::fromLatin1(d.caption), this);
            break;
        case Kind::FlatButton:
            SpeedButton1 = new QToolButton(this);
            // Before its caption: the first change asks for its accessible interface.
            ShowAsPressedByKey(*SpeedButton1, QKeySequence(kSpeedButton1Key));
            SpeedButton1->setText(QString::fromLatin1(d.caption));
            SpeedButton1->setAutoRaise(true);          // no frame at rest, raised under the mouse
            SpeedButton1->setFocusPolicy(Qt::NoFocus); // worked with the mouse alone
            {
                // Raised under the mouse in the panel's own colour, so that its caption keeps
                // the background it is paired with.
                QPalette flat = palettes.panel;
                for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
                    flat.setColor(group, QPalette::Button,
                                  palettes.panel.color(group, QPalette::Window));
                SpeedButton1->setPalette(flat);
            }
            control = SpeedButton1;
            break;
        case Kind::VerticalSlider:
        case Kind::HorizontalSlider: {
            const SliderRange &range = Named(SliderTable, d.name);
            QSlider *slider = MakeSlider(d, range, this);
            slider->setPalette(palettes.sliders);
            trackBars_[static_cast<std::size_t>(range.slider)] = slider;
            control = slider;
            break;
        }
        case Kind::CheckBox: {
            const BoxDefault &box = Named(BoxTable, d.name);
            auto *check = new QCheckBox(QString::fromLatin1(d.caption), this);
            check->setChecked(box.checked);
            check->setPalette(palettes.boxes);
            check->setAccessibleName(check->text());
            checkBoxes_[static_cast<std::size_t>(box.box)] = check;
            control = check;
            break;
        }
        }
        control->setObjectName(QString::fromLatin1(d.name));
        // A label draws its text from its first pixel on, a check box beside its box: a label
        // leaves room for the overhang on both sides, a check box after its text.
        const QMargins overhang =
            d.caption ? InkOverhang(control->font(), QString::fromLatin1(d.caption)) : QMargins();
        const bool label = d.kind == Kind::Label;
        if (label) control->setContentsMargins(overhang);
        const QSize needed = control->sizeHint() + QSize(label ? 0 : overhang.right(), 0);
        control->setGeometry(TextFitted(d, needed, label ? overhang.left() : 0));
        if (control->focusPolicy() != Qt::NoFocus) {
            if (previous) setTabOrder(previous, control);
            previous = control;
        }
    }
}

void TForm2::ConnectHandlers() {
    // The panel writes what it shows, from now on at every change. Connected only now, so
    // that building the panel runs no handler.
    for (const SliderRange &range : SliderTable) {
        QSlider *slider = TrackBar(range.slider);
        Controls.SetPosition(range.slider, slider->value());
        connect(slider, &QSlider::valueChanged, this, [slider = range.slider](int value) {
            Guarded([&] { Controls.SetPosition(slider, value); });
        });
    }
    for (const BoxDefault &box : BoxTable) {
        QCheckBox *check = CheckBox(box.box);
        Controls.SetChecked(box.box, check->isChecked());
        connect(check, &QCheckBox::toggled, this, [box = box.box](bool checked) {
            Guarded([&] { Controls.SetChecked(box, checked); });
        });
    }
    connect(TrackBar(Slider::TrackBar1), &QSlider::valueChanged, this,
            [this] { Guarded([this] { TrackBar1Change(); }); });
    connect(SpeedButton1, &QToolButton::clicked, this,
            [this] { Guarded([this] { SpeedButton1Click(); }); });
    // The button's key, the panel's own rather than the button's: a button's shortcut is its
    // caption's mnemonic, replaced at each new caption. A press is one click, held down too;
    // the focus stays where it is.
    SpeedButton1Shortcut = new QShortcut(QKeySequence(kSpeedButton1Key), this);
    SpeedButton1Shortcut->setContext(Qt::WindowShortcut);
    SpeedButton1Shortcut->setAutoRepeat(false);
    connect(SpeedButton1Shortcut, &QShortcut::activated, SpeedButton1, &QToolButton::click);
    // The same key while the render window is active. A widget's shortcut, even one for the
    // whole program, is not matched while a window without widgets is active.
    if (MainForm) MainForm->installEventFilter(new RenderWindowKey(*SpeedButton1, this));
}

void TForm2::FollowRenderWindow() {
    // Minimised and restored with the render window (not every window manager does this for
    // a transient window by itself), and kept above it.
    winId();
    Windows().MoveNativeWindow(*windowHandle(), QPoint(kForm2.left, kForm2.top));
    if (MainForm) {
        clock_.start();
        look_.setSingleShot(true);
        look_.setTimerType(Qt::PreciseTimer);
        connect(&look_, &QTimer::timeout, this,
                [this] { Guarded([this] { LookWhenCaughtUp(lookSteps_); }); });
        stateChanges_ = Windows().Watch(*MainForm, *windowHandle(), [this](Change c, Whose of) {
            Reported(ReportOf(c), of == Whose::RenderWindow ? ReportedWindow::RenderWindow
                                  : of == Whose::Panel      ? ReportedWindow::Panel
                                                            : ReportedWindow::Neither);
        });
        // On the states as the server has them, once every change it reported before has been
        // handled: a due timer runs ahead of the window system's events of the same round, and
        // a due tick that lets events through holds timers off for as long as its frames take.
        lookSteps_ = {
            [this] { return StatesNow(); },
            [this](std::function<void()> caughtUp) { stateChanges_->CatchUp(std::move(caughtUp)); },
            [this](std::function<void()> run) {
                QMetaObject::invokeMethod(
                    this, [run = std::move(run)] { Guarded(run); }, Qt::QueuedConnection);
            },
            [this](const PanelStates &now) { Look(now); }};
    }
    // Transient for the render window. On X11 the hint the manager reads is written once the
    // manager has the render window (Look): one naming a window it does not know
    // yet is taken as invalid, and the panel is mapped first.
    Windows().ShowWithoutTransientHint(*windowHandle(), [this] { show(); });
    if (MainForm) windowHandle()->setTransientParent(MainForm);
}

PanelStates TForm2::StatesNow() const {
    // As the window system last told of them, at a report as they were at its change: the
    // toolkit's states lag behind, a manager may keep a minimised window mapped (mutter does),
    // and the records of a manager that has ended count for nothing.
    const DesktopState now = stateChanges_->Now();
    PanelStates s;
    s.managerRuns = now.managerRuns;
    s.mainViewable = now.main.viewable;
    s.mainMinimised = now.main.Minimised();
    s.panelShown = isVisible();
    s.panelMinimised = now.panel.Minimised();
    s.panelAbove = now.panelAbove;
    return s;
}

void TForm2::Reported(Report report, ReportedWindow of) {
    // From within the handling of the window system's events: the decision only notes the
    // report here, and says when to look.
    Guarded([&] {
        const PanelStep step = DecidePanel(decision_, report, of, StatesNow(), clock_.elapsed());
        decision_ = step.next;
        LookAt(step.lookAt);
    });
}

void TForm2::LookAt(int64_t ms) {
    if (ms == kNever) {
        look_.stop();
        return;
    }
    const int64_t wait = std::clamp<int64_t>(ms - clock_.elapsed(), 0, INT32_MAX);
    if (!look_.isActive() || look_.remainingTime() > wait) look_.start(int(wait));
}

void TForm2::Look(const PanelStates &now) {
    const PanelStep step =
        DecidePanel(decision_, Report::Look, ReportedWindow::Neither, now, clock_.elapsed());
    decision_ = step.next;
    LookAt(step.lookAt);
    // The transient hint the manager reads, once the manager has the render window: one
    // naming a window it does not know yet is taken as invalid.
    if (now.MainShown() && !transientSet_) {
        Windows().MarkTransientFor(*windowHandle(), *MainForm);
        transientSet_ = true;
    }
    Apply(step.action);
}

void TForm2::Apply(PanelAction action) {
    switch (action) {
    case PanelAction::None:
        break;
    case PanelAction::Withdraw:
        hide();
        break;
    case PanelAction::Show:
        Restore();
        break;
    case PanelAction::AskToIconify:
        // The render window's state change then withdraws the panel.
        Windows().AskToIconify(*MainForm);
        break;
    case PanelAction::Restack:
        Windows().RestackAbove(*windowHandle(), *MainForm);
        break;
    }
}

void TForm2::Restore() {
    // The manager may have iconified the panel before it was withdrawn; mapped with that
    // state it would come back iconified and take the render window with it.
    Windows().ShowAsNormal(*windowHandle(), [this] {
        windowHandle()->setWindowStates(windowHandle()->windowStates() & ~Qt::WindowMinimized);
        show();
    });
    raise();
}

TForm2::~TForm2() {
    if (Form2 == this) Form2 = nullptr;
}

void TForm2::TrackBar1Change() {
    if (MainForm) MainForm->Timer1.SetInterval(TrackBar(Slider::TrackBar1)->value());
}

void TForm2::SpeedButton1Click() {
    // The caption is the only record of the running state.
    if (SpeedButton1->text() == QLatin1String("STOP")) {
        if (MainForm) MainForm->Timer1.SetEnabled(false);
        SpeedButton1->setText(QStringLiteral("PLAY"));
    } else {
        if (MainForm) MainForm->Timer1.SetEnabled(true);
        SpeedButton1->setText(QStringLiteral("STOP"));
    }
}

void TForm2::FormCloseQuery() {
    // Closing the main window asks the event loop to end; the panel's own close goes ahead.
    if (MainForm) MainForm->close();
}

bool TForm2::event(QEvent *event) {
    // Whenever the panel is active, the keyboard works on it, however it became active (a
    // click, Alt+Tab, the manager): its focus shows from then on, not only after the first Tab,
    // so that arrow keys never move a slider that nothing marks.
    if (event->type() == QEvent::WindowActivate) {
        setAttribute(Qt::WA_KeyboardFocusChange);
        if (QWidget *focused = focusWidget()) focused->update();
    }
    // Some managers resize the panel in spite of its fixed size (icewm and fluxbox at another
    // program's configure request): it asks for its own size back.
    if (event->type() == QEvent::Resize && minimumSize() == maximumSize() &&
        size() != minimumSize())
        resize(minimumSize());
    return QWidget::event(event);
}

void TForm2::closeEvent(QCloseEvent *event) {
    Guarded([this] { FormCloseQuery(); });
    // The panel's close always goes ahead, but only hides it: Qt would destroy the native
    // window of an accepted close, and the panel is destroyed only after the loop has ended.
    event->ignore();
    hide();
}
