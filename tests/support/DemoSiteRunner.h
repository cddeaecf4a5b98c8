#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// One request as the demo site reported it.
struct SiteRequest {
    QString method;
    QString url;
    QString range; // the Range header, empty if none
    int status = 0;
    bool cut = false; // the reply was cut short on purpose
};

// The demo site run as its own process on a free port, its report lines parsed.
class DemoSiteRunner final {
public:
    DemoSiteRunner() = default;
    ~DemoSiteRunner();
    DemoSiteRunner(const DemoSiteRunner &) = delete;
    DemoSiteRunner &operator=(const DemoSiteRunner &) = delete;

    // Starts the site with "--port 0" plus extraArgs and waits until it has told its addresses.
    bool start(const QString &binary, const QStringList &extraArgs, QString *error);
    void stop();

    quint16 port() const { return m_port; }
    QString playPageUrl() const { return m_playPageUrl; }
    QString notAPlayPageUrl() const { return m_notAPlayPageUrl; }
    QString videoUrl() const { return m_videoUrl; }
    QString thumbnailUrl() const { return m_thumbnailUrl; }
    QString adPageUrl() const { return m_adPageUrl; }
    // The page that has moved to https, its video over https and its thumbnail; empty when
    // the site has no certificate. The site's authority is in trustFile().
    QString securePlayPageUrl() const { return m_securePlayPageUrl; }
    QString secureVideoUrl() const { return m_secureVideoUrl; }
    QString secureThumbnailUrl() const { return m_secureThumbnailUrl; }
    QString trustFile() const { return m_trustFile; }
    QString title() const { return m_title; }
    QString videoPath() const { return m_videoPath; }
    qint64 videoSize() const { return m_videoSize; }

    // Every request reported so far, oldest first.
    QList<SiteRequest> requests();
    QList<SiteRequest> requestsFor(const QString &url);
    // Everything the site printed, for failure messages.
    QString output();

private:
    void readOutput();
    void parseLine(const QString &line);

    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
    QList<SiteRequest> m_requests;
    quint16 m_port = 0;
    QString m_playPageUrl;
    QString m_notAPlayPageUrl;
    QString m_videoUrl;
    QString m_thumbnailUrl;
    QString m_adPageUrl;
    QString m_securePlayPageUrl;
    QString m_secureVideoUrl;
    QString m_secureThumbnailUrl;
    QString m_trustFile;
    QString m_title;
    QString m_videoPath;
    qint64 m_videoSize = 0;
    bool m_ready = false;
};
