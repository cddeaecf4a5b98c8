#include "app/MessageBox.h"

#include "app/AppTitle.h"

#include <QPushButton>

QMessageBox::StandardButton showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, kAppTitle, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    const int answer = box.exec();
    // Escape or the close box on a box without an escape button gives no standard button.
    return box.clickedButton() ? box.standardButton(box.clickedButton())
                               : QMessageBox::StandardButton(answer);
}

QMessageBox::StandardButton showChoice(QWidget *parent, const QString &text,
                                       const QList<MessageButton> &buttons,
                                       QMessageBox::StandardButton defaultButton,
                                       QMessageBox::StandardButton escapeButton)
{
    QMessageBox box(QMessageBox::Question, kAppTitle, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    for (const MessageButton &button : buttons)
        box.addButton(button.button)->setText(button.text);
    box.setDefaultButton(defaultButton);
    box.setEscapeButton(escapeButton);
    box.exec();
    return box.clickedButton() ? box.standardButton(box.clickedButton()) : escapeButton;
}
