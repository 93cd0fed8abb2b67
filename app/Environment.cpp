#include "Environment.h"

#include "SessionBus.h"

#include <QByteArray>
#include <QtGlobal>

void KeepNothingBehind() {
    // Without a session bus there is no assistive technology to serve: no D-Bus autolaunch,
    // which would leave a dbus-launch and a dbus-daemon running and files under ~/.dbus. A bus
    // that does not answer is none either.
    if (!SessionBusUsable()) qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // The GL driver's shader cache (Mesa's under $XDG_CACHE_HOME, else the passwd entry's
    // home, whatever HOME says; NVIDIA's under ~/.nv), unless the user chose its setting.
    if (!qEnvironmentVariableIsSet("MESA_SHADER_CACHE_DISABLE") &&
        !qEnvironmentVariableIsSet("MESA_GLSL_CACHE_DISABLE"))
        qputenv("MESA_SHADER_CACHE_DISABLE", "true");
    if (!qEnvironmentVariableIsSet("__GL_SHADER_DISK_CACHE"))
        qputenv("__GL_SHADER_DISK_CACHE", "0");
}
