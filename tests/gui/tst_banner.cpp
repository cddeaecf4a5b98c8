#include "ScriptedServer.h"

#include "banner/Banner.h"
#include "banner/BannerPage.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <optional>

#include <unistd.h>

namespace {

// The loading note exactly as the product shows it.
const QString Placeholder = QStringLiteral(
    "<table border=\"0\" width=\"100%\" height=\"100%\" border=\"0\"><tr><td align=\"center\" "
    "style=\"font-size:9pt;\">正在加载精彩广告……<br><small>(这个过程并不影响您使用本软件)</small>"
    "</td></tr></table>");

QString jsString(const QString &text)
{
    const QString json = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    return json.mid(1, json.size() - 2);
}

// Runs a script in the page and waits for its result.
QVariant evaluate(QWebEngineView &view, const QString &script)
{
    std::optional<QVariant> result;
    view.page()->runJavaScript(script, [&result](const QVariant &value) { result = value; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000))
        return QVariant(QStringLiteral("<no answer>"));
    return *result;
}

bool load(QWebEngineView &view, const QUrl &url, bool expectOk = true)
{
    QSignalSpy finished(&view, &QWebEngineView::loadFinished);
    view.setUrl(url);
    if (!finished.wait(30000))
        return false;
    return finished.first().first().toBool() == expectOk;
}

// The styling runs asynchronously; its background is its third change and the address test its
// last, in one script, so once the background shows the whole script has run.
bool waitForStyling(QWebEngineView &view)
{
    return QTest::qWaitFor(
        [&] {
            return evaluate(view, "document.body ? document.body.style.backgroundColor : ''").toString()
                   == QLatin1String("rgb(240, 240, 240)");
        },
        20000);
}

bool noMessageBoxes()
{
    if (QApplication::activeModalWidget())
        return false;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(w))
            return false;
    return true;
}

const char *const StylesScript =
    "JSON.stringify({"
    " border: document.body.style.borderStyle,"
    " computedBorder: getComputedStyle(document.body).borderTopStyle,"
    " background: getComputedStyle(document.body).backgroundColor,"
    " bodyOverflow: getComputedStyle(document.body).overflow,"
    " rootOverflow: getComputedStyle(document.documentElement).overflow,"
    " scrollbarWidth: Math.round(window.innerWidth - window.visualViewport.width),"
    " scrollbarHeight: Math.round(window.innerHeight - window.visualViewport.height)"
    "})";

void verifyStyled(QWebEngineView &view)
{
    const QString json = evaluate(view, StylesScript).toString();
    const QVariantMap styles = QJsonDocument::fromJson(json.toUtf8()).toVariant().toMap();
    QCOMPARE(styles.value("border").toString(), QStringLiteral("none"));
    QCOMPARE(styles.value("computedBorder").toString(), QStringLiteral("none"));
    QCOMPARE(styles.value("background").toString(), QStringLiteral("rgb(240, 240, 240)"));
    QCOMPARE(styles.value("bodyOverflow").toString(), QStringLiteral("hidden"));
    QCOMPARE(styles.value("rootOverflow").toString(), QStringLiteral("hidden"));
    QCOMPARE(styles.value("scrollbarWidth").toInt(), 0);
    QCOMPARE(styles.value("scrollbarHeight").toInt(), 0);
}

} // namespace

class tst_Banner : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void engineEnvironment();
    void placeholderText();
    void blankPageGetsTheLoadingNote();
    void otherPagesAreStyledButKeepTheirContent_data();
    void otherPagesAreStyledButKeepTheirContent();
    void unreachablePageShowsNoMessage();
    void noUnsandboxedZygote();

private:
    std::optional<QWebEngineView> m_view;
};

void tst_Banner::init()
{
    m_view.emplace();
    m_view->resize(468, 60);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(&*m_view));
}

void tst_Banner::cleanup()
{
    m_view.reset();
}

void tst_Banner::engineEnvironment()
{
    // main() ran prepareWebEngineEnvironment() before the application existed. The shared GL
    // context is no longer its part: the banner's loader sets it up (tst_glstart), and here the
    // engine, linked into the test, sets up its own as the application starts.
    if (geteuid() == 0)
        QCOMPARE(qgetenv("QTWEBENGINE_DISABLE_SANDBOX"), QByteArray("1"));
}

void tst_Banner::placeholderText()
{
    QCOMPARE(Placeholder.size(), 165);
    QCOMPARE(Placeholder.count(QChar(0x2026)), 2);
    QCOMPARE(bannerPlaceholderHtml(), Placeholder);
}

