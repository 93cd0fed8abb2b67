#pragma once

// The font a test shows the program in, whatever fonts the machine has: a fontconfig
// configuration of the test's own (FONTCONFIG_FILE) in which the panel's "MS Sans Serif" and
// the generic sans-serif families are the one family given, taken from the system's fonts.

#include <QString>

// The family the tests use unless they choose another: the one the program's own packages
// bring.
inline const char *const kTestFontFamily = "DejaVu Sans";

// Writes such a configuration into the folder (its cache beside it) and returns its path, or an
// empty string if it could not be written.
QString WriteFontConfig(const QString &folder, const QString &family);
