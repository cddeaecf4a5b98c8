#pragma once

#include "DemoMedia.h"
#include "ScriptedServer.h"

#include <QString>
#include <QStringList>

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
    qint64 cutEvery = 0; // > 0: each video reply stops after this many body bytes
    CutStyle cutStyle = CutStyle::Alternate;
    qint64 bytesPerSecond = 0; // > 0: video replies are paced to this rate
    bool tls = false;          // the server ends CONNECT tunnels to the site's hosts with TLS
};

// The video site in miniature, answering as a forward proxy for its hosts: the play-page
// host, one numbered video server and the advertisement host. Requests sent straight to the
// site (not as a proxy) are matched by path alone, so a browser can open the pages directly.
//
// With TLS the site also has a page that has moved to https: asked for in clear it sends the
// browser on to https, and its video does the same, so that page, redirects and video all
// travel over TLS (through CONNECT tunnels). Its thumbnail stays in clear, since the
// thumbnail client follows no redirect.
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
    QString securePlayPageUrl() const;  // https
    QString secureVideoUrl() const;     // https; the page's address for it is http
    QString secureThumbnailUrl() const; // http
    QString title() const;

    // The names the site's certificate must carry.
    static QStringList hostNames();
    const DemoSiteOptions &options() const { return m_options; }

    // One line per request; called on the server's threads, so it must be thread-safe.
    std::function<void(const QString &line)> onLog;

private:
    enum class Resource {
        None,
        PlayPage,
        NotAPlayPage,
        Video,
        Thumbnail,
        AdPage,
        SecurePlayPage,
        SecureVideo,
        SecureThumbnail,
        Tunnel,
    };

    Resource route(const RecordedRequest &request) const;
    ScriptedReply videoReply(const RecordedRequest &request);
    void pacedSleepUntil(qint64 msSinceStart, qint64 startMs) const;

    DemoSiteOptions m_options;
    QByteArray m_playPage;
    QByteArray m_securePlayPage;
    QByteArray m_notAPlayPage;
    QByteArray m_adPage;
    QString m_videoHost;
    QString m_adHost;
    QString m_adPath;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_cuts{0};
};
