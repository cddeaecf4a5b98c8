#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Starts the disk writes of a download's new bytes while the download goes on, so that the
// sync that vouches for the whole file at its end finds little left to write (a large file
// would otherwise wait for all of it there, seconds on a slow disk), and a fast download
// does not pile up dirty pages. The requests run on a thread of their own: starting writes
// can wait for a busy disk, and the caller is the window's thread.
class Writeback final {
public:
    // Starts writing [from, from + length) of the file; false when the file cannot do that
    // (then nothing more is asked of it).
    using StartWrite = std::function<bool(int fd, qint64 from, qint64 length)>;

    explicit Writeback(int fd, qint64 step = qint64(8) << 20, StartWrite startWrite = startWriting);
    // Waits for a request in hand (never for the disk to finish it); later ones are dropped.
    ~Writeback();
    Writeback(const Writeback &) = delete;
    Writeback &operator=(const Writeback &) = delete;

    // The file now ends at end. Once a step has been written since the last request, the
    // bytes up to end are handed to the thread. Never waits; a file cut back is followed.
    void written(qint64 end);

    // sync_file_range(SYNC_FILE_RANGE_WRITE): the kernel starts writing, nothing is waited for.
    static bool startWriting(int fd, qint64 from, qint64 length);

private:
    void run();

    const int m_fd;
    const qint64 m_step;
    const StartWrite m_startWrite;

    qint64 m_handedTo = 0; // the caller's side: the end last handed to the thread

    std::mutex m_mutex;
    std::condition_variable m_wake;
    qint64 m_target = 0;  // bytes up to here are to be written
    qint64 m_started = 0; // writes have been started (or are being started) up to here
    bool m_quit = false;
    bool m_failed = false;
    std::thread m_thread; // started with the first request
};
