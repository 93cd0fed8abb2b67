#include "Accessible.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace {

// The role a window is given, kept on the window itself.
constexpr char kRole[] = "wavecloudAccessibleRole";
enum Role : int { None, Dialog, Frame };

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

QAccessibleInterface *RenderWindowAccessible(QWindow *window) {
    Give(*window, Frame);
    // The cache keeps the interface and deletes it when the window goes.
    return QAccessible::queryAccessibleInterface(window);
}
