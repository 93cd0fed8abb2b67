#include "Accessible.h"

#include "Unit1.h"
#include "Unit2.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QToolButton>
#include <QWindow>

namespace {

// The render window shows pictures only: it has a name, a place and a size, and nothing in it
// to read, press or set.
class RenderWindowInterface : public QAccessibleObject {
  public:
    explicit RenderWindowInterface(QWindow *window) : QAccessibleObject(window) {}

    QWindow *window() const override { return static_cast<QWindow *>(object()); }
    QAccessibleInterface *parent() const override {
        return QAccessible::queryAccessibleInterface(qApp);
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QAccessible::Role role() const override { return QAccessible::Window; } // a frame
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? window()->title() : QString();
    }
    QRect rect() const override { return window()->geometry(); }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.invisible = !window()->isVisible();
        s.active = window()->isActive();
        return s;
    }
};

// The panel's STOP/PLAY button: a push button named by its caption, pressed as a click is,
// whose press has the panel's key for it. (A button's own shortcut is its caption's mnemonic,
// and the button has none.)
class SpeedButtonInterface : public QAccessibleWidget {
  public:
    explicit SpeedButtonInterface(QToolButton *button)
        : QAccessibleWidget(button, QAccessible::Button) {}

    QToolButton *button() const { return static_cast<QToolButton *>(widget()); }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && button()->accessibleName().isEmpty()) return button()->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.pressed = button()->isDown();
        s.hotTracked = button()->autoRaise();
        return s;
    }
    QStringList actionNames() const override {
        return widget()->isEnabled() ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString &name) override {
        // Shown pressed a moment before it clicks, as a press of Qt's own buttons is.
        if (name == pressAction()) button()->animateClick();
    }
    QStringList keyBindingsForAction(const QString &name) const override {
        const auto *panel = dynamic_cast<const TForm2 *>(button()->parentWidget());
        if (name != pressAction() || !panel || !panel->SpeedButton1Shortcut) return {};
        return {panel->SpeedButton1Shortcut->key().toString(QKeySequence::PortableText)};
    }
};

QAccessibleInterface *Factory(const QString &, QObject *object) {
    if (auto *window = dynamic_cast<TMainForm *>(object)) return new RenderWindowInterface(window);
    // The panel is a plain widget, which would show as a filler.
    if (auto *panel = dynamic_cast<TForm2 *>(object))
        return new QAccessibleWidget(panel, QAccessible::Dialog);
    if (auto *button = qobject_cast<QToolButton *>(object);
        button && dynamic_cast<TForm2 *>(button->parentWidget()))
        return new SpeedButtonInterface(button);
    return nullptr;
}

} // namespace

void InstallAccessibleRoles() {
    QAccessible::installFactory(Factory); // installing it again changes nothing
}

QAccessibleInterface *RenderWindowAccessible(QWindow *window) {
    InstallAccessibleRoles();
    // The cache keeps the interface and deletes it when the window goes.
    return QAccessible::queryAccessibleInterface(window);
}
