// The program's download from the command line (-o), run as its own process with no display
// against the demo site, which is its proxy through the settings file beside the program.
#include "DemoSiteRunner.h"
#include "EndProcess.h"
#include "ProxyEnvironment.h"
#include "TestFiles.h"
#include "download/DownloadRecord.h"
#include "download/FileAttributes.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

namespace {

const QString kProgram = QStringLiteral(TAVU_BIN_DIR "/TavuVDL");
const QString kDownloadProgram = QStringLiteral(TAVU_BIN_DIR "/tavuvdl-download");
const QString kSite = QStringLiteral(TAVU_BIN_DIR "/tavu-demo-site");

// The exit statuses --help documents.
constexpr int kComplete = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kDamaged = 3;
constexpr int kInterrupted = 130;

std::optional<DownloadRecord> recordOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return readDownloadRecord(FdFileAttributes(f.handle()));
}

bool keepsAttributes(const QString &dir)
{
    QFile f(dir + QStringLiteral("/probe"));
    if (!f.open(QIODevice::ReadWrite))
        return false;
    const bool kept = FdFileAttributes(f.handle()).set("user.tavu.probe", "1") == AttributeStatus::Ok;
    f.remove();
    return kept;
}

// What of the GUI and the web engine the process has mapped: none of it may be loaded.
QStringList guiMappings(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no /proc/%1/maps)").arg(pid)};
    QStringList found;
    static const QRegularExpression gui(
        QStringLiteral("libQt6Widgets|libQt6Gui|/platforms/|/platforminputcontexts/|/xcbglintegrations/|"
                       "WebEngine|tavubanner|libxcb|libwayland|libEGL|libGLX"));
    for (const QByteArray &line : maps.readAll().split('\n')) {
        if (gui.match(QString::fromUtf8(line)).hasMatch())
            found.append(QString::fromUtf8(line));
    }
    found.removeDuplicates();
    return found;
}

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class TestCommandDownload final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void downloadsThroughCuts_data();
    void downloadsThroughCuts();
    void continuesAfterAStop_data();
    void continuesAfterAStop();
    void refuses_data();
    void refuses();
    void savesSeveralOneAfterTheOther();
    void damagedVideo();
    void progressLineOnATerminal();

private:
    void startSite(const QStringList &arguments);
    QProcessEnvironment environment() const;
    void start(QProcess &process, const QStringList &arguments);
    Run run(const QStringList &arguments);
    QString diagnostics(const Run &run);
    int videoRequests();

    QTemporaryDir m_program{QDir::tempPath() + QStringLiteral("/tavu-cli-XXXXXX")};
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<DemoSiteRunner> m_site;
    QByteArray m_video;
};

void TestCommandDownload::initTestCase()
{
    if (!QFile::exists(kProgram) || !QFile::exists(kDownloadProgram) || !QFile::exists(kSite))
        QSKIP("the program or the demo site is not built (TAVU_BUILD_GUI off)");
    // A copy of a build keeps its settings file beside itself: this one, the test's own.
    QVERIFY(m_program.isValid());
    QVERIFY(QFile::copy(kProgram, m_program.filePath(QStringLiteral("TavuVDL"))));
    // With the program it hands a download over to, as a build and a package have them.
    QVERIFY(QFile::copy(kDownloadProgram, m_program.filePath(QStringLiteral("tavuvdl-download"))));
}

void TestCommandDownload::init()
{
    m_work = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tavu-cli-work-XXXXXX"));
    QVERIFY(m_work->isValid());
}

void TestCommandDownload::cleanup()
{
    m_site.reset();
    m_work.reset();
}

// The site on a free port, and the program's settings file with it as the proxy.
void TestCommandDownload::startSite(const QStringList &arguments)
{
    m_site = std::make_unique<DemoSiteRunner>();
    QString error;
    QVERIFY2(m_site->start(kSite, arguments, &error), qPrintable(error));
    m_video = readBytes(m_site->videoPath());
    QCOMPARE(qint64(m_video.size()), m_site->videoSize());
    writeBytes(m_program.filePath(QStringLiteral("TavuVDL.ini")),
               "[Proxy]\nEnable=1\nHost=127.0.0.1\nPort=" + QByteArray::number(m_site->port()) + "\n");
}

