#pragma once

#include <QByteArray>
#include <QList>

// Hand-built FLV files for tests, so that the place of every header, tag and size field is
// known. A tag here is its 11-byte header and its data; the 4-byte size that follows it in a
// file is written separately, so that a test can get it wrong on purpose.

// The 9-byte file header: "FLV", version 1, audio and video, the offset of the first tag.
QByteArray flvHeader(quint32 firstTag = 9);
// A 4-byte size field (big-endian).
QByteArray flvSize(quint32 size);
// One tag: type, 24-bit data size, timestamp, stream id, then the data.
QByteArray flvTag(unsigned char type, const QByteArray &data, quint32 timestamp = 0, quint32 streamId = 0);

// A sound file: the header, the first size (0), then `tags` tags, video and audio in turn,
// each followed by its size; each tag's first data byte is a valid codec byte. Data sizes vary around dataSize and, with the data, depend on
// seed, so two seeds give two different files.
QByteArray flvFile(int tags, int dataSize, quint32 seed);

// Where each tag of a sound file built here begins.
QList<qint64> flvTagStarts(const QByteArray &flv);
