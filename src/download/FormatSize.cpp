#include "download/FormatSize.h"

#include <charconv>
#include <cmath>
#include <string>

namespace {

// Fixed notation in the "C" locale; to_chars ignores the C library's locale, which
// QCoreApplication takes from the user. Exact ties come out rounded to even.
std::string fixed(double value, int decimals)
{
    char buffer[512]; // the largest double has 309 digits before the point
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                         decimals);
    if (ec != std::errc())
        return QByteArray::number(value, 'f', decimals).toStdString();
    return std::string(buffer, end);
}

// value * 10^d = n + 1/2 exactly. As 10^d = 2^d * 5^d with 5^d odd, that holds exactly when
// value * 2^(d+1) is an odd integer.
bool isTie(double value, int decimals)
{
    const double scaled = std::ldexp(value, decimals + 1);
    return std::isfinite(scaled) && std::floor(scaled) == scaled && std::fmod(scaled, 2.0) != 0.0;
}

// A tie written with one more decimal ends in an exact "5": drop it and carry one upwards.
std::string roundTieAway(double value, int decimals)
{
    std::string digits = fixed(std::fabs(value), decimals + 1);
    digits.pop_back();
    if (decimals == 0)
        digits.pop_back(); // the point
    qsizetype i = qsizetype(digits.size()) - 1;
    for (; i >= 0; --i) {
        if (digits[i] == '.')
            continue;
        if (digits[i] != '9') {
            ++digits[i];
            break;
        }
        digits[i] = '0';
    }
    if (i < 0)
        digits.insert(digits.begin(), '1');
    return value < 0 ? '-' + digits : digits;
}

} // namespace

QString formatFixedHalfAway(double value, int decimals, const QLocale &locale)
{
    const std::string text = isTie(value, decimals) ? roundTieAway(value, decimals) : fixed(value, decimals);
    QString result = QString::fromStdString(text);
    const QString point = locale.decimalPoint();
    if (point != QLatin1String("."))
        result.replace(QLatin1Char('.'), point);
    return result;
}

QString FormatSize(qint64 bytes, const QLocale &locale)
{
    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = kKiB * 1024;
    constexpr qint64 kGiB = kMiB * 1024;
    if (bytes <= kKiB)
        return QString::number(bytes) + QStringLiteral(" 字节");
    if (bytes <= kMiB)
        return formatFixedHalfAway(double(bytes) / kKiB, 1, locale) + QStringLiteral(" 千字节");
    if (bytes <= kGiB)
        return formatFixedHalfAway(double(bytes) / kMiB, 2, locale) + QStringLiteral(" 兆字节");
    return formatFixedHalfAway(double(bytes) / kGiB, 2, locale) + QStringLiteral(" 千兆字节");
}