// No display of any kind, no proxy but the settings file's, Qt's platform left to itself.
QProcessEnvironment TestCommandDownload::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    clearProxyEnvironment(env);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_work->filePath(QStringLiteral("config")));
    return env;
}

void TestCommandDownload::start(QProcess &process, const QStringList &arguments)
{
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(m_work->path());
    process.start(m_program.filePath(QStringLiteral("TavuVDL")), arguments);
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
}

Run TestCommandDownload::run(const QStringList &arguments)
{
    QProcess process;
    start(process, arguments);
    Run result;
    if (!process.waitForFinished(120000)) {
        endProcess(process);
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QString TestCommandDownload::diagnostics(const Run &run)
{
    return QStringLiteral("status %1\nstdout:\n%2\nstderr:\n%3\nsite:\n%4")
        .arg(run.status)
        .arg(QString::fromUtf8(run.out), QString::fromUtf8(run.err), m_site ? m_site->output() : QString());
}

int TestCommandDownload::videoRequests()
{
    return int(m_site->requestsFor(m_site->videoUrl()).size());
}

// The demo video through replies cut every 100 kB, by closes and resets in turn, byte-exact,
// under the name the save dialog would propose, or the file named.
void TestCommandDownload::downloadsThroughCuts_data()
{
    QTest::addColumn<bool>("intoFolder");
    QTest::newRow("into a folder") << true;
    QTest::newRow("into a file named") << false;
}

void TestCommandDownload::downloadsThroughCuts()
{
    QFETCH(bool, intoFolder);
    startSite({QStringLiteral("--cut-every"), QStringLiteral("100000")});
    QVERIFY2(m_video.size() > 300000, "the demo video is too small to be cut several times");
    const QString saved = intoFolder ? m_work->filePath(m_site->title() + QStringLiteral(".flv"))
                                     : m_work->filePath(QStringLiteral("named.video"));

    const Run done = run({QStringLiteral("-o"), intoFolder ? m_work->path() : saved, m_site->playPageUrl()});
    QVERIFY2(done.status == kComplete, qPrintable(diagnostics(done)));
    QCOMPARE(done.out, QFile::encodeName(saved) + '\n');
    QVERIFY2(readBytes(saved) == m_video, "the saved file differs from the video");
    QVERIFY2(videoRequests() > 3, qPrintable(diagnostics(done)));
    // Not a terminal: a line at the start and one at the end, nothing redrawn.
    const QList<QByteArray> lines = done.err.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), "开始下载 " + QFile::encodeName(saved));
    QVERIFY2(lines.at(1).startsWith("下载完成 " + QFile::encodeName(saved))
                 && lines.at(1).endsWith("(100.0%)"),
             lines.at(1).constData());
    QVERIFY(!done.err.contains('\r'));
    if (keepsAttributes(m_work->path())) {
        const std::optional<DownloadRecord> record = recordOf(saved);
        QVERIFY(record);
        QCOMPARE(record->state, DownloadRecord::State::Verified);
        QCOMPARE(record->originUrl, m_site->playPageUrl());
    }
}

// Ctrl+C or SIGTERM midway: the bytes and the record stay, the status says so, and the same
// command continues from there.
void TestCommandDownload::continuesAfterAStop_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("restart"); // the second run is given --restart
    QTest::newRow("Ctrl+C") << int(SIGINT) << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("Ctrl+C, then --restart starts again") << int(SIGINT) << true;
}

