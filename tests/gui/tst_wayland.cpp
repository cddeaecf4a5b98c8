// The window natively on Wayland: Qt's Wayland platform plugin and no X display at all, so that
// nothing can fall back to X11. The window tests run there as they run on X11: whole downloads
// with the save dialog, message boxes, the thumbnail, closing and the settings dialog during a
// transfer (the anti-freeze), the session bus, and the banner's web engine on weston's headless
// back-end; drops and the clipboard at start on weston nested in the X display, which has a seat
// as a desktop has (Qt's Wayland clipboard takes nothing without one).
//
// The program itself is started on the headless compositor too; with no input device there it
// cannot be driven from outside, so its downloads are the window tests' (tst_endtoend drives it
// on the nested compositor).
//
// Left out: the keyboard and focus tests, and key presses into a line edit, which crash Qt 6.4's
// Wayland client when there is no input device at all. A real Wayland session always has a seat.
#include "ScriptedServer.h"
#include "WestonCompositor.h"
#include "tavu_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class tst_Wayland final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowTestsRunNatively_data();
    void windowTestsRunNatively();
    void programRunsNatively();

private:
    static QProcessEnvironment waylandEnvironment(const WestonCompositor &weston);

    WestonCompositor m_weston;
    std::unique_ptr<WestonCompositor> m_nested; // started for the first test that needs a seat
};

void tst_Wayland::initTestCase()
{
    const QString why = WestonCompositor::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    QString error;
    QVERIFY2(m_weston.start(WestonCompositor::Backend::Headless, &error), qPrintable(error));
}

void tst_Wayland::cleanupTestCase()
{
    QVERIFY2(m_weston.isRunning(),
             qPrintable(QStringLiteral("the compositor went away:\n") + m_weston.output()));
    if (m_nested)
        QVERIFY2(m_nested->isRunning(),
                 qPrintable(QStringLiteral("the nested compositor went away:\n") + m_nested->output()));
}

void tst_Wayland::windowTestsRunNatively_data()
{
    QTest::addColumn<QString>("test");
    QTest::addColumn<QStringList>("functions"); // empty: all of them
    QTest::addColumn<bool>("seat");             // on the nested compositor, which has one

    QTest::newRow("downloads: save dialog, error boxes, open buttons, Downloads folder")
        << "tst_mainwindow"
        << QStringList{"openButtons",   "videoErrorThenSecondStart", "serverFileChanged", "saveDialogFolder",
                       "savedFileGone", "outsideTextIsPlain"}
        << false;
    QTest::newRow("anti-freeze: closing and the settings dialog during a transfer")
        << "tst_mainwindow" << QStringList{"closingRule", "closeDuringTransfer", "settingsDuringDownload"}
        << false;
    QTest::newRow("download with thumbnail, file manager and fallbacks on the session bus")
        << "tst_desktop" << QStringList{"showInFolder", "nothingAnswers"} << false;
    QTest::newRow("started with an address") << "tst_mainwindow" << QStringList{"startAddress"} << false;
    QTest::newRow("banner: the web engine's strip") << "tst_banner" << QStringList() << false;
    // Where a desktop has them, with a seat: without one Qt's Wayland clipboard takes nothing.
    QTest::newRow("drops on the address box, refused elsewhere and while busy")
        << "tst_mainwindow"
        << QStringList{"dropOnAddressBox", "dropRefusedWhileBusyAndAfter", "dropOnBannerRefused"} << true;
    // Weston offers no primary selection, so the row about it has nothing to tell apart.
    QTest::newRow("the clipboard at start")
        << "tst_mainwindow"
        << QStringList{"clipboardAtStart:a play page", "clipboardAtStart:another address",
                       "clipboardAtStart:text", "clipboardAtStart:two play pages"}
        << true;
}

void tst_Wayland::windowTestsRunNatively()
{
    QFETCH(QString, test);
    QFETCH(QStringList, functions);
    QFETCH(bool, seat);

    const QString program = QCoreApplication::applicationDirPath() + QLatin1Char('/') + test;
    if (!QFileInfo(program).isExecutable())
        QSKIP(qPrintable(program + QStringLiteral(" is not built")));
    WestonCompositor *weston = &m_weston;
    if (seat) {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("no X display to nest a compositor with a seat in");
        if (!m_nested) {
            m_nested = std::make_unique<WestonCompositor>();
            QString error;
            QVERIFY2(m_nested->start(WestonCompositor::Backend::X11, &error), qPrintable(error));
        }
        weston = m_nested.get();
    }
    QProcess run;
    run.setProcessEnvironment(waylandEnvironment(*weston));
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(program, QStringList{QStringLiteral("-platform"), QStringLiteral("wayland")} + functions);
    QVERIFY(run.waitForStarted(10000));
    if (!run.waitForFinished(240000)) {
        run.kill();
        run.waitForFinished(5000);
        QFAIL(qPrintable(test + QStringLiteral(" did not finish:\n") + QString::fromUtf8(run.readAll())));
    }
    const QString output = QString::fromUtf8(run.readAll());
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, qPrintable(output));
    QVERIFY2(output.contains(QLatin1String(", 0 failed, 0 skipped")), qPrintable(output));
    QVERIFY2(weston->isRunning(), "the compositor went away");
}

QProcessEnvironment tst_Wayland::waylandEnvironment(const WestonCompositor &weston)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY")); // no X11 to fall back on
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), weston.runtimeDir());
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), weston.socketName());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    return env;
}

// The program itself, started as a user starts it: its window comes up on Wayland with the
// Wayland plugin (no X11 plugin loaded) and its banner's web engine fetches the advertisement.
void tst_Wayland::programRunsNatively()
{
    const QString binary = QCoreApplication::applicationDirPath() + QStringLiteral("/TavuVDL");
    if (!QFileInfo(binary).isExecutable())
        QSKIP("TavuVDL is not built");
    const QUrl adPage(QStringLiteral(TAVU_AD_PAGE_URL));
    ScriptedServer site; // the web engine's proxy: the advertisement comes from here
    QVERIFY(site.start());
    site.setHandler([](const RecordedRequest &) {
        return ScriptedReply::ok("<html><body>ad</body></html>", {{"Content-Type", "text/html"}});
    });

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = waylandEnvironment(m_weston);
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
               QStringLiteral("--proxy-server=http://127.0.0.1:%1 --disable-gpu").arg(site.port()));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setWorkingDirectory(home.path());
    program.start(binary, {});
    QVERIFY(program.waitForStarted(10000));
    const auto stop = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(10000)) {
            program.kill();
            program.waitForFinished(5000);
        }
    });

    auto adFetched = [&] {
        for (const RecordedRequest &r : site.requests()) {
            if (r.host() == adPage.host().toUtf8() && r.path() == adPage.path().toUtf8())
                return true;
        }
        return false;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(adFetched() || program.state() == QProcess::NotRunning,
                              "the banner did not fetch the advertisement", 60000);
    QVERIFY2(program.state() == QProcess::Running, qPrintable(QString::fromUtf8(program.readAll())));
    QVERIFY(adFetched());

    QFile maps(QStringLiteral("/proc/%1/maps").arg(program.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(mapped.contains("libqwayland-"), "the Wayland platform plugin is not loaded");
    QVERIFY2(!mapped.contains("libqxcb.so"), "the X11 platform plugin is loaded");
}

QTEST_MAIN(tst_Wayland)
#include "tst_wayland.moc"
