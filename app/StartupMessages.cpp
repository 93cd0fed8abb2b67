#include "StartupMessages.h"

#include "OneLineExits.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace StartupMessages {

namespace {

struct Held {
    QtMsgType type;
    QString category, file, function;
    int line;
    QString message;
};
QtMessageHandler previous = nullptr;
std::vector<Held> held;
// While held: what the libraries write on standard error themselves goes into heldError, and
// standard error itself stands at realError.
int heldError = -1, realError = -1;

void HoldStandardError() {
#ifndef __SANITIZE_ADDRESS__ // the sanitizers' reports reach standard error, whatever happens
    const int memory = ::memfd_create("wavecloud-held-error", MFD_CLOEXEC);
    const int real = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    std::fflush(stderr);
    if (memory >= 0 && real >= 0 && ::dup2(memory, STDERR_FILENO) == STDERR_FILENO) {
        heldError = memory;
        realError = real;
        SayEndsOn(real);
        return;
    }
    for (int fd : {memory, real})
        if (fd >= 0) ::close(fd);
#endif
}

// Standard error is itself again, and what was written on it meanwhile is handed on.
void ReleaseStandardError() {
    if (realError < 0) return;
    std::fflush(stderr);
    ::dup2(realError, STDERR_FILENO);
    SayEndsOn(STDERR_FILENO);
    char buffer[4096];
    ::lseek(heldError, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(heldError, buffer, sizeof buffer)) > 0;)
        for (ssize_t written = 0, w; written < got; written += w)
            if ((w = ::write(STDERR_FILENO, buffer + written, std::size_t(got - written))) <= 0)
                break;
    ::close(heldError);
    ::close(realError);
    heldError = realError = -1;
}

// What failed, in one line: each platform plugin tried, with the reason it gave.
QString WhatFailed(const QString &fatal) {
    static const QRegularExpression pluginName(QStringLiteral("platform plugin \"([^\"]*)\""));
    QStringList parts, reasons;
    for (const Held &h : held) {
        const QRegularExpressionMatch m = pluginName.match(h.message);
        if (h.category == QLatin1String("qt.qpa.plugin") && m.hasMatch()) {
            const QString name = m.captured(1);
            if (h.message.startsWith(QLatin1String("Could not find")))
                parts << QStringLiteral("platform plugin \"%1\" is not installed").arg(name);
            else
                parts << QStringLiteral("platform plugin \"%1\" failed to start").arg(name) +
                             (reasons.isEmpty() ? QString()
                                                : QStringLiteral(" (%1)").arg(reasons.join("; ")));
            reasons.clear();
        } else if (h.type != QtDebugMsg && h.type != QtInfoMsg) {
            reasons << h.message.trimmed();
        }
    }
    // A plugin that started and then failed fatally names the cause in its fatal message; what
    // was said before it (a warning about the runtime folder, say) is not the cause.
    if (parts.isEmpty()) parts << fatal.section('\n', 0, 0).trimmed();
    QString line = parts.join("; ");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty()) line += QStringLiteral(" (QT_QPA_PLATFORM=%1)").arg(platform);
    return line.simplified();
}

// Qt's Wayland client ends the process at once (_exit) after it says that its connection has
// failed: that message is as fatal as a fatal one.
bool EndsTheProcess(QtMsgType type, const QString &message) {
    return type == QtFatalMsg ||
           (type == QtWarningMsg && message.startsWith(QLatin1String("The Wayland connection ")));
}

// Qt says so where it cannot start a thread (for lack of memory, or of address space under a
// limit), and then waits for ever for the thread that never runs: its D-Bus connection's, or
// one of the raster engine's pool. The program ends instead, in one line.
void EndIfNoThread(const QString &message) {
    static const QLatin1String noThread("QThread::start: Thread creation error");
    if (!message.startsWith(noThread)) return;
    const QString why = message.mid(noThread.size()).trimmed();
    EndSaying("a thread could not be started" +
              (why.isEmpty() ? QByteArray() : " " + why.toLocal8Bit()));
}

// Once both windows stand: everything is handed on as it comes, but a thread that cannot be
// started still ends the program.
void PassOn(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    EndIfNoThread(message);
    previous(type, context, message);
}

void Handler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    EndIfNoThread(message);
    if (EndsTheProcess(type, message)) {
        EndUnreached(WhatFailed(message).toLocal8Bit());
    }
    held.push_back({type, QString::fromUtf8(context.category), QString::fromUtf8(context.file),
                    QString::fromUtf8(context.function), context.line, message});
}

} // namespace

void Hold() {
    const QtMessageHandler before = qInstallMessageHandler(Handler);
    if (before != PassOn) previous = before; // a start after an earlier one in this process
    HoldStandardError();
}

void Release() {
    ReleaseStandardError();
    qInstallMessageHandler(PassOn);
    for (const Held &h : held) {
        const QByteArray category = h.category.toUtf8(), file = h.file.toUtf8(),
                         function = h.function.toUtf8();
        const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), h.line,
                                         function.isEmpty() ? nullptr : function.constData(),
                                         category.isEmpty() ? nullptr : category.constData());
        qt_message_output(h.type, context, h.message);
    }
    held.clear();
}

void Discard() {
    ReleaseStandardError(); // the program's own line is among it
    qInstallMessageHandler(previous);
    held.clear();
}

} // namespace StartupMessages
