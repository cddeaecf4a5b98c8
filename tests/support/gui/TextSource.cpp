// tavu-text-source copy|drag|drag-away TEXT: another program on the desktop that hands TEXT over
// as a user does, when its window is pressed with the mouse. Used by the tests only; not
// installed.
//
// copy: copies TEXT to the clipboard and holds it, printing "copied". On Wayland that is the only
// way in: the compositor takes a selection only with the serial of the client's own input event,
// and the data comes from that client for as long as it runs.
// drag: drags TEXT as a link from a page (text/uri-list and text/plain), offering to copy or link
// it, as a browser does; prints "dragging" once the drag has begun, "accepted" or "refused" as
// the window under the pointer answers, and "dropped" or "not dropped" when the button is
// released.
// drag-away: the same, and the window goes once the drag has begun: under a kiosk shell, which
// shows a window smaller than the screen on black, it would hide the window to drop on.
#include <QClipboard>
#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <cstdio>
#include <utility>

namespace {

void say(const char *line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class SourceWindow final : public QRasterWindow {
public:
    enum class Way { Copy, Drag, DragAway };

    SourceWindow(Way way, QString text) : m_way(way), m_text(std::move(text)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(QRect(QPoint(), size()), QColor(40, 110, 60));
    }

    void mousePressEvent(QMouseEvent *) override
    {
        if (m_way == Way::Copy) {
            QGuiApplication::clipboard()->setText(m_text, QClipboard::Clipboard);
            say("copied");
            return;
        }
        auto *data = new QMimeData;
        data->setData(QStringLiteral("text/uri-list"), m_text.toUtf8() + "\r\n");
        data->setText(m_text);
        // The drag must outlive exec(): on X11 the target fetches the dropped data from it after
        // exec() has returned.
        auto *drag = new QDrag(this);
        drag->setMimeData(data);
        QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) {
            say(action == Qt::IgnoreAction ? "refused" : "accepted");
        });
        say("dragging");
        if (m_way == Way::DragAway)
            QTimer::singleShot(0, this, &QWindow::hide);
        const Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
        say(done == Qt::IgnoreAction ? "not dropped" : "dropped");
    }

private:
    Way m_way;
    QString m_text;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    const QStringList ways{QStringLiteral("copy"), QStringLiteral("drag"), QStringLiteral("drag-away")};
    if (arguments.size() != 3 || !ways.contains(arguments.at(1))) {
        std::fputs("usage: tavu-text-source copy|drag|drag-away TEXT\n", stderr);
        return 2;
    }
    SourceWindow window(SourceWindow::Way(ways.indexOf(arguments.at(1))), arguments.at(2));
    window.setTitle(QStringLiteral("tavu-text-source"));
    // Of a fixed size, so that a kiosk shell centres it rather than stretching it over the
    // screen: it covers only the screen's middle.
    window.setMinimumSize(QSize(200, 60));
    window.setMaximumSize(QSize(200, 60));
    window.resize(200, 60);
    window.show();
    return QGuiApplication::exec();
}