void TestCommandDownload::continuesAfterAStop()
{
    QFETCH(int, signal);
    QFETCH(bool, restart);
    if (!keepsAttributes(m_work->path()))
        QSKIP("the working folder's file system keeps no user attributes");
    startSite({QStringLiteral("--rate"), QStringLiteral("200000")});
    const QString saved = m_work->filePath(m_site->title() + QStringLiteral(".flv"));
    const QStringList arguments{QStringLiteral("--output"), m_work->path(), m_site->playPageUrl()};

    QProcess first;
    start(first, arguments);
    QTRY_VERIFY_WITH_TIMEOUT(recordOf(saved) && QFileInfo(saved).size() >= 100000, 30000);
    QCOMPARE(guiMappings(first.processId()), QStringList());
    QVERIFY(::kill(pid_t(first.processId()), signal) == 0);
    QVERIFY(first.waitForFinished(30000));
    const QByteArray err = first.readAllStandardError();
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QVERIFY2(first.exitCode() == kInterrupted, err.constData());
    QCOMPARE(first.readAllStandardOutput(), QByteArray());
    QVERIFY2(err.contains("下载已中断"), err.constData());
    const QByteArray held = readBytes(saved);
    QVERIFY(held.size() >= 100000 && held.size() < m_video.size());
    QVERIFY2(held == m_video.left(held.size()), "the stopped download left bytes that are not the video's");
    const std::optional<DownloadRecord> left = recordOf(saved);
    QVERIFY(left);
    QCOMPARE(left->state, DownloadRecord::State::Partial);
    QCOMPARE(left->total, qint64(m_video.size()));

    startSite({});
    const Run second = run(restart ? arguments + QStringList{QStringLiteral("--restart")} : arguments);
    QVERIFY2(second.status == kComplete, qPrintable(diagnostics(second)));
    QVERIFY2(second.err.contains("是此视频未完成的下载"), second.err.constData());
    QVERIFY2(second.err.contains(restart ? "按 --restart 重新下载，替换该文件" : "从中断处继续下载"),
             second.err.constData());
    QVERIFY2(readBytes(saved) == m_video, "the continued file differs from the video");
    const QList<SiteRequest> video = m_site->requestsFor(m_site->videoUrl());
    QVERIFY2(!video.isEmpty(), qPrintable(diagnostics(second)));
    QCOMPARE(video.first().range, restart ? QString() : QStringLiteral("bytes=%1-").arg(held.size()));
    QCOMPARE(recordOf(saved)->state, DownloadRecord::State::Verified);
}

// What the command line refuses, and what it leaves untouched then.
void TestCommandDownload::refuses_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("an existing file without --overwrite")
        << QStringLiteral("existing") << kFailed << QByteArray("要替换它，请加上 --overwrite");
    QTest::newRow("another file replaced with --overwrite")
        << QStringLiteral("overwrite") << kComplete << QByteArray("下载完成");
    QTest::newRow("several addresses into a file")
        << QStringLiteral("several") << kUsage << QByteArray("给出多个地址时，-o 必须是一个已有的文件夹");
    QTest::newRow("an address that is no play page")
        << QStringLiteral("notPlayPage") << kFailed << QByteArray("地址不是Tavu视频展示页#1");
    QTest::newRow("a page the site does not have")
        << QStringLiteral("missingPage") << kFailed << QByteArray("获取页面信息失败");
    QTest::newRow("a folder that does not exist")
        << QStringLiteral("noFolder") << kFailed << QByteArray("创建文件 ");
}

void TestCommandDownload::refuses()
{
    QFETCH(QString, what);
    QFETCH(int, status);
    QFETCH(QByteArray, message);
    startSite({});
    const QString file = m_work->filePath(QStringLiteral("video.flv"));
    const QByteArray other("not this video");
    writeBytes(file, other);

    QStringList arguments{QStringLiteral("-o"), file, m_site->playPageUrl()};
    if (what == QLatin1String("overwrite"))
        arguments << QStringLiteral("--overwrite");
    else if (what == QLatin1String("several"))
        arguments << m_site->playPageUrl();
    else if (what == QLatin1String("notPlayPage"))
        arguments[2] = m_site->notAPlayPageUrl();
    else if (what == QLatin1String("missingPage"))
        arguments[2] = QStringLiteral("http://www.tavu.example/no/such/page");
    else if (what == QLatin1String("noFolder"))
        arguments[1] = m_work->filePath(QStringLiteral("no/such/folder/video.flv"));
    const Run done = run(arguments);

    QVERIFY2(done.status == status, qPrintable(diagnostics(done)));
    QVERIFY2(done.err.contains(message), qPrintable(diagnostics(done)));
    if (status == kComplete) {
        QCOMPARE(done.out, QFile::encodeName(file) + '\n');
        QVERIFY(readBytes(file) == m_video);
        return;
    }
    QCOMPARE(done.out, QByteArray());
    QCOMPARE(readBytes(file), other);
    QCOMPARE(videoRequests(), 0);
    if (status == kUsage)
        QCOMPARE(m_site->requests().size(), 0);
}

