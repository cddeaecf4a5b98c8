#pragma once

#include <QLocale>
#include <QString>

// Arithmetic behind the size, speed and progress display. The window's handlers
// (HTTPWorkBegin, HTTPWork) only apply these results to their controls.
namespace ProgressMath {

// Bytes per second over a speed window: bytes / seconds rounded half to even when both are
// above 0, otherwise the byte difference itself.
qint64 speed(qint64 bytes, double seconds);

// "%s/秒" with FormatSize of the speed.
QString speedText(qint64 bytesPerSecond, const QLocale &locale = QLocale());

// "%s(%.1f%%)": FormatSize(done) and done / total * 100 to one decimal (halves away from
// zero). With an unknown total (0 or less) the bytes alone, never a division by zero.
QString completedText(qint64 done, qint64 total, const QLocale &locale = QLocale());

// The progress bar counts in 32 bits; totals of 2 GiB and more are shifted down so that
// maximum and position keep their ratio.
int barShift(qint64 total);
int barValue(qint64 bytes, int shift);

} // namespace ProgressMath
