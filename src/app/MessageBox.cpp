/*
 * Builds each message box on the stack, shows its text as plain text, blocks in exec() and turns
 * the clicked button into a standard button. showChoice() also gives the buttons their own words
 * and hands those marked WithAltOnly to a key filter, which is a child of the box and goes with
 * it.
 */
#include "app/MessageBox.h"

#include "app/AppTitle.h"

#include <QKeyEvent>
#include <QPushButton>

namespace {

// Keeps the mnemonic letters of some buttons from answering when typed without Alt.
class AltOnlyMnemonics final : public QObject {
public:
    explicit AltOnlyMnemonics(QMessageBox *box) : QObject(box) { box->installEventFilter(this); }
    void add(QAbstractButton *button) { m_buttons.append(button); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier))
            return false;
        // QMessageBox clicks a button when its mnemonic letter is typed alone; returning true
        // keeps the key from it. With "重新下载(&R)" added, a bare R ends here, while a C matches no
        // added button and goes on to the box.
        for (const QAbstractButton *button : std::as_const(m_buttons)) {
            const QKeySequence shortcut = button->shortcut();
            if (!shortcut.isEmpty() && shortcut[0].key() == Qt::Key(key->key()))
                return true;
        }
        return false;
    }

private:
    QList<QAbstractButton *> m_buttons;
};

} // namespace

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
    auto *altOnly = new AltOnlyMnemonics(&box);
    for (const MessageButton &button : buttons) {
        QPushButton *added = box.addButton(button.button);
        added->setText(button.text);
        if (button.key == MnemonicKey::WithAltOnly)
            altOnly->add(added);
    }
    // Both setters look the button up in the box, so they have to come after the loop that adds
    // the buttons.
    box.setDefaultButton(defaultButton);
    box.setEscapeButton(escapeButton);
    box.exec();
    // A box that ends with no clicked button counts as the escape answer.
    return box.clickedButton() ? box.standardButton(box.clickedButton()) : escapeButton;
}
