#include "Accessible.h"

#include "Unit1.h"
#include "Unit2.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QGuiApplication>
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

QAccessibleInterface *Factory(const QString &, QObject *object) {
    if (auto *window = dynamic_cast<TMainForm *>(object)) return new RenderWindowInterface(window);
    // The panel is a plain widget, which would show as a filler.
    if (auto *panel = dynamic_cast<TForm2 *>(object))
        return new QAccessibleWidget(panel, QAccessible::Dialog);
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
