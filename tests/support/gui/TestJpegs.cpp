/*
 * Draws test pictures in memory and compresses them to JPEG through one shared helper;
 * nearColour() compares a pixel with the colour drawn.
 */
#include "TestJpegs.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace {

QByteArray encoded(const QImage &image, int quality)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return buffer.data();
}

} // namespace

QByteArray solidJpeg(QSize size, const QColor &colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return encoded(image, -1);
}

QByteArray quadrantJpeg(QSize size, int quality, bool grey)
{
    QImage image(size, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    QPainter painter(&image);
    // The right and bottom quadrants take the remainder of an odd size, so no pixel stays
    // unpainted: at 121 x 91, w is 60 and h is 45, and the last quadrant is 61 x 46.
    const int w = size.width() / 2;
    const int h = size.height() / 2;
    painter.fillRect(0, 0, w, h, Qt::red);
    painter.fillRect(w, 0, size.width() - w, h, Qt::green);
    painter.fillRect(0, h, w, size.height() - h, Qt::blue);
    painter.fillRect(w, h, size.width() - w, size.height() - h, Qt::yellow);
    painter.end();
    return encoded(image, quality);
}

bool nearColour(QRgb actual, const QColor &expected)
{
    // Each channel may be off by up to 59; pure red and yellow differ by 255 in green, so they
    // stay apart.
    return qAbs(qRed(actual) - expected.red()) < 60 && qAbs(qGreen(actual) - expected.green()) < 60
           && qAbs(qBlue(actual) - expected.blue()) < 60;
}
