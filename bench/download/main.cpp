// Download benchmark: the real window downloads a large file from nginx on loopback through
// its own start action (page fetch, save dialog, transfer loop, progress display),
// and the curl command line downloads the same file, in the same run. Prints wall time, CPU
// time and, for the window, the peak resident memory.
//
//   bench_download [--size BYTES|NM|NG] [--rounds N] [--rate BYTES_PER_SECOND] [--dir FOLDER]
//                  [--only window|curl] [--at-once] [Qt options]
//
// --rate makes nginx send at that rate (limit_rate) to both sides: then the wall times are the
// rate's, and the CPU seconds are what a real network speed costs each program.
//
// The window starts its download once the banner has loaded and the process has gone quiet,
// as when a user pastes an address into a window that has been open for a few seconds. The
// web engine's one-off start (most of a CPU second, measured by bench_startup) would otherwise
// be counted as the download's. --at-once starts right after the first paint, as before.
//
// nginx acts as the window's proxy: it answers absolute request targets from its root, so
// the play page and the video come from the same server as curl's copy, with no relay of
// ours in the data path.
#include "app/AppStartup.h"
#include "app/SaveDialog.h"
#include "app/Unit_Main.h"
#include "tavu_config.h"

#if __has_include("banner/Banner.h")
#include "banner/Banner.h"
#define TAVU_BENCH_HAVE_BANNER 1
#endif

#include "../common/BannerSettle.h"
#include "PlayPage.h"
#include "ProcessStats.h"
#include "RealPeers.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *kPageHost = "www.tavu.example";
constexpr const char *kVideoPath = "/up/flv/2024/06/07/benchvideo.flv";

struct Options {
    qint64 size = qint64(1) << 30;
    int rounds = 1;
    qint64 rate = 0; // bytes per second nginx sends at; 0 for as fast as it can
    QString dir;
    QString only;        // "window" or "curl": run one side only (for profiling)
    bool atOnce = false; // start the download right after the first paint
};

qint64 parseSize(QString text)
{
    qint64 unit = 1;
    if (text.endsWith(QLatin1Char('G'), Qt::CaseInsensitive))
        unit = qint64(1) << 30;
    else if (text.endsWith(QLatin1Char('M'), Qt::CaseInsensitive))
        unit = qint64(1) << 20;
    else if (text.endsWith(QLatin1Char('K'), Qt::CaseInsensitive))
        unit = qint64(1) << 10;
    if (unit != 1)
        text.chop(1);
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok && n > 0 ? n * unit : -1;
}

bool parseOptions(const QStringList &args, Options *o)
{
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--size") && hasValue)
            o->size = parseSize(args[++i]);
        else if (a == QLatin1String("--rounds") && hasValue)
            o->rounds = args[++i].toInt();
        else if (a == QLatin1String("--rate") && hasValue)
            o->rate = parseSize(args[++i]);
        else if (a == QLatin1String("--dir") && hasValue)
            o->dir = args[++i];
        else if (a == QLatin1String("--only") && hasValue)
            o->only = args[++i];
        else if (a == QLatin1String("--at-once"))
            o->atOnce = true;
        else
            return false;
    }
    return o->size > 0 && o->rounds > 0 && o->rate >= 0
           && (o->only.isEmpty() || o->only == QLatin1String("window") || o->only == QLatin1String("curl"));
}

