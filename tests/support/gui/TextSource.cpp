// tavu-text-source copy|drag TEXT: another program on the desktop that hands TEXT over as a user
// does, when its window is pressed with the mouse. Used by the tests only; not installed.
//
// copy: copies TEXT to the clipboard and holds it, printing "copied". On Wayland that is the only
// way in: the compositor takes a selection only with the serial of the client's own input event,
// and the data comes from that client for as long as it runs.
// drag: drags TEXT as a link from a page (text/uri-list and text/plain), offering to copy or link
// it, as a browser does; prints "dragging" once the drag has begun, "accepted" or "refused" as
// the window under the pointer answers, and "dropped" or "not dropped" when the button is
// released.
#include <QClipboard>
#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>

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
    SourceWindow(bool drag, QString text) : m_drag(drag), m_text(std::move(text)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(QRect(QPoint(), size()), QColor(40, 110, 60));
    }

    void mousePressEvent(QMouseEvent *) override
    {
        if (!m_drag) {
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
        const Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
        say(done == Qt::IgnoreAction ? "not dropped" : "dropped");
    }

private:
    bool m_drag;
    QString m_text;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 3
        || (arguments.at(1) != QLatin1String("copy") && arguments.at(1) != QLatin1String("drag"))) {
        std::fputs("usage: tavu-text-source copy|drag TEXT\n", stderr);
        return 2;
    }
    SourceWindow window(arguments.at(1) == QLatin1String("drag"), arguments.at(2));
    window.setTitle(QStringLiteral("tavu-text-source"));
    window.resize(200, 120);
    window.show();
    return QGuiApplication::exec();
}
