#include "Accessible.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QKeySequence>
#include <QToolButton>
#include <QWidget>
#include <QWindow>

namespace {

// The role a window or control is given, kept on it; a button's key beside it.
constexpr char kRole[] = "wavecloudAccessibleRole";
constexpr char kKey[] = "wavecloudAccessibleKey";
enum Role : int { None, Dialog, Frame, KeyedButton };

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
class KeyedButtonInterface : public QAccessibleWidget {
  public:
    explicit KeyedButtonInterface(QToolButton *button)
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
        const QString key = button()->property(kKey).toString();
        if (name != pressAction() || key.isEmpty()) return {};
        return {key};
    }
};

QAccessibleInterface *Factory(const QString &, QObject *object) {
    if (!object) return nullptr;
    switch (object->property(kRole).toInt()) {
    case Frame:
        if (auto *window = qobject_cast<QWindow *>(object))
            return new RenderWindowInterface(window);
        break;
    case Dialog:
        // The panel is a plain widget, which would show as a filler.
        if (auto *panel = qobject_cast<QWidget *>(object))
            return new QAccessibleWidget(panel, QAccessible::Dialog);
        break;
    case KeyedButton:
        if (auto *button = qobject_cast<QToolButton *>(object))
            return new KeyedButtonInterface(button);
        break;
    }
    return nullptr;
}

void Give(QObject &window, Role role) {
    QAccessible::installFactory(Factory); // installing it again changes nothing
    window.setProperty(kRole, int(role));
}

} // namespace

void ShowAsDialog(QObject &panel) {
    Give(panel, Dialog);
}

void ShowAsPressedByKey(QToolButton &button, const QKeySequence &key) {
    button.setProperty(kKey, key.toString(QKeySequence::PortableText));
    Give(button, KeyedButton);
}

QAccessibleInterface *RenderWindowAccessible(QWindow *window) {
    Give(*window, Frame);
    // The cache keeps the interface and deletes it when the window goes.
    return QAccessible::queryAccessibleInterface(window);
}
