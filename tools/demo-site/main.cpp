// tavu-demo-site: the video site in miniature, for trying the program without the internet.

#include "DemoMedia.h"
#include "DemoSite.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <mutex>

#include <pthread.h>

namespace {

// Guards stdout: main prints through say(), and so do the server's connection threads, because
// say() is also the site's onLog callback.
std::mutex g_outputLock;

// The line and its newline are joined into one buffer first, so a single write under the lock puts
// out a whole line. The text goes out as UTF-8 whatever the locale is, which the Chinese title
// needs.
void say(const QString &line)
{
    const std::lock_guard<std::mutex> lock(g_outputLock);
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // When stdout is a pipe or a file it is buffered in blocks; without the flush a reader would
    // wait for the port and the addresses.
    std::fflush(stdout);
}

// Ends the program with status 2. Callers rely on it not returning: they use the checked value
// straight afterwards. It is called only while no server thread runs, since std::exit does not
// destroy the objects living in main.
[[noreturn]] void fail(const QString &message)
{
    const QByteArray bytes = "tavu-demo-site: " + message.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::exit(2);
}

// Zero passes and means that the feature is off. "400000" gives 400000, while "-1", "12k" and an
// empty value end the program with a message naming the option.
qint64 byteCount(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    bool ok = false;
    const qint64 value = parser.value(option).toLongLong(&ok);
    if (!ok || value < 0)
        fail(QStringLiteral("--%1 wants a number of bytes, not \"%2\"")
                 .arg(option.names().constFirst(), parser.value(option)));
    return value;
}

// A path given by the user wins; an empty one counts as not given and falls back to the generated
// file of that name. A wrong path is noticed only when the file is loaded.
DemoFile mediaFile(const QCommandLineParser &parser, const QCommandLineOption &option,
                   const QString &generatedName)
{
    QString path = parser.value(option);
    if (path.isEmpty()) {
        path = findDemoMedia(generatedName);
        if (path.isEmpty())
            fail(QStringLiteral("no %1 beside the program (it is made by the build with ffmpeg); "
                                "give one with --%2")
                     .arg(generatedName, option.names().constFirst()));
    }
    DemoFile file;
    QString error;
    if (!loadDemoFile(path, &file, &error))
        fail(error);
    return file;
}

// makeCertificate() writes under these names and main looks for the same ones, so both sides
// change together.
const QString kAuthorityFile = QStringLiteral("demo-ca.pem");
const QString kCertificateFile = QStringLiteral("demo-site.pem");
const QString kKeyFile = QStringLiteral("demo-site.key");

// The build makes the site's certificate with an authority of its own; the authority's key
// is thrown away at once, so that nothing else can ever be signed with it.
int makeCertificate(const QString &dir)
{
    // mkpath also creates missing parent folders and succeeds when the folder already exists, so
    // the build can repeat this step.
    if (!QDir().mkpath(dir))
        fail(QStringLiteral("cannot create %1").arg(dir));
    const TestAuthority authority(QStringLiteral("Tavu Demo Site Authority"));
    // The host names come from DemoSite itself, so a host added there reaches the certificate the
    // next time one is made.
    const TlsIdentity identity = authority.issue(DemoSite::hostNames(), -1, 3650);
    // The chain stops at the first failure: nothing is written for an identity that is not valid,
    // and a failed write skips the later ones.
    if (!identity.isValid() || !authority.writeCertificate(QDir(dir).filePath(kAuthorityFile))
        || !identity.write(QDir(dir).filePath(kCertificateFile), QDir(dir).filePath(kKeyFile)))
        fail(QStringLiteral("cannot write the certificate files in %1").arg(dir));
    return 0;
}

// Converted with fromLatin1 in main, so keep this text to plain ASCII. It repeats the default
// port, the option names and the file names; change them here as well.
const char kDescription[] =
    "A stand-in for the video site on this computer, so that the program can be tried\n"
    "without the internet. It listens on 127.0.0.1 and answers as an HTTP proxy for the\n"
    "site's hosts: set the program's proxy to 127.0.0.1 and the port printed at start\n"
    "(no user name or password), then paste the play-page address it prints.\n"
    "\n"
    "It serves a play page with a Chinese title, a page that is not a play page, a short\n"
    "FLV video with byte ranges, its JPEG thumbnail and the advertisement page. Anything\n"
    "else is answered with 404. The pages can also be opened directly, as\n"
    "http://127.0.0.1:<port>/v/demo.html. One line is printed for each request.\n"
    "\n"
    "With the certificate the build makes (demo-site.pem and demo-site.key) it also ends\n"
    "CONNECT tunnels to the site's hosts with TLS and offers a play page that has moved to\n"
    "https. Clients trust it through SSL_CERT_FILE=<build>/share/tavu-demo-site/demo-ca.pem;\n"
    "nothing is installed anywhere.\n"
    "\n"
    "Examples:\n"
    "  tavu-demo-site                          on port 8765, full speed\n"
    "  tavu-demo-site --cut-every 400000       drop the video connection every 400000 bytes\n"
    "  tavu-demo-site --rate 100000 --port 0   100000 bytes/s, on any free port\n"
    "\n"
    "Stop it with Ctrl+C.";

} // namespace

