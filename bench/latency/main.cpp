// Input latency benchmark: how long an event waits before the window's thread handles it, in
// each phase of a download. A thread posts a timestamped event to the window's thread every
// 5 ms; the delay until it is handled is what a key press or a click would wait. Prints the
// median and the maximum per phase.
//
//   bench_latency [--seconds N] [--at-once] [Qt options]
//
// Each phase's window starts its download once its banner has loaded, as when a user pastes an
// address into a window open for a few seconds; the web engine's one-off start is
// bench_startup's figure. --at-once starts right after the first paint, so that the engine's
// start falls into the first phase.
//
// Phases: connecting (a proxy whose listen queue is full, so the connection never opens),
// waiting for a silent server, data flowing at 20 MB/s from nginx, a slow drip (nginx at 500
// bytes a second), and the pauses between passes (every video request dropped).
#include "app/AppStartup.h"
#include "app/SaveDialog.h"
#include "app/Unit_Main.h"
#include "tavu_config.h"

#if __has_include("banner/Banner.h")
#include "banner/Banner.h"
#define TAVU_BENCH_HAVE_BANNER 1
#endif

#include "../common/BannerSettle.h"
#include "../common/ProbeEvent.h"
#include "PlayPage.h"
#include "RealPeers.h"
#include "ScriptedServer.h"
#include "WindowProgress.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = ProbeEvent::Clock;

// Lives on the window's thread and records each probe's delay while measuring.
class Probe final : public QObject {
public:
    bool measuring = false;
    QList<double> delaysMs;

    bool event(QEvent *e) override
    {
        if (e->type() != ProbeEvent::probeType())
            return QObject::event(e);
        if (measuring)
            delaysMs << static_cast<ProbeEvent *>(e)->waitedMs();
        return true;
    }
};

class Poster final : public QThread {
public:
    explicit Poster(Probe *probe) : m_probe(probe) {}
    std::atomic<bool> stop{false};

protected:
    void run() override
    {
        while (!stop) {
            QCoreApplication::postEvent(m_probe, new ProbeEvent(Clock::now()));
            QThread::msleep(5);
        }
    }

private:
    Probe *m_probe;
};

// A TCP port on 127.0.0.1 whose listen queue is full: a new connection never opens.
class FullListener final {
public:
    bool open()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), len) != 0
            || ::listen(m_listen, 0) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        for (int &fd : m_fillers) { // queued, never accepted
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
        }
        QThread::msleep(100);
        return true;
    }
    ~FullListener()
    {
        for (int fd : m_fillers)
            if (fd >= 0)
                ::close(fd);
        if (m_listen >= 0)
            ::close(m_listen);
    }
    quint16 port() const { return m_port; }

private:
    int m_listen = -1;
    int m_fillers[4] = {-1, -1, -1, -1};
    quint16 m_port = 0;
};

QByteArray playPage()
{
    const QByteArray host = QByteArray(TAVU_VIDEO_SERVER_HOST).replace("%d", "1");
    return playPageOf("latency", "http://" + host + "/up/thumb/2024/06/07/TavuUT_latency.gif", "bench");
}

void writeIni(const QString &path, quint16 proxyPort)
{
    QFile ini(path);
    if (ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ini.write(
            QStringLiteral("[Proxy]\r\nEnable=1\r\nHost=127.0.0.1\r\nPort=%1\r\n").arg(proxyPort).toUtf8());
}

struct PhaseFigures {
    QString name;
    int samples = 0;
    double medianMs = 0;
    double maxMs = 0;
};

// Runs the start action in a fresh window and measures for `seconds` from the moment
// `begun` first holds, then closes the window (answering its question).
PhaseFigures measure(const QString &name, Probe &probe, const QString &iniPath, const QString &outPath,
                     const std::function<bool(TForm_Main &)> &begun, int seconds, bool atOnce)
{
    std::printf("  %s ...\n", qPrintable(name));
    std::fflush(stdout);
    TForm_Main window(MainWindowSetup{iniPath, QStringLiteral("about:blank")});
    window.transferOptions.firstPauseMs = 1000;
    window.transferOptions.maxPauseMs = 4000;
    window.show();
    QApplication::processEvents();
    if (!atOnce)
        waitUntilBannerSettled(window);

    Clock::time_point start{};
    bool closing = false;
    QTimer control;
    control.setInterval(2);
    QObject::connect(&control, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal == window.SaveDialog1 && modal->isVisible()) { // made when first needed
            window.SaveDialog1->selectFile(outPath);
            static_cast<QDialog *>(window.SaveDialog1)->accept();
            return;
        }
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            probe.measuring = false;
            if (QAbstractButton *yes = box->button(QMessageBox::Yes))
                yes->click();
            else
                box->accept();
            return;
        }
        if (closing)
            return;
        if (!probe.measuring && start == Clock::time_point{} && begun(window)) {
            probe.delaysMs.clear();
            probe.measuring = true;
            start = Clock::now();
        }
        if (probe.measuring && Clock::now() - start >= std::chrono::seconds(seconds)) {
            probe.measuring = false;
            closing = true;
            // Queued: the question it asks must be answered by this timer, which Qt does not
            // fire again while its slot runs.
            QTimer::singleShot(0, &window, &QWidget::close);
        }
    });
    control.start();
    QFile::remove(outPath);
    window.Edit1->setText(QStringLiteral("http://www.tavu.example/play.html"));
    window.Button1Click();
    control.stop();
    probe.measuring = false;

    PhaseFigures f;
    f.name = name;
    QList<double> d = probe.delaysMs;
    f.samples = int(d.size());
    if (!d.isEmpty()) {
        std::sort(d.begin(), d.end());
        f.medianMs = d[d.size() / 2];
        f.maxMs = d.last();
    }
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
#ifdef TAVU_BENCH_HAVE_BANNER
    prepareWebEngineEnvironment();
