/*
 * Fills buffers of a requested size by plain arithmetic or from a seeded generator, so the
 * arguments alone decide the bytes.
 */
#include "TestBytes.h"

#include <QRandomGenerator>

QByteArray strideBytes(qint64 size, int step, int drift, char first, int count)
{
    QByteArray data(size, Qt::Uninitialized);
    // With letterBytes' arguments, index 250 gives 1750 % 26 = 8, 'i', and index 251 gives (1757 +
    // 1) % 26 = 16, 'q'.
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(first + (i * step + i / drift) % count);
    return data;
}

QByteArray letterBytes(qint64 size)
{
    return strideBytes(size, 7, 251, 'a', 26);
}

QByteArray xorshiftBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    return bytes;
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char(gen.bounded(256));
    return data;
}
