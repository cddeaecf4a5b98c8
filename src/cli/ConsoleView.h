#pragma once

#include "cli/ProgressLine.h"
#include "download/VideoDownload.h"

#include <QElapsedTimer>
#include <QString>

class Console;

// A running download on the terminal: what the window's labels show, as one line.
class ConsoleView final : public DownloadView {
public:
    ConsoleView(Console &console, QString shownPath);

    void starting(const DownloadStart &start) override;
    void reconnecting(const TransferState &state) override;
    void workBegin(const TransferState &state) override;
    void work(const TransferState &state, qint64 count) override;
    void problem(TransferProblem problem) override;

    // The download has ended: a drawn line is ended, so that its last figures stay.
    void finish();
    qint64 done() const { return m_done; }
    qint64 total() const { return m_total; }

private:
    Console &m_console;
    QString m_shownPath;
    ProgressLine m_line;
    SpeedWindow m_speed;
    QElapsedTimer m_clock;
    qint64 m_done = 0;
    qint64 m_total = 0;
    qint64 m_bytesPerSecond = 0;
};
