#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// The program's message boxes. Their texts may carry outside text (a path, a title), so they
// are always plain text: nothing in them is read as markup or names a resource to load.
QMessageBox::StandardButton showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