QString sizeText(qint64 bytes)
{
    if (bytes % (qint64(1) << 30) == 0)
        return QStringLiteral("%1 GiB").arg(bytes >> 30);
    if (bytes % (qint64(1) << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// Content that is not all zeros, written in large blocks.
bool writeSource(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(8 << 20, Qt::Uninitialized);
    quint64 x = 0x243F6A8885A308D3ull;
    for (qint64 pos = 0; pos < size; pos += block.size()) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (qsizetype i = 0; i < block.size() / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        const qint64 len = std::min<qint64>(block.size(), size - pos);
        if (file.write(block.constData(), len) != len)
            return false;
    }
    return file.flush();
}

bool sameFiles(const QString &a, const QString &b)
{
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    constexpr qint64 block = 8 << 20;
    while (!fa.atEnd()) {
        if (fa.read(block) != fb.read(block))
            return false;
    }
    return true;
}

// Reads the file once so that both downloads find it in the page cache.
void warmCache(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.read(8 << 20).isEmpty()) {
        }
    }
}

double seconds(const timeval &tv)
{
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

struct Figures {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    qint64 peakKiB = -1;
    qint64 startKiB = -1; // resident set when the transfer began (window and banner made)
    QString note;
};

// One download through a fresh main window, timed from the accepted save dialog to the end
// of the start action (output file, thumbnail thread, transfer loop, finishing steps).
Figures runWindow(const QString &iniPath, const QString &playUrl, const QString &outPath, qint64 size,
                  bool atOnce)
{
    Figures f;
    TForm_Main window(MainWindowSetup{iniPath, QStringLiteral("about:blank")});
    window.show();
    QApplication::processEvents();
    const double settled = atOnce ? 0 : waitUntilBannerSettled(window);

    QElapsedTimer clock;
    double cpuAtStart = 0;
    bool started = false;
    QStringList boxes;
    QTimer modal;
    modal.setInterval(1);
    QObject::connect(&modal, &QTimer::timeout, [&] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        if (w == window.SaveDialog1 && !started) {
            window.SaveDialog1->selectFile(outPath);
            started = true;
            resetPeakRss();
            f.startKiB = statusKiB("VmRSS");
            cpuAtStart = processCpuSeconds();
            clock.start();
            static_cast<QDialog *>(window.SaveDialog1)->accept();
            modal.setInterval(100); // only for a message box now; keep out of the transfer's way
            return;
        }
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            boxes << box->text();
            box->accept();
        } else if (auto *dialog = qobject_cast<QDialog *>(w)) {
            boxes << dialog->windowTitle();
            dialog->reject();
        }
    });
    modal.start();

    window.Edit1->setText(playUrl);
    window.Button1Click();

    if (started) {
        f.wall = clock.nsecsElapsed() / 1e9;
        f.cpu = processCpuSeconds() - cpuAtStart;
        f.peakKiB = statusKiB("VmHWM");
    }
    const QString done = window.Label11->text();
    f.ok = started && boxes.isEmpty() && QFileInfo(outPath).size() == size && window.Button3->isEnabled();
    f.note = QStringLiteral("window shows \"%1\" / \"%2\"").arg(window.Label9->text(), done);
    if (!atOnce)
        f.note += QStringLiteral(", started %1 s after the first paint").arg(settled, 0, 'f', 1);
    if (!boxes.isEmpty())
        f.note += QStringLiteral("; message: ") + boxes.join(QStringLiteral(" | "));
    return f;
}

