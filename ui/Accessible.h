#pragma once

// How the two windows show to assistive technology (AT-SPI on Linux): the control panel as a
// dialog with its controls inside, the render window as a frame with nothing inside. Each
// window is told by the role it is given here, not by its class.

class QAccessibleInterface;
class QKeySequence;
class QObject;
class QToolButton;
class QWindow;

// Gives the panel its role, a dialog; the panel calls it before it builds itself.
void ShowAsDialog(QObject &panel);

// Gives a button that a key presses its role: a push button whose press has that key.
void ShowAsPressedByKey(QToolButton &button, const QKeySequence &key);

// The render window's accessible root: a frame named by its caption, without children.
QAccessibleInterface *RenderWindowAccessible(QWindow *window);
