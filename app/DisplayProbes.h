#pragma once

// Which window system the toolkit is to use, and whether it can be reached, decided before the
// toolkit tries: a display it cannot open would end the process with a core.

// Window positions and stay-on-top hold only under X11: on a Wayland session, prefer X11
// through XWayland when it is there, and Qt's default otherwise.
void PreferX11();

// Whether the window system the toolkit will use can be reached; if not, says so in one line
// on standard error. A platform chosen explicitly that is neither X11 nor Wayland (offscreen,
// say) needs no display; whether it starts is the toolkit's to tell (StartupMessages).
bool DisplayAvailable();
