/*
 * Watches the events of one line edit and handles its drags itself. Enter and move events judge
 * the data and answer with an action, leave clears the judgement, and a drop reads the address and
 * replaces the box's text. Handled events return true, so the line edit's own drop code does not
 * run.
 */
#include "app/AddressDrop.h"

#include "app/DragStarts.h"
#include "text/HandedAddress.h"

#include <QDropEvent>
#include <QLineEdit>

namespace {

// Never a move: the source must not delete the text it lent us.
Qt::DropAction takenAction(Qt::DropActions offered)
{
    if (offered & Qt::CopyAction)
        return Qt::CopyAction;
    if (offered & Qt::LinkAction)
        return Qt::LinkAction;
    return Qt::IgnoreAction;
}

} // namespace

AddressDrop::AddressDrop(QLineEdit *box) : QObject(box), m_box(box)
{
    DragStarts::watch();
    box->setAcceptDrops(true);
    box->installEventFilter(this);
}

// Judged once per drag: a long list is read once, not at every move of the mouse.
bool AddressDrop::takes(const QMimeData *data)
{
    if (data != m_judgedData) {
        m_judgedData = data;
        m_taking = data && addressFromDrop(*data).outcome == HandedOutcome::Ok;
    }
    return m_taking;
}

void AddressDrop::forget()
{
    // A later drag's data may sit at the same memory address, so the pointer must not outlive its
    // drag.
    m_judgedData = nullptr;
    m_taking = false;
}

bool AddressDrop::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_box)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter:
        // Falls through because an enter event is also a QDragMoveEvent and needs the same answer.
        forget();
        [[fallthrough]];
    case QEvent::DragMove: {
        auto *move = static_cast<QDragMoveEvent *>(event);
        const Qt::DropAction action = takenAction(move->possibleActions());
        if (takes(move->mimeData()) && action != Qt::IgnoreAction) {
            move->setDropAction(action);
            move->accept();
        } else {
            move->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        forget();
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        // Read afresh, since the judgement kept only yes or no and not the address.
        const HandedAddress handed = addressFromDrop(*drop->mimeData());
        forget();
        const Qt::DropAction action = takenAction(drop->possibleActions());
        if (handed.outcome != HandedOutcome::Ok || action == Qt::IgnoreAction) {
            drop->ignore();
            return true;
        }
        m_box->setText(handed.address);
        m_box->setFocus(Qt::OtherFocusReason);
        drop->setDropAction(action);
        drop->accept();
        return true;
    }
    default:
        return false;
    }
}
