#pragma once

// The X11 window system beneath the two windows. Code that uses it runs only when
// X11Connection() gives a connection.

#include <xcb/xcb.h>

class QWindow;
class QPoint;

// The X server's connection when the window system is X11 and the connection is live;
// null otherwise (another platform, or no display).
xcb_connection_t *X11Connection();

xcb_atom_t InternAtom(xcb_connection_t *connection, const char *name);

// Moves a top-level window's native window to a position in device pixels, which Qt's logical
// coordinates cannot express at every scale factor. Before the window is shown, so that a
// window manager finds it there; the top-left corner of its frame goes there (north-west
// gravity).
void MoveNativeWindow(xcb_connection_t *connection, const QWindow &window, QPoint position);
