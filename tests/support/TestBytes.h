#pragma once

#include <QByteArray>

// Deterministic content for tests: the same call gives the same bytes on every run, so a
// byte out of place is a fault, not chance.

// Byte i is first + (i * step + i / drift) % count. The drift keeps the short period of the
// step from lining up with block sizes; with ('a', 26) the bytes stay readable in a failure.
QByteArray strideBytes(qint64 size, int step, int drift, char first = 0, int count = 256);

// Lower-case letters, strideBytes(size, 7, 251, 'a', 26): for bodies checked on the wire.
QByteArray letterBytes(qint64 size);

// The top byte of each step of a 32-bit xorshift started at seed (seed must not be 0).
QByteArray xorshiftBytes(qint64 size, quint32 seed);

// Bytes from Qt's generator seeded with seed.
QByteArray randomBytes(qsizetype size, quint32 seed);
