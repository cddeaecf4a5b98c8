#pragma once

#include <QElapsedTimer>
#include <QString>

class Console;

// The window's size, "已完成:" and "速度:" labels as one line of text.
QString progressLineText(qint64 done, qint64 total, qint64 bytesPerSecond);

// The bytes per second the window's speed label shows: bytes of the current answer since the
// start of a window of time that begins with the answer and starts over every 10 seconds.
class SpeedWindow final {
public:
    void begin(qint64 nowMs);
    qint64 update(qint64 answerBytes, qint64 nowMs);

private:
    qint64 m_startMs = 0;
    qint64 m_startBytes = 0;
};

// On a terminal: one line on standard error, redrawn in place a few times a second and ended
// with a line break by finish(). Anywhere else it draws nothing: a log gets only the lines
// the caller writes at the start and the end.
class ProgressLine final {
public:
    explicit ProgressLine(Console &console);

    // The figures are new; drawn when the last drawing is old enough, or force.
    void show(qint64 done, qint64 total, qint64 bytesPerSecond, bool force = false);
    // A message in place of the figures until they change again (reconnecting, a full disk).
    void say(const QString &text);
    // Ends a drawn line, so that what follows starts on a line of its own.
    void finish();

private:
    void draw(const QString &text);

    Console &m_console;
    QElapsedTimer m_sinceDrawn;
    bool m_drawn = false;
};