Figures runCurl(const QString &url, const QString &outPath, qint64 size)
{
    Figures f;
    const QByteArray out = QFile::encodeName(outPath);
    const QByteArray address = url.toUtf8();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        f.note = QStringLiteral("fork failed");
        return f;
    }
    if (pid == 0) {
        ::execlp("curl", "curl", "-s", "-o", out.constData(), address.constData(),
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    f.peakKiB = usage.ru_maxrss;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && QFileInfo(outPath).size() == size;
    if (!f.ok)
        f.note = QStringLiteral("curl exit status %1").arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return f;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
#ifdef TAVU_BENCH_HAVE_BANNER
    prepareWebEngineEnvironment();
#endif
    QApplication app(argc, argv);
    setUpApplication(app);

    Options opt;
    if (!parseOptions(app.arguments(), &opt)) {
        std::fprintf(stderr,
                     "usage: bench_download [--size BYTES|NM|NG] [--rounds N] [--rate BYTES_PER_SECOND] "
                     "[--dir FOLDER] [--only window|curl] [--at-once]\n");
        return 2;
    }
    if (!NginxInstance::available()) {
        std::printf("download: nginx (%s) is not installed; nothing measured\n", NginxInstance::binary);
        return 1;
    }

    QTemporaryDir temp(opt.dir.isEmpty() ? QDir::tempPath() + QStringLiteral("/tavu-bench-XXXXXX")
                                         : opt.dir + QStringLiteral("/tavu-bench-XXXXXX"));
    if (!temp.isValid()) {
        std::fprintf(stderr, "download: no temporary folder\n");
        return 1;
    }
    const QString root = temp.filePath(QStringLiteral("www"));
    const QString source = root + QLatin1String(kVideoPath);
    QDir().mkpath(QFileInfo(source).absolutePath());
    if (!writeSource(source, opt.size)) {
        std::fprintf(stderr, "download: cannot write the %s source file\n", qPrintable(sizeText(opt.size)));
        return 1;
    }

    // The play page the window recognises, pointing at the video above.
    const QByteArray videoHost = QByteArray(TAVU_VIDEO_SERVER_HOST).replace("%d", "1");
    QFile page(root + QStringLiteral("/play.html"));
    if (!page.open(QIODevice::WriteOnly))
        return 1;
    page.write(playPageOf("benchvideo", "http://" + videoHost + "/up/thumb/2024/06/07/TavuUT_benchvideo.gif",
                          "bench"));
    page.close();

    NginxInstance nginx(root,
                        opt.rate > 0 ? "limit_rate " + QByteArray::number(opt.rate) + ";" : QByteArray());
    if (!nginx.start()) {
        std::fprintf(stderr, "download: nginx did not start: %s\n", qPrintable(nginx.errorString()));
        return 1;
    }

    const QString iniPath = temp.filePath(QStringLiteral("TavuVDL.ini"));
    QFile ini(iniPath);
    if (!ini.open(QIODevice::WriteOnly))
        return 1;
    ini.write(
        QStringLiteral("[Proxy]\r\nEnable=1\r\nHost=127.0.0.1\r\nPort=%1\r\n").arg(nginx.port()).toUtf8());
    ini.close();

    const QString playUrl = QStringLiteral("http://%1/play.html").arg(QLatin1String(kPageHost));
    const QString curlUrl = nginx.baseUrl() + QLatin1String(kVideoPath);
    const QString outDir = temp.filePath(QStringLiteral("out"));
    QDir().mkpath(outDir);

    std::printf("download benchmark: %s from nginx on 127.0.0.1:%u, %d round(s), platform %s, %s\n",
                qPrintable(sizeText(opt.size)), unsigned(nginx.port()), opt.rounds,
                qPrintable(QGuiApplication::platformName()),
                opt.rate > 0 ? qPrintable(QStringLiteral("sent at %1 bytes/s").arg(opt.rate))
                             : "sent as fast as nginx can");
    std::printf("  window: start action on %s through nginx as its proxy\n", qPrintable(playUrl));
    std::printf("  curl:   curl -s -o FILE %s\n", qPrintable(curlUrl));
    std::fflush(stdout);

    warmCache(source);
    const qint64 rssBefore = statusKiB("VmRSS");
    qint64 growth = 0; // largest rise of the resident set during one transfer

    QList<double> oursWall, oursCpu, curlWall, curlCpu;
    qint64 peak = 0;
    bool allOk = true;
    for (int round = 1; round <= opt.rounds; ++round) {
        // Alternate the order so that neither always runs first.
        for (int leg = 0; leg < 2; ++leg) {
            const bool windowLeg = (leg == 0) == (round % 2 == 1);
            if (!opt.only.isEmpty() && opt.only != QLatin1String(windowLeg ? "window" : "curl"))
                continue;
            const QString out = outDir
                                + (windowLeg ? QStringLiteral("/window.flv") : QStringLiteral("/curl.flv"));
            QFile::remove(out);
            ::sync();
            const Figures f = windowLeg ? runWindow(iniPath, playUrl, out, opt.size, opt.atOnce)
                                        : runCurl(curlUrl, out, opt.size);
            const bool exact = f.ok && sameFiles(source, out);
            allOk = allOk && exact;
            std::printf("  round %d %-6s wall %7.3f s  cpu %7.3f s  %s%s\n", round,
                        windowLeg ? "window" : "curl", f.wall, f.cpu, exact ? "byte-exact" : "FAILED",
                        f.note.isEmpty() ? ""
                                         : qPrintable(QStringLiteral("  (") + f.note + QLatin1Char(')')));
            std::fflush(stdout);
            if (windowLeg) {
                oursWall << f.wall;
                oursCpu << f.cpu;
                peak = std::max(peak, f.peakKiB);
                growth = std::max(growth, f.peakKiB - f.startKiB);
            } else {
                curlWall << f.wall;
                curlCpu << f.cpu;
            }
            QFile::remove(out);
        }
    }
    nginx.stop();

    const double ow = median(oursWall);
    const double cw = median(curlWall);
    std::printf("size:                 %s (%lld bytes)\n", qPrintable(sizeText(opt.size)), opt.size);
    std::printf("window wall time:     %.3f s (%.1f MiB/s)%s\n", ow, double(opt.size) / ow / 1048576.0,
                opt.rounds > 1 ? " median" : "");
    std::printf("curl wall time:       %.3f s (%.1f MiB/s)%s\n", cw, double(opt.size) / cw / 1048576.0,
                opt.rounds > 1 ? " median" : "");
    if (ow > 0 && cw > 0)
        std::printf("ratio window/curl:    %.3f (goal: at most 1.00)\n", ow / cw);
    const double oc = median(oursCpu);
    const double cc = median(curlCpu);
    std::printf("window CPU:           %.3f s%s\n", oc, opt.rounds > 1 ? " median" : "");
    std::printf("curl CPU:             %.3f s%s\n", cc, opt.rounds > 1 ? " median" : "");
    if (oc > 0 && cc > 0)
        std::printf("CPU ratio window/curl: %.2f%s\n", oc / cc,
                    opt.rate > 0 ? " (goal at a real network speed: at most 1.2)" : "");
    std::printf("window resident set:  %.1f MiB before the downloads, peak %.1f MiB during one (VmHWM)\n",
                rssBefore / 1024.0, peak / 1024.0);
    std::printf("window memory growth: at most %.1f MiB above the resident set when a transfer began\n",
                growth / 1024.0);
    // On when a session bus offers an AT-SPI bus and QT_LINUX_ACCESSIBILITY_ALWAYS_ON is set, or
    // a screen reader runs: every change of a label is then also an accessibility event.
    std::printf("accessibility bridge: %s\n", QAccessible::isActive() ? "on" : "off");
    std::printf("download: %s\n", allOk ? "all copies byte-exact" : "FAILED");
    return allOk ? 0 : 1;
}
