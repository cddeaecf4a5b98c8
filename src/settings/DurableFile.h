#pragma once

#include <QByteArray>

#include <sys/types.h>

// The POSIX steps the settings file and the password key file share. Every call carries on
// after a signal interrupts it.
namespace DurableFile {

// Writes all size bytes; false if any write fails.
bool writeAll(int fd, const void *data, size_t size);

// Reads until size bytes are in or the file ends; the count read, or -1 on a read error.
qint64 readFully(int fd, void *buffer, size_t size);

// Creates a file that did not exist, named prefix + a random word + ".tmp", opened for writing
// with the given mode (before the umask). Returns its descriptor and sets *path, or -1.
int createTemporary(const QByteArray &prefix, mode_t mode, QByteArray *path);

// Makes the folder's entries (a rename or link just made in it) survive a crash.
void syncFolder(const QByteArray &folder);

} // namespace DurableFile
