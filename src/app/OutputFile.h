#pragma once

#include <QFile>
#include <QString>

#include <memory>

class Writeback;

// The file a video is saved into. It is emptied only once this program holds an exclusive
// advisory lock on it, so a file that another download is still writing is left intact.
class OutputFile final {
public:
    explicit OutputFile(const QString &path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates or empties the file, opened for reading and writing and locked. False when
    // the file cannot be created, opened or locked; then nothing on disk has changed, except
    // that a missing file may have been created empty.
    bool create();
    // The first half of create(): opened (or created) and locked, its content as it was.
    bool open();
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
    // Releases the lock and closes the file; the file stays on disk as it is.
    void close();

    QFile &file() { return m_file; }

private:
    QFile m_file;
    bool m_locked = false;
    std::unique_ptr<Writeback> m_writeback; // while the file is open
};
