#pragma once

// Whether the session bus can be used: one answers at DBUS_SESSION_BUS_ADDRESS (or, where that
// is unset or empty, at $XDG_RUNTIME_DIR/bus, where libdbus and GIO look then), or the address
// names a transport other than a Unix socket, which is left to libdbus. A socket that is not
// there or refuses the connection is no bus. One that takes the connection but does not
// answer the start of the authentication within kBusAnswersMs (a daemon that is stopped)
// would hold the start up for minutes: that is no bus either, and one line on standard error
// says so. Nothing is started.
bool SessionBusUsable();
