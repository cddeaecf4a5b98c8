#pragma once

#include <QObject>

class QLineEdit;
class QMimeData;

// Makes the address box take a dropped link or text in place of its own: the drop replaces
// the whole text (it does not insert at the cursor). Outside text that is not one line of sane
// size is refused, so the cursor shows that it will not be taken. While a run goes on and after
// a download the box is disabled, and Qt hands a disabled widget no drag at all.
//
// Every drag is judged on its own: at its enter, which DragStarts gives every drag from another
// program, and again should a move bring other data than the data judged.
class AddressDrop final : public QObject {
    Q_OBJECT

public:
    explicit AddressDrop(QLineEdit *box);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool takes(const QMimeData *data);
    void forget();

    QLineEdit *m_box;
    // The drag judged last: its data, and whether it carries an address the box can take.
    const QMimeData *m_judgedData = nullptr;
    bool m_taking = false;
};
