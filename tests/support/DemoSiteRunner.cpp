/*
 * Runs the demo site as a child process and learns its addresses, port and requests from the lines
 * it prints. start launches the binary and reads until the last line of its greeting has come;
 * readOutput cuts the output into lines and parseLine sorts each one into the matching member.
 * Nothing is parsed between calls, so requests and output read the pipe again before they answer.
 */
#include "DemoSiteRunner.h"

#include "EndProcess.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

DemoSiteRunner::~DemoSiteRunner()
{
    stop();
}

bool DemoSiteRunner::start(const QString &binary, const QStringList &extraArgs, QString *error)
{
    m_process.setProgram(binary);
    // Port 0 lets the system choose a free port, which comes back in the "listening on" line.
    m_process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + extraArgs);
    m_process.start();
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(binary, m_process.errorString());
        return false;
    }
    const QDeadlineTimer deadline(30000);
    // Waiting in slices of 200 ms lets the loop notice a child that has exited, instead of sitting
    // out the full 30 seconds.
    while (!m_ready && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(200);
        readOutput();
    }
    // The ready line alone is not enough: a port or video line that could not be parsed counts as
    // a failed start too.
    if (!m_ready || m_port == 0 || m_videoSize <= 0) {
        *error = QStringLiteral("the demo site did not come up:\n%1%2")
                     .arg(output(), QString::fromUtf8(m_process.readAllStandardError()));
        return false;
    }
    return true;
}

void DemoSiteRunner::stop()
{
    endProcess(m_process);
}

QList<SiteRequest> DemoSiteRunner::requests()
{
    readOutput();
    return m_requests;
}

QList<SiteRequest> DemoSiteRunner::requestsFor(const QString &url)
{
    QList<SiteRequest> found;
    for (const SiteRequest &r : requests()) {
        if (r.url == url)
            found.append(r);
    }
    return found;
}

QString DemoSiteRunner::output()
{
    readOutput();
    return m_lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void DemoSiteRunner::readOutput()
{
    // Pull what waits in the pipe even when no event loop has run since it was written.
    while (m_process.state() == QProcess::Running && m_process.waitForReadyRead(0)) {
    }
    // A chunk may end in the middle of a line. The tail stays in m_pending until its newline
    // arrives, so a request is not parsed before its status has come.
    m_pending += m_process.readAllStandardOutput();
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pending.left(end));
        m_pending.remove(0, end + 1);
        m_lines.append(line);
        parseLine(line);
    }
}

void DemoSiteRunner::parseLine(const QString &line)
{
    // "GET /v [range: bytes=5-] -> 206" gives GET, /v, bytes=5- and 206. Without a "; cut" ending
    // the fifth group is empty and the flag in SiteRequest is false.
    static const QRegularExpression request(
        QStringLiteral(R"(^([A-Z]+) (\S+)(?: \[range: ([^\]]*)\])? -> (\d+)(; cut .*)?$)"));
    static const QRegularExpression listening(QStringLiteral(R"(^listening on 127\.0\.0\.1:(\d+)$)"));
    static const QRegularExpression info(QStringLiteral(
        R"(^  (play page|not a play page|title|video|thumbnail|advertisement|https play page|https video|https thumbnail|trust file)\s+(.+)$)"));
    static const QRegularExpression video(QStringLiteral(R"(^(\S+) \((\d+) bytes, (.+)\)$)"));

    if (const auto m = request.match(line); m.hasMatch()) {
        m_requests.append(
            {m.captured(1), m.captured(2), m.captured(3), m.captured(4).toInt(), m.capturedLength(5) > 0});
    } else if (const auto m = listening.match(line); m.hasMatch()) {
        m_port = quint16(m.captured(1).toUInt());
    } else if (const auto m = info.match(line); m.hasMatch()) {
        const QString what = m.captured(1);
        const QString value = m.captured(2);
        if (what == QLatin1String("play page")) {
            m_playPageUrl = value;
        } else if (what == QLatin1String("not a play page")) {
            m_notAPlayPageUrl = value;
        } else if (what == QLatin1String("title")) {
            m_title = value;
        } else if (what == QLatin1String("advertisement")) {
            m_adPageUrl = value;
        } else if (what == QLatin1String("https play page")) {
            m_securePlayPageUrl = value;
        } else if (what == QLatin1String("https video")) {
            // Only the part before the first space is kept, as more text may follow the address.
            m_secureVideoUrl = value.section(QLatin1Char(' '), 0, 0);
        } else if (what == QLatin1String("https thumbnail")) {
            m_secureThumbnailUrl = value;
        } else if (what == QLatin1String("trust file")) {
            m_trustFile = value.section(QLatin1Char(' '), 0, 0);
        } else if (const auto v = video.match(value); v.hasMatch()) {
            // Just "video" and "thumbnail" get this far. A value "X (900 bytes, Y)" gives the
            // address X, the size 900 and the path Y; the thumbnail keeps only its address.
            if (what == QLatin1String("video")) {
                m_videoUrl = v.captured(1);
                m_videoSize = v.captured(2).toLongLong();
                m_videoPath = v.captured(3);
            } else {
                m_thumbnailUrl = v.captured(1);
            }
        }
    } else if (line.endsWith(QLatin1String("Ctrl+C stops the site."))) {
        m_ready = true;
    }
}
