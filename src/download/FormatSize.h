#pragma once

#include <QLocale>
#include <QString>

// A byte count as text with one of the units 字节, 千字节, 兆字节, 千兆字节.
QString FormatSize(qint64 bytes, const QLocale &locale = QLocale());

// value rounded to `decimals` places, halves away from zero, with the locale's separator.
QString formatFixedHalfAway(double value, int decimals, const QLocale &locale = QLocale());
