#pragma once

#include <QFile>
#include <QString>

#include <functional>
#include <memory>

class Writeback;

// Why the chosen path could not be opened as the download's file.
enum class OutputOpen {
    Opened,
    Failed,  // cannot be created or opened (no permission, no such folder, ...)
    Locked,  // another download is writing it
    Fifo,    // not a regular file: a named pipe ...
    Socket,  // ... a socket ...
    Device,  // ... a device ...
    Folder,  // ... a folder ...
    Special, // ... or some other kind
};

// The file a video is saved into. It is emptied only once this program holds an exclusive
// advisory lock on it, so a file that another download is still writing is left intact.
class OutputFile final {
public:
    explicit OutputFile(const QString &path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Opened (or created) for reading and writing and locked, its content as it was. Only a
    // regular file (a symbolic link to one included) or a name not yet taken is opened: a pipe
    // would block every write, a device would be overwritten. When it fails nothing on disk
    // has changed, except that a missing file may have been created empty.
    OutputOpen open();
    // The second half: empties the open file. False (and closed) when it cannot be emptied.
    bool empty();
    // From now on every write lands at the file's end, wherever the position stands.
    bool appendOnly();
    // The file now ends at end: the disk starts writing what came since the last step, in
    // the background, so that sync() has little left to wait for.
    void written(qint64 end);
    // What was written is on the disk, before anything vouches for it. Runs the window's
    // events while it waits.
    bool sync();
    // The path still names the file written through this object (not removed, moved or
    // replaced) and it holds size bytes.
    bool isWholeAtPath(qint64 size) const;
    // The path still names the file written through this object, whatever it holds.
    bool isAtPath() const;
    // Releases the lock and closes the file; the file stays on disk as it is.
    void close();

    QFile &file() { return m_file; }

private:
    // The size of the file at the path if it is the one written through this object; -1 if not.
    qint64 namedSize() const;

    QString m_path;
    QFile m_file;
    bool m_locked = false;
    std::unique_ptr<Writeback> m_writeback; // while the file is open
};

// Runs look on the regular file at path (a symbolic link to one included), opened read-only,
// with its size, and returns its answer; false, without running it, for anything else and for
// a file that another download holds locked. A pipe or a device is never opened.
bool peekRegularFile(const QString &path, const std::function<bool(int fd, qint64 size)> &look);
