#include "StartupMessages.h"

#include "OneLineExits.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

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

void Handler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (EndsTheProcess(type, message)) {
        EndUnreached(WhatFailed(message).toLocal8Bit());
    }
    held.push_back({type, QString::fromUtf8(context.category), QString::fromUtf8(context.file),
                    QString::fromUtf8(context.function), context.line, message});
}

} // namespace

void Hold() {
    previous = qInstallMessageHandler(Handler);
}

void Release() {
    qInstallMessageHandler(previous);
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
    qInstallMessageHandler(previous);
    held.clear();
}

} // namespace StartupMessages
