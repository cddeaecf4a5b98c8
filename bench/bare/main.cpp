// The reference for the start-up benchmark: a bare Qt Widgets window of the main window's size
// and title with one label, and nothing else. Runs until it is closed or killed.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tavu视频下载器"));
    window.resize(473, 271);
    QLabel label(QStringLiteral("Tavu视频下载器"), &window);
    label.move(8, 8);
    window.show();
    return app.exec();
}
