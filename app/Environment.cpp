#include "Environment.h"

#include <QByteArray>
#include <QtGlobal>

#include <sys/stat.h>

void KeepNothingBehind() {
    // Without a session bus there is no assistive technology to serve: no D-Bus autolaunch,
    // which would leave a dbus-launch and a dbus-daemon running and files under ~/.dbus.
    // libdbus and GIO both take the session bus at $XDG_RUNTIME_DIR/bus when the address is
    // unset, so that one counts as a bus. An empty address is no address: libdbus would
    // autolaunch a bus for it.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        struct stat bus {};
        const bool runtimeBus = !runtime.isEmpty() &&
                                ::stat((runtime + "/bus").constData(), &bus) == 0 &&
                                S_ISSOCK(bus.st_mode);
        if (!runtimeBus) qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
    // The GL driver's shader cache (Mesa's under $XDG_CACHE_HOME, else the passwd entry's
    // home, whatever HOME says; NVIDIA's under ~/.nv), unless the user chose its setting.
    if (!qEnvironmentVariableIsSet("MESA_SHADER_CACHE_DISABLE") &&
        !qEnvironmentVariableIsSet("MESA_GLSL_CACHE_DISABLE"))
        qputenv("MESA_SHADER_CACHE_DISABLE", "true");
    if (!qEnvironmentVariableIsSet("__GL_SHADER_DISK_CACHE"))
        qputenv("__GL_SHADER_DISK_CACHE", "0");
}
