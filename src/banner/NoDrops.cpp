#include "banner/NoDrops.h"

#include <QChildEvent>
#include <QDropEvent>
#include <QWidget>

namespace {

class DropRefusal final : public QObject {
public:
    explicit DropRefusal(QWidget *root) : QObject(root) { watch(root); }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::ChildAdded:
        case QEvent::ChildPolished:
            // A widget sets its own acceptance in its constructor, after ChildAdded: it is
            // cleared again when the child is polished, before it is first shown.
            if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
                watch(child);
            return false;
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            event->ignore();
            return true;
        default:
            return false;
        }
    }

private:
    void watch(QWidget *widget)
    {
        widget->setAcceptDrops(false);
        widget->removeEventFilter(this); // installed once, however often it is seen
        widget->installEventFilter(this);
        for (QWidget *child : widget->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            watch(child);
    }
};

} // namespace

void refuseDrops(QWidget *widget)
{
    new DropRefusal(widget);
}
