#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

class QWidget;

// The program's message boxes. Their texts may carry outside text (a path, a title), so they
// are always plain text: nothing in them is read as markup or names a resource to load.
QMessageBox::StandardButton showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// How the key of a button's mnemonic (the letter after "&") answers a question. A message box
// takes that letter typed alone too, which is too easy for an answer that throws work away.
enum class MnemonicKey { Alone, WithAltOnly };

// A button of a question, in the question's own words.
struct MessageButton {
    QMessageBox::StandardButton button;
    QString text;
    MnemonicKey key = MnemonicKey::Alone;
};

// A question whose buttons say what they do. Escape and the close box answer escapeButton.
QMessageBox::StandardButton showChoice(QWidget *parent, const QString &text,
                                       const QList<MessageButton> &buttons,
                                       QMessageBox::StandardButton defaultButton,
                                       QMessageBox::StandardButton escapeButton);
