#include "TestFonts.h"

#include <QDir>
#include <QFile>

QString WriteFontConfig(const QString &folder, const QString &family) {
    // Caches are read from the system's cache folder when they are up to date there; one that
    // fontconfig has to write goes to the folder given, the first writable one.
    const QString path = QDir(folder).filePath(QStringLiteral("fonts.conf"));
    QString alias;
    for (const char *name : {"MS Sans Serif", "sans-serif", "Sans Serif", "sans"})
        alias += QStringLiteral("  <match target=\"pattern\">\n"
                                "    <test name=\"family\"><string>%1</string></test>\n"
                                "    <edit name=\"family\" mode=\"assign\" binding=\"strong\">"
                                "<string>%2</string></edit>\n"
                                "  </match>\n")
                     .arg(QString::fromLatin1(name), family.toHtmlEscaped());
    const QString text =
        QStringLiteral("<?xml version=\"1.0\"?>\n"
                       "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                       "<fontconfig>\n"
                       "  <dir>/usr/share/fonts</dir>\n"
                       "  <cachedir>%1</cachedir>\n"
                       "  <cachedir>/var/cache/fontconfig</cachedir>\n"
                       "%2"
                       "</fontconfig>\n")
            .arg(QDir(folder).filePath(QStringLiteral("fontconfig-cache")).toHtmlEscaped(), alias);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) return {};
    return path;
}
