#pragma once

// How the two windows show to assistive technology (AT-SPI on Linux): the control panel as a
// dialog with its controls inside, the render window as a frame with nothing inside.

class QAccessibleInterface;
class QWindow;

// Gives the panel its role; the panel calls it before it builds itself.
void InstallAccessibleRoles();

// The render window's accessible root: a frame named by its caption, without children.
QAccessibleInterface *RenderWindowAccessible(QWindow *window);
