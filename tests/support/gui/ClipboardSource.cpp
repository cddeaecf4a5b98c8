// tavu-clipboard-source TEXT: a window that copies TEXT to the clipboard when it is clicked, as
// a user copies an address in another program, and then holds it. On Wayland that is the only
// way in: the compositor takes a selection only with the serial of the client's own input event,
// and the data comes from that client for as long as it runs. Prints "copied" once it has set
// the clipboard. Used by the tests only; not installed.
#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>
#include <utility>

namespace {

class CopyWindow final : public QRasterWindow {
public:
    explicit CopyWindow(QString text) : m_text(std::move(text)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(QRect(QPoint(), size()), QColor(40, 110, 60));
    }

    void mousePressEvent(QMouseEvent *) override
    {
        QGuiApplication::clipboard()->setText(m_text, QClipboard::Clipboard);
        std::fputs("copied\n", stdout);
        std::fflush(stdout);
    }

private:
    QString m_text;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 2) {
        std::fputs("usage: tavu-clipboard-source TEXT\n", stderr);
        return 2;
    }
    CopyWindow window(arguments.at(1));
    window.setTitle(QStringLiteral("tavu-clipboard-source"));
    window.resize(320, 240);
    window.show();
    return QGuiApplication::exec();
}