int main(int argc, char *argv[])
{
    // Signals are taken by sigwait below; every server thread inherits this mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // sigwait needs these signals blocked; otherwise their default action would end the process
    // before the server is stopped. It has to happen before any thread is created, because a
    // thread copies the mask of its creator.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection or pipe whose reader has gone then fails with an error instead of
    // ending the program.
    std::signal(SIGPIPE, SIG_IGN);

    // The event loop is not started. The object serves the option parser and the library calls,
    // while main itself waits in sigwait.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavu-demo-site"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    // Defaults are given as text and pass through the same parsing and checks as a value typed by
    // the user.
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one (default 8765)."),
        QStringLiteral("port"), QStringLiteral("8765"));
    const QCommandLineOption cutOption(
        QStringLiteral("cut-every"),
        QStringLiteral("Cut each video reply after this many bytes, so that the program has to "
                       "resume (default 0: never)."),
        QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption styleOption(
        QStringLiteral("cut-style"),
        QStringLiteral("How a cut ends the connection: close, reset or alternate (default)."),
        QStringLiteral("style"), QStringLiteral("alternate"));
    const QCommandLineOption rateOption(
        QStringLiteral("rate"),
        QStringLiteral("Send the video at about this many bytes per second, so that a person "
                       "can watch the progress (default 0: full speed)."),
        QStringLiteral("bytes/s"), QStringLiteral("0"));
    const QCommandLineOption flvOption(
        QStringLiteral("flv"), QStringLiteral("Serve this file as the video instead of the built demo.flv."),
        QStringLiteral("file"));
    const QCommandLineOption jpgOption(
        QStringLiteral("jpg"),
        QStringLiteral("Serve this file as the thumbnail instead of the built demo.jpg."),
        QStringLiteral("file"));
    const QCommandLineOption makeCertificateOption(
        QStringLiteral("make-certificate"),
        QStringLiteral("Write a new authority certificate, the site's certificate and its key into "
                       "this folder, then end (the build does this)."),
        QStringLiteral("folder"));
    parser.addOptions(
        {portOption, cutOption, styleOption, rateOption, flvOption, jpgOption, makeCertificateOption});
    // Handles --help and unknown options by itself and ends the program in those cases.
    parser.process(app);
    // Comes before the media files are looked up, so a certificate can be made while demo.flv and
    // demo.jpg do not exist yet.
    if (parser.isSet(makeCertificateOption))
        return makeCertificate(parser.value(makeCertificateOption));
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument \"%1\"; see --help")
                 .arg(parser.positionalArguments().constFirst()));

    bool portOk = false;
    // toUInt refuses text and negative numbers. The upper limit matters because the port is
    // narrowed to 16 bits later: 65536 would turn into 0 and silently pick a free port.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        fail(QStringLiteral("--port wants a number from 0 to 65535"));

    DemoSiteOptions options;
    options.cutEvery = byteCount(parser, cutOption);
    options.bytesPerSecond = byteCount(parser, rateOption);
    // The comparison is exact and case-sensitive, so "Reset" is refused.
    const QString style = parser.value(styleOption);
    if (style == QLatin1String("close"))
        options.cutStyle = CutStyle::Close;
    else if (style == QLatin1String("reset"))
        options.cutStyle = CutStyle::Reset;
    else if (style == QLatin1String("alternate"))
        options.cutStyle = CutStyle::Alternate;
    else
        fail(QStringLiteral("--cut-style wants close, reset or alternate"));
    // Both files are loaded before the server starts, so a missing one ends the program before any
    // client can connect.
    options.video = mediaFile(parser, flvOption, QStringLiteral("demo.flv"));
    options.thumbnail = mediaFile(parser, jpgOption, QStringLiteral("demo.jpg"));

    ScriptedServer server;
    // TLS is optional. If either file is absent the site runs with http only; if both are there
    // but cannot be loaded or do not fit together, the program ends.
    const QString certificatePath = findDemoMedia(kCertificateFile);
    const QString keyPath = findDemoMedia(kKeyFile);
    if (!certificatePath.isEmpty() && !keyPath.isEmpty()) {
        DemoFile certificate;
        DemoFile key;
        QString error;
        if (!loadDemoFile(certificatePath, &certificate, &error) || !loadDemoFile(keyPath, &key, &error))
            fail(error);
        // The last argument, false, makes connections start in clear. TLS then begins inside a
        // CONNECT tunnel, so one port serves both kinds of request.
        if (!server.setTls(certificate.content, key.content, false))
            fail(QStringLiteral("%1 and %2 do not make a usable certificate").arg(certificatePath, keyPath));
        options.tls = true;
    }

    // The options are moved away here, so tls has to be set before this line and later code reads
    // them through site.options().
    DemoSite site(std::move(options));
    // Set before the server starts, because the connection threads call it.
    site.onLog = say;

    // The handler holds a reference to site, which is destroyed before server as it is declared
    // later. The server must therefore be stopped before main returns.
    server.setHandler([&site](const RecordedRequest &request) { return site.answer(request); });
    if (!server.start(quint16(port))) {
        fail(port == 0 ? QStringLiteral("cannot listen on 127.0.0.1")
                       : QStringLiteral("cannot listen on 127.0.0.1:%1 (in use?); pick another "
                                        "with --port, or --port 0 for any free one")
                             .arg(port));
    }

    const DemoSiteOptions &o = site.options();
    const QString cuts = o.cutEvery <= 0 ? QStringLiteral("not cut")
                                         : QStringLiteral("cut every %1 bytes (%2)")
                                               .arg(o.cutEvery)
                                               .arg(o.cutStyle == CutStyle::Close ? QStringLiteral("closed")
                                                    : o.cutStyle == CutStyle::Reset
                                                        ? QStringLiteral("reset")
                                                        : QStringLiteral("closed and reset in turn"));
    const QString speed = o.bytesPerSecond <= 0 ? QStringLiteral("at full speed")
                                                : QStringLiteral("at about %1 bytes/s").arg(o.bytesPerSecond);
    // The port is asked of the server, since with --port 0 the number given is not the one in use.
    say(QStringLiteral("listening on 127.0.0.1:%1").arg(server.port()));
    say(QStringLiteral("Set the program's proxy to host 127.0.0.1, port %1, no user name or password.")
            .arg(server.port()));
    say(QStringLiteral("  play page        %1").arg(site.playPageUrl()));
    say(QStringLiteral("  title            %1").arg(site.title()));
    say(QStringLiteral("  not a play page  %1").arg(site.notAPlayPageUrl()));
    say(QStringLiteral("  video            %1 (%2 bytes, %3)")
            .arg(site.videoUrl())
            .arg(o.video.content.size())
            .arg(o.video.path));
    say(QStringLiteral("  thumbnail        %1 (%2 bytes, %3)")
            .arg(site.thumbnailUrl())
            .arg(o.thumbnail.content.size())
            .arg(o.thumbnail.path));
    say(QStringLiteral("  advertisement    %1").arg(site.adPageUrl()));
    say(QStringLiteral("  without proxy    %1/v/demo.html").arg(server.baseUrl()));
    if (o.tls) {
        say(QStringLiteral("  https play page  %1").arg(site.securePlayPageUrl()));
        say(QStringLiteral("  https video      %1 (redirected from http)").arg(site.secureVideoUrl()));
        say(QStringLiteral("  https thumbnail  %1").arg(site.secureThumbnailUrl()));
        // makeCertificate() puts the authority's certificate in the same folder as the site's, so
        // its path follows from the one found.
        say(QStringLiteral("  trust file       %1 (for SSL_CERT_FILE)")
                .arg(QFileInfo(certificatePath).dir().filePath(kAuthorityFile)));
    } else {
        say(QStringLiteral("  no https: %1 not found beside the program").arg(kCertificateFile));
    }
    say(QStringLiteral("The video is sent %1, %2. Ctrl+C stops the site.").arg(speed, cuts));

    int signal = 0;
    // A signal that arrived during the start is still pending, so this returns at once for it.
    sigwait(&stopSignals, &signal);
    // Must come before server.stop(), which joins the connection threads and would otherwise wait
    // for a reply that is still being paced.
    site.stopPacing();
    server.stop();
    say(QStringLiteral("stopped"));
    return 0;
}