void tst_Banner::blankPageGetsTheLoadingNote()
{
    QVERIFY(load(*m_view, QUrl("about:blank")));
    QCOMPARE(evaluate(*m_view, "document.URL").toString(), QStringLiteral("about:blank"));

    StyleBannerPage(&*m_view);
    QVERIFY(waitForStyling(*m_view));
    verifyStyled(*m_view);

    // The body holds exactly what the note's HTML parses to (the parser drops the repeated
    // border attribute and adds a tbody, so the text itself cannot be read back).
    const QString sameAsNote =
        QStringLiteral("(function () { var probe = document.createElement('body'); probe.innerHTML = %1;"
                       " return probe.innerHTML === document.body.innerHTML; })()")
            .arg(jsString(Placeholder));
    QCOMPARE(evaluate(*m_view, sameAsNote).toBool(), true);
    QCOMPARE(evaluate(*m_view, "document.body.textContent").toString(),
             QStringLiteral("正在加载精彩广告……(这个过程并不影响您使用本软件)"));
    QCOMPARE(evaluate(*m_view, "getComputedStyle(document.querySelector('td')).fontSize").toString(),
             QStringLiteral("12px"));

    // Styling the same document again changes nothing.
    StyleBannerPage(&*m_view);
    QVERIFY(waitForStyling(*m_view));
    QCOMPARE(evaluate(*m_view, sameAsNote).toBool(), true);
}

void tst_Banner::otherPagesAreStyledButKeepTheirContent_data()
{
    QTest::addColumn<QString>("where"); // "server": a page from a local server
    QTest::newRow("advertisement page larger than the strip") << "server";
    QTest::newRow("blank page with a fragment") << "fragment";
}

void tst_Banner::otherPagesAreStyledButKeepTheirContent()
{
    QFETCH(QString, where);
    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &) {
        return ScriptedReply::ok(
            "<html><body style=\"border: 3px solid red; background: white\">"
            "<div id=\"ad\" style=\"width: 1200px; height: 600px\">AD</div></body></html>",
            {{"Content-Type", "text/html; charset=utf-8"}});
    });

    QString marker;
    if (where == "server") {
        QVERIFY(load(*m_view, QUrl(server.baseUrl() + "/AdPage/TavuVideoDL_0.9_Top.htm")));
        marker = QStringLiteral("<div id=\"ad\"");
        // The page is larger than the strip: before styling it can scroll.
        QVERIFY(evaluate(*m_view, "window.innerWidth - window.visualViewport.width >= 1"
                                  " && window.innerHeight - window.visualViewport.height >= 1")
                    .toBool());
    } else {
        QVERIFY(load(*m_view, QUrl("about:blank#top")));
        QCOMPARE(evaluate(*m_view, "document.URL").toString(), QStringLiteral("about:blank#top"));
        evaluate(*m_view, "document.body.innerHTML = '<p id=\"mine\">mine</p>'; true");
        marker = QStringLiteral("<p id=\"mine\">mine</p>");
    }
    const QString before = evaluate(*m_view, "document.body.innerHTML").toString();
    QVERIFY(before.contains(marker));

    StyleBannerPage(&*m_view);
    QVERIFY(waitForStyling(*m_view));
    verifyStyled(*m_view);
    QCOMPARE(evaluate(*m_view, "document.body.innerHTML").toString(), before);
}

void tst_Banner::unreachablePageShowsNoMessage()
{
    QUrl unreachable;
    {
        ScriptedServer closed;
        QVERIFY(closed.start());
        unreachable = QUrl(closed.baseUrl() + "/AdPage/TavuVideoDL_0.9_Top.htm");
    } // stopped: the port now refuses connections

    QVERIFY(load(*m_view, QUrl("about:blank")));
    StyleBannerPage(&*m_view);
    QVERIFY(waitForStyling(*m_view));

    QVERIFY(load(*m_view, unreachable, false));
    StyleBannerPage(&*m_view); // as the window does on every completed load
    // The engine's own error page takes the place of the advertisement: styled, but without
    // the loading note, and nothing is reported.
    QVERIFY(waitForStyling(*m_view));
    verifyStyled(*m_view);
    QVERIFY(evaluate(*m_view, "document.URL").toString() != QLatin1String("about:blank"));
    QVERIFY(!evaluate(*m_view, "document.body.innerHTML")
                 .toString()
                 .contains(QStringLiteral("正在加载精彩广告")));
    QVERIFY(noMessageBoxes());
}

// Of the engine's zygotes, this process starts only the sandboxed one: the unsandboxed one held
// memory for helpers that run in this process anyway.
void tst_Banner::noUnsandboxedZygote()
{
    QVERIFY(load(*m_view, QUrl("about:blank")));
    const QString self = QString::number(getpid());
    QStringList zygotes;
    for (const QFileInfo &entry : QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(entry.filePath() + QStringLiteral("/stat"));
        QFile cmdline(entry.filePath() + QStringLiteral("/cmdline"));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        // The parent is the second field after the name in parentheses.
        const QByteArray fields = stat.readAll();
        const QList<QByteArray> rest = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        if (rest.size() < 2 || rest[1] != self.toLatin1())
            continue;
        const QByteArray command = cmdline.readAll().replace('\0', ' ');
        if (command.contains("--type=zygote"))
            zygotes.append(QString::fromLocal8Bit(command.left(120)));
    }
    QVERIFY2(!zygotes.isEmpty(), "no zygote found under this process");
    QVERIFY2(!zygotes.join(QLatin1Char('\n')).contains(QLatin1String("--no-zygote-sandbox")),
             qPrintable(zygotes.join(QLatin1Char('\n'))));
}

int main(int argc, char **argv)
{
    prepareWebEngineEnvironment();
    QApplication app(argc, argv);
    tst_Banner test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_banner.moc"
