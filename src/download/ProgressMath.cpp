/*
 * Turns raw byte counts into speeds, display text and 32-bit bar positions. The bar's maximum and
 * position need the same shift, taken from the total, or they lose their common scale.
 */
#include "download/ProgressMath.h"

#include "download/FormatSize.h"

#include <cmath>
#include <limits>

namespace ProgressMath {

qint64 speed(qint64 bytes, double seconds)
{
    if (bytes <= 0 || !(seconds > 0))
        return bytes;
    // nearbyint rounds halves to even in the default rounding mode.
    const double perSecond = std::nearbyint(double(bytes) / seconds);
    // 2^63 is one past the largest qint64, and casting a double that big is undefined, so the test
    // comes first.
    if (perSecond >= 0x1p63) // a window of a few microseconds could overflow qint64
        return std::numeric_limits<qint64>::max();
    return qint64(perSecond);
}

QString speedText(qint64 bytesPerSecond, const QLocale &locale)
{
    return FormatSize(bytesPerSecond, locale) + QStringLiteral("/秒");
}

QString completedText(qint64 done, qint64 total, const QLocale &locale)
{
    if (total <= 0)
        return FormatSize(done, locale);
    const double percent = double(done) / double(total) * 100.0;
    return FormatSize(done, locale) + QLatin1Char('(') + formatFixedHalfAway(percent, 1, locale)
           + QStringLiteral("%)");
}

int barShift(qint64 total)
{
    int shift = 0;
    // A total of 3221225472 (3 GiB) exceeds 2147483647, so one shift brings it to 1610612736.
    while ((total >> shift) > std::numeric_limits<int>::max())
        ++shift;
    return shift;
}

int barValue(qint64 bytes, int shift)
{
    if (bytes <= 0)
        return 0;
    const qint64 value = bytes >> shift;
    // A byte count beyond the total can still pass the int limit after shifting.
    return value > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(value);
}

} // namespace ProgressMath
