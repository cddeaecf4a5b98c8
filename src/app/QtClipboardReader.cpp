/*
 * Reads the clipboard from a zero timer, so that read() returns before the answer is called, and
 * picks the X11 reader on xcb and this one on other platforms.
 */
#include "app/QtClipboardReader.h"

#include "app/X11ClipboardReader.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

void QtClipboardReader::read(Answer answer)
{
    QTimer::singleShot(0, qGuiApp, [answer = std::move(answer)] {
        answer(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
    });
}

std::unique_ptr<ClipboardReader> ClipboardReader::forPlatform()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return std::make_unique<X11ClipboardReader>(qgetenv("DISPLAY"));
    return std::make_unique<QtClipboardReader>();
}