#endif
    QApplication app(argc, argv);
    setUpApplication(app);
    int seconds = 3;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--seconds"))
            seconds = qMax(1, args[i + 1].toInt());
    }
    const bool atOnce = args.contains(QStringLiteral("--at-once"));

    QTemporaryDir temp;
    const QString iniPath = temp.filePath(QStringLiteral("TavuVDL.ini"));
    const QString outPath = temp.filePath(QStringLiteral("out.flv"));
    const QByteArray page = playPage();

    Probe probe;
    Poster poster(&probe);
    poster.start();
    QList<PhaseFigures> results;
    auto always = [](TForm_Main &) { return true; };

    // Connecting: the proxy never completes the handshake.
    {
        FullListener full;
        if (full.open()) {
            writeIni(iniPath, full.port());
            results << measure(QStringLiteral("connecting"), probe, iniPath, outPath, always, seconds,
                               atOnce);
        }
    }

    ScriptedServer server;
    if (!server.start())
        return 1;
    writeIni(iniPath, server.port());

    // Waiting: the proxy takes the request and says nothing.
    server.setHandler([](const RecordedRequest &) {
        ScriptedReply reply;
        reply.silent = true;
        return reply;
    });
    results << measure(QStringLiteral("waiting for a silent server"), probe, iniPath, outPath, always,
                       seconds, atOnce);

    auto running = [](TForm_Main &w) { return receivingBytes(w); };

    // Data flowing at a real network speed, from nginx (which also serves the page).
    if (NginxInstance::available()) {
        const QString root = temp.filePath(QStringLiteral("www"));
        const QString video = root + QStringLiteral("/up/flv/2024/06/07/latency.flv");
        QDir().mkpath(QFileInfo(video).absolutePath());
        QFile source(video);
        if (source.open(QIODevice::WriteOnly)) {
            QByteArray block(1 << 20, 'v');
            for (int i = 0; i < 200; ++i)
                source.write(block);
            source.close();
        }
        QFile pageFile(root + QStringLiteral("/play.html"));
        if (pageFile.open(QIODevice::WriteOnly))
            pageFile.write(page);
        pageFile.close();
        NginxInstance nginx(root, "limit_rate 20000000;");
        if (nginx.start()) {
            writeIni(iniPath, nginx.port());
            results << measure(QStringLiteral("data flowing at 20 MB/s"), probe, iniPath, outPath, running,
                               seconds, atOnce);
        }
        // A slow drip: nginx sends a few hundred bytes at a time.
        NginxInstance drip(root, "limit_rate 500;");
        if (drip.start()) {
            writeIni(iniPath, drip.port());
            results << measure(QStringLiteral("slow drip (500 bytes/s)"), probe, iniPath, outPath, running,
                               seconds, atOnce);
        }
        writeIni(iniPath, server.port());
    }

    // Pauses between passes: after the first bytes every request of the video is dropped.
    auto videoRequests = std::make_shared<std::atomic<int>>(0);
    server.setHandler([page, videoRequests](const RecordedRequest &request) {
        if (request.path() == "/play.html")
            return ScriptedReply::ok(page);
        if (!request.path().endsWith(".flv"))
            return ScriptedReply::status(404);
        if ((*videoRequests)++ > 0)
            return ScriptedReply::dropConnection();
        ScriptedReply reply = ScriptedReply::ok(QByteArray(100000, 'p'));
        reply.cutAfterBodyBytes = 1000;
        return reply;
    });
    results << measure(
        QStringLiteral("pauses between passes"), probe, iniPath, outPath,
        [](TForm_Main &w) { return w.Running && w.Label10->text().startsWith(QStringLiteral("异常")); },
        seconds, atOnce);

    poster.stop = true;
    poster.wait();
    server.stop();

    std::printf("input latency (events posted every 5 ms to the window's thread, %d s per phase, %s)\n",
                seconds, atOnce ? "started at the first paint" : "started once the banner had loaded");
    std::printf("  %-30s %8s %10s %10s\n", "phase", "samples", "median", "maximum");
    bool met = true;
    for (const PhaseFigures &f : results) {
        std::printf("  %-30s %8d %7.1f ms %7.1f ms\n", qPrintable(f.name), f.samples, f.medianMs, f.maxMs);
        met = met && f.samples > 0 && f.maxMs <= 50;
    }
    std::printf("goal (every event within 50 ms in every phase): %s\n", met ? "met" : "not met");
    return 0;
}
