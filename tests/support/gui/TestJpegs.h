#pragma once

#include <QByteArray>
#include <QColor>
#include <QSize>

// Small JPEGs made in memory, so that thumbnail tests need no image files.

// One colour all over; the encoder's default quality.
QByteArray solidJpeg(QSize size, const QColor &colour);

// Quadrants red, green, blue and yellow (grey levels when grey), so that a picture shown
// turned, mirrored or cropped is told from the right one by its corners.
QByteArray quadrantJpeg(QSize size, int quality, bool grey = false);

// Whether a shown pixel is the expected colour, within what JPEG and scaling change.
bool nearColour(QRgb actual, const QColor &expected);
