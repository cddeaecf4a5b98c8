#pragma once

#include <QObject>

class QLineEdit;

// Makes the address box take a dropped link or text in place of its own: the drop replaces
// the whole text (it does not insert at the cursor). Outside text that is not one line of sane
// size is refused, so the cursor shows that it will not be taken. While a run goes on and after
// a download the box is disabled, and Qt hands a disabled widget no drag at all.
class AddressDrop final : public QObject {
    Q_OBJECT

public:
    explicit AddressDrop(QLineEdit *box);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLineEdit *m_box;
    bool m_taking = false; // the drag under way carries an address the box can take
};
