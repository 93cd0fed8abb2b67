#include "Guard.h"

#include <QApplication>
#include <QMessageBox>

void ShowException(const char *text) {
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromUtf8(text));
}