// Two addresses into a folder, one after the other: the first is saved although the second
// fails, the second page is asked for as the first was, and the status tells of the failure.
void TestCommandDownload::savesSeveralOneAfterTheOther()
{
    // Cut, so that the first video ends on a resumed request.
    startSite({QStringLiteral("--cut-every"), QStringLiteral("400000")});
    const Run done = run(
        {QStringLiteral("-o"), m_work->path(), m_site->playPageUrl(), m_site->notAPlayPageUrl()});
    const QString saved = m_work->filePath(m_site->title() + QStringLiteral(".flv"));
    QVERIFY2(done.status == kFailed, qPrintable(diagnostics(done)));
    QCOMPARE(done.out, QFile::encodeName(saved) + '\n');
    QVERIFY(readBytes(saved) == m_video);
    QVERIFY2(done.err.contains(m_site->notAPlayPageUrl().toUtf8() + "：地址不是Tavu视频展示页#1"),
             qPrintable(diagnostics(done)));
    // The page of the second address is fetched only once the first video is saved.
    const QList<SiteRequest> requests = m_site->requests();
    QVERIFY(!requests.isEmpty());
    QCOMPARE(requests.last().url, m_site->notAPlayPageUrl());
    // Asked for as the window asks for a page: whole, whatever the video's requests carried.
    QCOMPARE(requests.last().range, QString());
}

// A video the server holds damaged is saved whole, but its status and message say so.
void TestCommandDownload::damagedVideo()
{
    QTemporaryDir media;
    QVERIFY(media.isValid());
    startSite({});
    // The server's copy ends inside its last tag.
    const QByteArray damaged = m_video.left(m_video.size() - 1000);
    const QString source = media.filePath(QStringLiteral("damaged.flv"));
    writeBytes(source, damaged);
    startSite({QStringLiteral("--flv"), source});
    QCOMPARE(m_video, damaged);
    const QString saved = m_work->filePath(QStringLiteral("v.flv"));

    const Run done = run({QStringLiteral("-o"), saved, m_site->playPageUrl()});
    QVERIFY2(done.status == kDamaged, qPrintable(diagnostics(done)));
    QCOMPARE(done.out, QFile::encodeName(saved) + '\n');
    QVERIFY(readBytes(saved) == damaged);
    QVERIFY2(done.err.contains("是完整的：服务器上的文件不完整或已损坏"), qPrintable(diagnostics(done)));
}

// On a terminal (a pseudo-terminal that script(1) gives it) the figures are one line, redrawn
// in place, that ends at 100%.
void TestCommandDownload::progressLineOnATerminal()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed");
    startSite({QStringLiteral("--rate"), QStringLiteral("1000000")});
    const QString saved = m_work->filePath(QStringLiteral("v.flv"));
    const QString typescript = m_work->filePath(QStringLiteral("typescript"));
    QStringList words{m_program.filePath(QStringLiteral("TavuVDL")), QStringLiteral("-o"), saved,
                      m_site->playPageUrl()};
    for (QString &word : words)
        word = QLatin1Char('\'') + word + QLatin1Char('\'');

    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(script, {QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("-c"),
                           words.join(QLatin1Char(' ')), typescript});
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitCode(), kComplete);
    QVERIFY(readBytes(saved) == m_video);
    const QString shown = QString::fromUtf8(readBytes(typescript));
    // Each drawing returns to the line's start, writes the figures and erases what is left.
    static const QRegularExpression drawing(
        QStringLiteral("\r[^\r\n]+  已完成: [^\r\n(]+\\(([0-9]+\\.[0-9])%\\)  速度: [^\r\n]+/秒\x1b\\[K"));
    QList<double> percentages;
    for (auto it = drawing.globalMatch(shown); it.hasNext();)
        percentages.append(it.next().captured(1).toDouble());
    // The video takes over a second at this rate: a few drawings a second are several.
    QVERIFY2(percentages.size() >= 3, qPrintable(shown));
    QVERIFY2(std::is_sorted(percentages.cbegin(), percentages.cend()), qPrintable(shown));
    QCOMPARE(percentages.last(), 100.0);
    // The last drawing stays, and the end's own line follows it.
    QVERIFY2(shown.contains(QStringLiteral("(100.0%)  速度: ")), qPrintable(shown));
    QVERIFY2(shown.contains(QRegularExpression(QStringLiteral("\x1b\\[K\r?\n下载完成 "))), qPrintable(shown));
}

QTEST_GUILESS_MAIN(TestCommandDownload)
#include "tst_commanddownload.moc"
