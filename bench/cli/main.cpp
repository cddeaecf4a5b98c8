// Command-line benchmark: TavuVDL -o (which hands over to tavuvdl-download) and the curl
// command line download the same file from nginx on loopback, in the same run, in turn. Prints
// each one's wall time and CPU seconds from exec to exit, and the largest PSS read from
// outside while it downloads.
//
//   bench_cli [--size BYTES|NM|NG] [--rounds N] [--rate BYTES_PER_SECOND] [--dir FOLDER]
//
// nginx is the program's proxy (its settings file beside a copy of the program): it answers
// absolute request targets from its root, so the play page and the video come from the same
// server as curl's copy. The program's figures include its page fetch and, as the window's
// download does, writing the file out to the disk before the record says complete.
#include "PlayPage.h"
#include "RealPeers.h"
#include "tavu_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *kVideoPath = "/up/flv/2024/06/07/benchvideo.flv";
// Often enough to catch the steady state of a transfer that lasts seconds.
constexpr auto kPssEvery = std::chrono::milliseconds(50);

struct Options {
    qint64 size = qint64(1) << 30;
    int rounds = 3;
    qint64 rate = 0;
    QString dir;
};

qint64 parseSize(QString text)
{
    qint64 unit = 1;
    if (text.endsWith(QLatin1Char('G'), Qt::CaseInsensitive))
        unit = qint64(1) << 30;
    else if (text.endsWith(QLatin1Char('M'), Qt::CaseInsensitive))
        unit = qint64(1) << 20;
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
            o->rate = args[++i] == QLatin1String("0") ? 0 : parseSize(args[i]);
        else if (a == QLatin1String("--dir") && hasValue)
            o->dir = args[++i];
        else
            return false;
    }
    return o->size > 0 && o->rounds > 0 && o->rate >= 0;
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
    while (!fa.atEnd()) {
        if (fa.read(8 << 20) != fb.read(8 << 20))
            return false;
    }
    return true;
}

void warmCache(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.read(8 << 20).isEmpty()) {
        }
    }
}

