/*
 * Builds FLV bytes from one big-endian size writer, whose result also serves the 24-bit fields
 * once its first byte is dropped, and walks finished bytes again to find the tags.
 */
#include "FlvBytes.h"

#include "TestBytes.h"

QByteArray flvHeader(quint32 firstTag)
{
    return QByteArray("FLV\x01\x05", 5) + flvSize(firstTag);
}

QByteArray flvSize(quint32 size)
{
    QByteArray bytes(4, Qt::Uninitialized);
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(size >> (24 - 8 * i));
    return bytes;
}

QByteArray flvTag(unsigned char type, const QByteArray &data, quint32 timestamp, quint32 streamId)
{
    QByteArray tag;
    tag += char(type);
    // Dropping the top byte leaves 24 bits, so 300 becomes 00 01 2c; data must stay below 16 MiB
    // to fit.
    tag += flvSize(quint32(data.size())).mid(1);
    tag += flvSize(timestamp).mid(1);
    // FLV keeps the top 8 bits of the timestamp after the lower 24.
    tag += char(timestamp >> 24);
    tag += flvSize(streamId).mid(1);
    return tag + data;
}

QByteArray flvFile(int tags, int dataSize, quint32 seed)
{
    QByteArray file = flvHeader() + flvSize(0);
    // Xorshift never leaves zero, so seed 0 gives the same file as seed 1.
    quint32 x = seed ? seed : 1;
    for (int i = 0; i < tags; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // For dataSize 100 the sizes run from 50 to 149; for 0 they are all 0.
        const int size = dataSize / 2 + int(x % quint32(qMax(dataSize, 1)));
        QByteArray data = xorshiftBytes(size, x);
        // The first data byte names the codec, as a player reads it: a Sorenson H.263 key or
        // inter frame, or MP3 at 44 kHz.
        const bool video = i % 2 == 0;
        if (!data.isEmpty())
            data[0] = char(video ? (i == 0 ? 0x12 : 0x22) : 0x2e);
        const QByteArray tag = flvTag(video ? 9 : 8, data, quint32(i * 40));
        file += tag + flvSize(quint32(tag.size()));
    }
    return file;
}

QList<qint64> flvTagStarts(const QByteArray &flv)
{
    QList<qint64> starts;
    // The first tag follows the 9-byte header and the 4-byte first size.
    qint64 at = 13;
    while (at + 11 <= flv.size()) {
        starts << at;
        const auto *p = reinterpret_cast<const unsigned char *>(flv.constData() + at);
        at += 11 + ((qint64(p[1]) << 16) | (p[2] << 8) | p[3]) + 4;
    }
    return starts;
}
