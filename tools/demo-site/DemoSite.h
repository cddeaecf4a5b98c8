#pragma once

#include "DemoMedia.h"
#include "ScriptedServer.h"

#include <QString>

#include <atomic>
#include <functional>

// How a video reply ends when it is cut short.
enum class CutStyle {
    Close,     // orderly close (FIN): the client sees a short body
    Reset,     // connection reset (RST): the client sees a broken transfer
    Alternate, // close and reset in turn, so both kinds of interruption show
};

struct DemoSiteOptions {
    DemoFile video;
    DemoFile thumbnail;
    qint64 cutEvery = 0;       // > 0: each video reply stops after this many body bytes
    CutStyle cutStyle = CutStyle::Alternate;
    qint64 bytesPerSecond = 0; // > 0: video replies are paced to this rate
};

// The video site in miniature, answering as a forward proxy for its hosts: the play-page
// host, one numbered video server and the advertisement host. Requests sent straight to the
// site (not as a proxy) are matched by path alone, so a browser can open the pages directly.
class DemoSite final {
public:
    explicit DemoSite(DemoSiteOptions options);

    // Called on the server's connection threads.
    ScriptedReply answer(const RecordedRequest &request);

    // Wakes paced replies so that the server can shut down without waiting for them.
    void stopPacing() { m_stopping = true; }

    QString playPageUrl() const;
    QString notAPlayPageUrl() const;
    QString videoUrl() const;
    QString thumbnailUrl() const;
    QString adPageUrl() const;
    QString title() const;
    const DemoSiteOptions &options() const { return m_options; }

    // One line per request; called on the server's threads, so it must be thread-safe.
    std::function<void(const QString &line)> onLog;

private:
    enum class Resource { None, PlayPage, NotAPlayPage, Video, Thumbnail, AdPage };

    Resource route(const RecordedRequest &request) const;
    ScriptedReply videoReply(const RecordedRequest &request);
    void pacedSleepUntil(qint64 msSinceStart, qint64 startMs) const;

    DemoSiteOptions m_options;
    QByteArray m_playPage;
    QByteArray m_notAPlayPage;
    QByteArray m_adPage;
    QString m_videoHost;
    QString m_adHost;
    QString m_adPath;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_cuts{0};
};