// "Pss:" of /proc/PID/smaps_rollup in KiB; -1 once the process is gone.
qint64 pssKiB(pid_t pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

struct Figures {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    qint64 pssKiB = -1; // the largest seen while it ran
    int status = -1;
};

double seconds(const timeval &tv)
{
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Runs argv, which downloads into out; wall and CPU from exec to exit. Its PSS is read while it
// downloads, that is once out holds bytes: not while a program starts.
Figures runTimed(const std::vector<QByteArray> &argv, const QString &out)
{
    Figures f;
    std::vector<char *> args;
    for (const QByteArray &a : argv)
        args.push_back(const_cast<char *>(a.constData()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return f;
    if (pid == 0) {
        // Neither one's lines mix with the figures.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(args.front(), args.data());
        ::_exit(127);
    }
    // PSS is sampled beside a blocking wait, so that the exit is seen the moment it happens.
    std::atomic<bool> ended{false};
    std::atomic<qint64> largestPss{-1};
    std::thread sampler([&] {
        while (!ended.load()) {
            if (QFileInfo(out).size() > 0)
                largestPss.store(std::max(largestPss.load(), pssKiB(pid)));
            std::this_thread::sleep_for(kPssEvery);
        }
    });
    int status = 0;
    rusage usage{};
    pid_t waited = -1;
    do
        waited = ::wait4(pid, &status, 0, &usage);
    while (waited < 0 && errno == EINTR);
    const auto stop = std::chrono::steady_clock::now();
    ended.store(true);
    sampler.join();
    if (waited != pid)
        return f;
    f.pssKiB = largestPss.load();
    f.wall = std::chrono::duration<double>(stop - start).count();
    f.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.ok = f.status == 0;
    return f;
}

// How long putting out's written bytes on the disk takes now; what ours spends before it says
// complete (its record vouches for bytes on the disk), and curl never does.
double syncSeconds(const QString &out)
{
    const int fd = ::open(QFile::encodeName(out).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    ::fdatasync(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return seconds;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A copy of the program and its download program in a folder of their own, with the settings
// file that makes nginx the proxy.
bool prepareProgram(const QString &folder, quint16 proxyPort)
{
    QDir().mkpath(folder);
    for (const char *name : {"TavuVDL", "tavuvdl-download"}) {
        const QString from = QStringLiteral(TAVU_BENCH_BIN_DIR "/") + QLatin1String(name);
        if (!QFile::copy(from, folder + QLatin1Char('/') + QLatin1String(name)))
            return false;
    }
    QFile ini(folder + QStringLiteral("/TavuVDL.ini"));
    return ini.open(QIODevice::WriteOnly)
           && ini.write(QStringLiteral("[Proxy]\r\nEnable=1\r\nHost=127.0.0.1\r\nPort=%1\r\n")
                            .arg(proxyPort)
                            .toUtf8())
                  > 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Options opt;
    if (!parseOptions(app.arguments(), &opt)) {
        std::fprintf(stderr, "usage: bench_cli [--size BYTES|NM|NG] [--rounds N] [--rate BYTES_PER_SECOND] "
                             "[--dir FOLDER]\n");
        return 2;
    }
    if (!NginxInstance::available()) {
        std::printf("cli: nginx (%s) is not installed; nothing measured\n", NginxInstance::binary);
        return 1;
    }
    QTemporaryDir temp((opt.dir.isEmpty() ? QDir::tempPath() : opt.dir)
                       + QStringLiteral("/tavu-bench-cli-XXXXXX"));
    const QString root = temp.filePath(QStringLiteral("www"));
    const QString source = root + QLatin1String(kVideoPath);
    QDir().mkpath(QFileInfo(source).absolutePath());
    if (!temp.isValid() || !writeSource(source, opt.size)) {
        std::fprintf(stderr, "cli: cannot write the source file\n");
        return 1;
    }
    const QByteArray videoHost = QByteArray(TAVU_VIDEO_SERVER_HOST).replace("%d", "1");
    QFile page(root + QStringLiteral("/play.html"));
    if (!page.open(QIODevice::WriteOnly)
        || page.write(playPageOf(
               "benchvideo", "http://" + videoHost + "/up/thumb/2024/06/07/TavuUT_benchvideo.gif", "bench"))
               <= 0)
        return 1;
    page.close();

    NginxInstance nginx(root,
                        opt.rate > 0 ? "limit_rate " + QByteArray::number(opt.rate) + ";" : QByteArray());
    if (!nginx.start()) {
        std::fprintf(stderr, "cli: nginx did not start: %s\n", qPrintable(nginx.errorString()));
        return 1;
    }
    const QString program = temp.filePath(QStringLiteral("program"));
    if (!prepareProgram(program, nginx.port())) {
        std::fprintf(stderr, "cli: cannot copy the program (build TavuVDL and tavuvdl-download)\n");
        return 1;
    }
    const QString outDir = temp.filePath(QStringLiteral("out"));
    QDir().mkpath(outDir);
    const QByteArray playUrl = "http://" TAVU_PAGE_HOST "/play.html";
    const QByteArray curlUrl = (nginx.baseUrl() + QLatin1String(kVideoPath)).toUtf8();
    const QByteArray curl = QFile::encodeName(QStringLiteral("/usr/bin/curl"));

    std::printf("command-line benchmark: %lld bytes from nginx on 127.0.0.1:%u, %d round(s), %s\n", opt.size,
                unsigned(nginx.port()), opt.rounds,
                opt.rate > 0 ? qPrintable(QStringLiteral("sent at %1 bytes/s").arg(opt.rate))
                             : "sent as fast as nginx can");
    std::printf("  ours: TavuVDL -o FILE %s (nginx as its proxy)\n  curl: curl -s -o FILE %s\n",
                playUrl.constData(), curlUrl.constData());
    std::fflush(stdout);
    warmCache(source);

    QList<double> oursWall, oursCpu, oursPss, curlWall, curlCpu, curlPss, curlSync, oursDisk, curlDisk;
    bool allOk = true;
    for (int round = 1; round <= opt.rounds; ++round) {
        for (int leg = 0; leg < 2; ++leg) {
            // Alternate the order so that neither always runs first.
            const bool ours = (leg == 0) == (round % 2 == 1);
            const QString out = outDir + (ours ? QStringLiteral("/ours.flv") : QStringLiteral("/curl.flv"));
            QFile::remove(out);
            ::sync();
            const QByteArray outBytes = QFile::encodeName(out);
            const Figures f = ours ? runTimed({QFile::encodeName(program + QStringLiteral("/TavuVDL")), "-o",
                                               outBytes, playUrl},
                                              out)
                                   : runTimed({curl, "-s", "-o", outBytes, curlUrl}, out);
            const double syncAfter = syncSeconds(out);
            const bool exact = f.ok && sameFiles(source, out);
            allOk = allOk && exact;
            std::printf(
                "  round %d %-4s wall %7.3f s  cpu %7.3f s  PSS %7.1f MiB  fdatasync after %6.3f s  %s\n",
                round, ours ? "ours" : "curl", f.wall, f.cpu, f.pssKiB / 1024.0, syncAfter,
                exact ? "byte-exact" : qPrintable(QStringLiteral("FAILED (status %1)").arg(f.status)));
            std::fflush(stdout);
            (ours ? oursWall : curlWall) << f.wall;
            (ours ? oursCpu : curlCpu) << f.cpu;
            (ours ? oursPss : curlPss) << f.pssKiB / 1024.0;
            // The same job done: the file is on the disk (for ours the sync after finds nothing left).
            (ours ? oursDisk : curlDisk) << f.wall + syncAfter;
            if (!ours)
                curlSync << syncAfter;
            QFile::remove(out);
        }
    }
    nginx.stop();

    const double ow = median(oursWall), cw = median(curlWall);
    const double oc = median(oursCpu), cc = median(curlCpu);
    const double op = median(oursPss), cp = median(curlPss);
    std::printf("wall time (median):   ours %.3f s, curl %.3f s, ratio %.3f (goal: at most 1.00)\n", ow, cw,
                cw > 0 ? ow / cw : 0.0);
    std::printf("curl's file to the disk after it ended (median): %.3f s (ours does that before it ends)\n",
                median(curlSync));
    const double od = median(oursDisk), cd = median(curlDisk);
    std::printf("wall time until the file is on the disk (median of wall + fdatasync after): ours %.3f s, "
                "curl %.3f s, ratio %.3f (goal: at most 1.00)\n",
                od, cd, cd > 0 ? od / cd : 0.0);
    std::printf("CPU seconds (median): ours %.3f s, curl %.3f s, ratio %.3f (goal: at most 1.00)\n", oc, cc,
                cc > 0 ? oc / cc : 0.0);
    std::printf("PSS while downloading (median of the largest): ours %.1f MiB, curl %.1f MiB, ratio %.2f "
                "(goal: at most 2.00)\n",
                op, cp, cp > 0 ? op / cp : 0.0);
    std::printf("cli: %s\n", allOk ? "all copies byte-exact" : "FAILED");
    return allOk ? 0 : 1;
}
