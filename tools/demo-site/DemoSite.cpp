/*
 * Plays the web servers of a made-up video site: given a recorded request, it decides which
 * resource is meant and builds the scripted reply. The constructor fills the page templates once.
 * After that, answer() asks route() for the resource, picks the reply and logs a line, while
 * videoReply() adds connection cuts and a speed limit to the video. The secure page and its video
 * insist on TLS and redirect plain requests.
 */
#include "DemoSite.h"

#include "tavu_config.h"

#include <QFile>
#include <QUrl>

#include <chrono>
#include <thread>

namespace {

// The demo video's place on the site: a numbered server, three numeric folders and a stem.
const QString kPageHost = QStringLiteral("www.tavu.example");
const QString kPlayPath = QStringLiteral("/v/demo.html");
const QString kNotAPlayPath = QStringLiteral("/v/notaplay.html");
const QString kSecurePlayPath = QStringLiteral("/v/demo-tls.html");
constexpr int kServerNumber = 7;
const QString kStorage = QStringLiteral("2009/07/15");
const QString kStem = QStringLiteral("d3m0a7c1");
const QString kSecureStem = QStringLiteral("d3m0a7c1tls"); // the same video, on the https page
const QString kTitle = QStringLiteral("演示视频 彩条与正弦音");

const QByteArray kHtml = "text/html; charset=utf-8";

// A missing resource ends the process through qFatal(), so callers need not check the result.
QByteArray loadTemplate(const QString &name)
{
    QFile f(QStringLiteral(":/demo-site/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("demo site: resource %s missing", qPrintable(name));
    QByteArray text = f.readAll();
    text.replace('\r', QByteArray()); // the title block must end its lines with LF alone
    return text;
}

// The host as it stands in addresses, a port included if the template has one.
QString videoServerAuthority()
{
    // With server number 7, a template that starts with video%d gives video7.
    return QString::fromUtf8(TAVU_VIDEO_SERVER_HOST)
        .replace(QStringLiteral("%d"), QString::number(kServerNumber));
}

// The steady clock does not jump when the system time is set, so pacing is not upset.
qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

DemoSite::DemoSite(DemoSiteOptions options) : m_options(std::move(options))
{
    // QUrl::host() drops a port and lower-cases the name, which is the form route() compares with.
    m_videoHost = QUrl(QStringLiteral("http://") + videoServerAuthority()).host();
    const QUrl ad(QString::fromUtf8(TAVU_AD_PAGE_URL));
    m_adHost = ad.host();
    m_adPath = ad.path();

    // The selector names the GIF thumbnail; the program derives the video and JPEG addresses.
    auto fill = [&](QByteArray text, const QString &stem, const QString &thumbJpg) {
        const QString thumbGif =
            QStringLiteral("http://%1/up/thumb/%2/TavuUT_%3.gif").arg(videoServerAuthority(), kStorage, stem);
        text.replace("{{TITLE}}", kTitle.toUtf8());
        text.replace("{{THUMB_GIF}}", thumbGif.toUtf8());
        text.replace("{{THUMB_JPG}}", thumbJpg.toUtf8());
        text.replace("{{PLAY_PAGE}}", playPageUrl().toUtf8());
        return text;
    };
    // The pages are filled once and then served from memory. Both play pages come from the same
    // template and differ in stem and thumbnail.
    m_playPage = fill(loadTemplate(QStringLiteral("play.html")), kStem, thumbnailUrl());
    m_securePlayPage = fill(loadTemplate(QStringLiteral("play.html")), kSecureStem, secureThumbnailUrl());
    m_notAPlayPage = fill(loadTemplate(QStringLiteral("notaplay.html")), kStem, thumbnailUrl());
    m_adPage = loadTemplate(QStringLiteral("ad.html"));
}

QString DemoSite::playPageUrl() const
{
    return QStringLiteral("http://") + kPageHost + kPlayPath;
}
QString DemoSite::notAPlayPageUrl() const
{
    return QStringLiteral("http://") + kPageHost + kNotAPlayPath;
}
QString DemoSite::title() const
{
    return kTitle;
}
QString DemoSite::adPageUrl() const
{
    return QString::fromUtf8(TAVU_AD_PAGE_URL);
}

QString DemoSite::videoUrl() const
{
    return QStringLiteral("http://%1/up/flv/%2/%3.flv").arg(videoServerAuthority(), kStorage, kStem);
}

QString DemoSite::thumbnailUrl() const
{
    return QStringLiteral("http://%1/up/thumb/%2/%3.jpg").arg(videoServerAuthority(), kStorage, kStem);
}

QString DemoSite::securePlayPageUrl() const
{
    return QStringLiteral("https://") + kPageHost + kSecurePlayPath;
}

QString DemoSite::secureVideoUrl() const
{
    return QStringLiteral("https://%1/up/flv/%2/%3.flv").arg(videoServerAuthority(), kStorage, kSecureStem);
}

// Unlike the page and the video it belongs to, this address is plain http, and answer() serves it
// without a redirect.
QString DemoSite::secureThumbnailUrl() const
{
    return QStringLiteral("http://%1/up/thumb/%2/%3.jpg").arg(videoServerAuthority(), kStorage, kSecureStem);
}

QStringList DemoSite::hostNames()
{
    const QString videoHost = QUrl(QStringLiteral("http://") + videoServerAuthority()).host();
    const QString adHost = QUrl(QString::fromUtf8(TAVU_AD_PAGE_URL)).host();
    QStringList names = {kPageHost, videoHost, adHost, QStringLiteral("localhost"),
                         QStringLiteral("127.0.0.1")};
    // A URL without a host yields an empty name, and the video and advertisement hosts may
    // coincide.
    names.removeAll(QString());
    names.removeDuplicates();
    return names;
}

DemoSite::Resource DemoSite::route(const RecordedRequest &request) const
{
    const QString host = QString::fromUtf8(request.host()).toLower();
    // The query is cut off, so /v/demo.html?x=1 still matches /v/demo.html.
    const QString path = QString::fromUtf8(request.path()).section(QLatin1Char('?'), 0, 0);
    // A client that addresses the local machine directly gives none of the site's host names, so
    // the path alone decides.
    const bool direct = host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
    auto is = [&](const QString &wantHost, const QString &wantPath) {
        return (direct || host == wantHost) && path == wantPath;
    };

    // CONNECT names a host and no path, so the host alone is checked. The loopback names are in
    // hostNames() but get no tunnel.
    if (request.method == "CONNECT") {
        const bool ours = hostNames().contains(host) && host != QLatin1String("127.0.0.1")
                          && host != QLatin1String("localhost");
        return ours ? Resource::Tunnel : Resource::None;
    }
    const QString videoPath = QUrl(videoUrl()).path();
    const QString thumbPath = QUrl(thumbnailUrl()).path();
    if (is(kPageHost, kSecurePlayPath))
        return Resource::SecurePlayPage;
    if (is(m_videoHost, QUrl(secureVideoUrl()).path()))
        return Resource::SecureVideo;
    if (is(m_videoHost, QUrl(secureThumbnailUrl()).path()))
        return Resource::SecureThumbnail;
    if (is(kPageHost, kPlayPath))
        return Resource::PlayPage;
    if (is(kPageHost, kNotAPlayPath))
        return Resource::NotAPlayPage;
    if (is(m_videoHost, videoPath))
        return Resource::Video;
    if (is(m_videoHost, thumbPath))
        return Resource::Thumbnail;
    if (is(m_adHost, m_adPath))
        return Resource::AdPage;
    return Resource::None;
}

ScriptedReply DemoSite::answer(const RecordedRequest &request)
{
    ScriptedReply reply;
    QString note;
    const Resource resource = route(request);
    // In clear, the page that moved and its video send the client on to https.
    auto toHttps = [&](int status) {
        // The target keeps the request's host and path and changes the scheme to https.
        return ScriptedReply::redirect(status, "https://" + request.host() + request.path());
    };
    if (request.method == "CONNECT") {
        if (resource == Resource::Tunnel && m_options.tls)
            reply = ScriptedReply::tunnel();
        else
            reply = ScriptedReply::status(m_options.tls ? 403 : 501,
                                          "Tunnels only to the site's hosts, and only with a certificate.\n",
                                          {{"Content-Type", "text/plain"}});
    } else if (request.method != "GET" && request.method != "HEAD") {
        reply = ScriptedReply::status(405, "Only GET and HEAD, and CONNECT to the site's hosts.\n",
                                      {{"Allow", "GET, HEAD, CONNECT"}, {"Content-Type", "text/plain"}});
    } else {
        switch (resource) {
        case Resource::PlayPage:
            reply = ScriptedReply::ok(m_playPage, {{"Content-Type", kHtml}});
            break;
        case Resource::SecurePlayPage:
            if (request.tls)
                reply = ScriptedReply::ok(m_securePlayPage, {{"Content-Type", kHtml}});
            else
                reply = toHttps(301);
            break;
        case Resource::NotAPlayPage:
            reply = ScriptedReply::ok(m_notAPlayPage, {{"Content-Type", kHtml}});
            break;
        case Resource::AdPage:
            reply = ScriptedReply::ok(m_adPage, {{"Content-Type", kHtml}});
            break;
        case Resource::Thumbnail:
        case Resource::SecureThumbnail:
            reply = ScriptedReply::fileRange(m_options.thumbnail.content, request,
                                             {{"Content-Type", "image/jpeg"}});
            break;
        case Resource::SecureVideo:
            if (!request.tls) {
                reply = toHttps(302);
                break;
            }
            // Over TLS the secure address serves the same bytes, with the same cuts and pacing, as
            // the plain one.
            [[fallthrough]];
        case Resource::Video:
            reply = videoReply(request);
            if (reply.cutAfterBodyBytes >= 0) {
                note = QStringLiteral("; cut after %1 bytes with a %2")
                           .arg(reply.cutAfterBodyBytes)
                           .arg(reply.reset ? QStringLiteral("reset") : QStringLiteral("close"));
            }
            break;
        // route() gives Tunnel for CONNECT alone, which was handled above; the case completes the
        // switch.
        case Resource::Tunnel:
        case Resource::None:
            reply = ScriptedReply::status(404, "Not found on the demo site.\n",
                                          {{"Content-Type", "text/plain"}});
            break;
        }
    }

    if (onLog) {
        const QByteArray scheme = request.tls ? "https://" : "http://";
        // A request sent straight to the server or inside a tunnel has a target that starts with a
        // slash, completed here from the scheme and the Host header. Through a proxy the target is
        // already absolute, and for CONNECT it is host and port; both are logged as they stand.
        const QByteArray target = request.target.startsWith('/')
                                      ? scheme + request.header("Host") + request.target
                                      : request.target;
        QString line = QString::fromUtf8(request.method + ' ' + target);
        if (request.hasHeader("Range"))
            line += QStringLiteral(" [range: %1]").arg(QString::fromUtf8(request.header("Range")));
        line += QStringLiteral(" -> %1").arg(reply.statusCode) + note;
        onLog(line);
    }
    return reply;
}

ScriptedReply DemoSite::videoReply(const RecordedRequest &request)
{
    ScriptedReply reply = ScriptedReply::fileRange(m_options.video.content, request,
                                                   {{"Content-Type", "video/x-flv"}});
    // Errors and HEAD replies deliver no video bytes, so there is nothing to cut or slow down.
    if ((reply.statusCode != 200 && reply.statusCode != 206) || request.method != "GET")
        return reply;

    // A body no longer than cutEvery goes out whole, so a client that resumes reaches the end.
    // With cutEvery 1000 and a 2500-byte video, the first reply stops after 1000 bytes, the one
    // resumed there after 1000 more, and the last 500 arrive uncut.
    if (m_options.cutEvery > 0 && reply.payloadSize() > m_options.cutEvery) {
        reply.cutAfterBodyBytes = m_options.cutEvery;
        switch (m_options.cutStyle) {
        case CutStyle::Close:
            reply.reset = false;
            break;
        case CutStyle::Reset:
            reply.reset = true;
            break;
        case CutStyle::Alternate:
            // An even count closes and an odd one resets. The count belongs to the site, so the
            // turn passes from one request to the next.
            reply.reset = (m_cuts++ % 2) == 1;
            break;
        }
    }

    if (m_options.bytesPerSecond > 0) {
        const qint64 start = nowMs();
        const qint64 rate = m_options.bytesPerSecond;
        // Each block is held until its last byte is due, counted from the reply's start, so delays
        // in sending do not add up. At 500000 bytes per second, a block of 100000 at offset 100000
        // waits until 400 ms. The closure holds this, so the site must outlive the reply.
        reply.bodySource = [this, source = std::move(reply.bodySource), start, rate](qint64 offset,
                                                                                     qint64 len) {
            pacedSleepUntil((offset + len) * 1000 / rate, start);
            return source(offset, len);
        };
    }
    return reply;
}

void DemoSite::pacedSleepUntil(qint64 msSinceStart, qint64 startMs) const
{
    // Short naps, so that a stop is never held up by a slow reply.
    while (!m_stopping) {
        // The remaining time is taken anew from the clock each round, so an overlong nap is made
        // good, and a block already late goes out at once.
        const qint64 left = startMs + msSinceStart - nowMs();
        if (left <= 0)
            return;
        // With 120 ms left, the naps are about 50, 50 and 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(left, 50)));
    }
}
