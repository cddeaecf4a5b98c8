// The real program as a screen reader reads it: its tree over the accessibility bus (AT-SPI),
// with the banner loaded, read from outside while the program is driven with the keyboard.
#include "tst_accessibility/AtSpi.h"

#include "Desktop.h"
#include "DemoSiteRunner.h"
#include "PrivateBus.h"
#include "ProgramRunner.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTest>

#include <functional>

namespace {

// These texts are compared exactly with what the program shows, so a change of wording there,
// including the "(U):" of the address box, must be repeated here.
const QString kAppName = QStringLiteral("TavuVDL");
const QString kWindowTitle = QStringLiteral("Tavu视频下载器");
const QString kSaveDialogTitle = QStringLiteral("保存到");
const QString kAddressBoxName = QStringLiteral("播放页面(U):");
const QString kThumbnailName = QStringLiteral("视频缩略图");

// Tests the condition at once, then about every 100 ms; qWait keeps this process's events running
// meanwhile. The time limit is looked at only between calls, so a slow condition can overrun it.
// After the limit the condition gets one last try.
bool waitFor(const std::function<bool()> &cond, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired())
            return cond();
        QTest::qWait(100);
    }
    return true;
}

QString describe(const QList<AccessibleNode> &nodes)
{
    QString text;
    for (const AccessibleNode &node : nodes)
        text += QLatin1Char('\n') + node.describe();
    return text;
}

QList<AccessibleNode> focusedIn(const QList<AccessibleNode> &nodes)
{
    QList<AccessibleNode> focused;
    for (const AccessibleNode &node : nodes)
        if (node.focused())
            focused.append(node);
    return focused;
}

// The result points into the caller's list and is valid only while that list lives unchanged. When
// a temporary such as tree() is passed, the pointer may only be compared with null in the same
// expression.
const AccessibleNode *find(const QList<AccessibleNode> &nodes, const std::function<bool(const AccessibleNode &)> &is)
{
    for (const AccessibleNode &node : nodes)
        if (is(node))
            return &node;
    return nullptr;
}

bool isAddressBox(const AccessibleNode &node)
{
    return node.role == QLatin1String("text") && node.name == kAddressBoxName;
}

} // namespace

// One program, started in initTestCase, serves all the tests, which Qt Test runs in the order they
// are declared. The thumbnail test belongs last: it opens a play page and saves a video, which
// changes the state the others read.
class TestAccessibility final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void offersOnlyTheShownWindow();
    void focusIsWhereTheKeyboardIs();
    void namesTheProgressBar();
    void namesTheShownThumbnail();

private:
    QList<AccessibleNode> tree() const { return m_reader.tree(kAppName); }
    QString diagnostics();

    // Members are destroyed in reverse order of declaration, so moving one changes the shutdown
    // order.
    DemoSiteRunner m_site;
    PrivateBus m_session;
    AccessibilityBus m_accessibility;
    AtSpiReader m_reader;
    ProgramRunner m_program; // stopped first, while its buses still run
    // 0 means that the window has not been found.
    qulonglong m_mainWindow = 0;
};

// Reads the tree afresh, so it may show a later state than the one the failed condition saw.
QString TestAccessibility::diagnostics()
{
    return QStringLiteral("\n--- tree ---%1\n--- program ---\n%2").arg(describe(tree()), m_program.output());
}

void TestAccessibility::initTestCase()
{
    // A skip here skips every test in the class, not just this function.
    for (const QString &why : {Desktop::unavailableReason(), AccessibilityBus::unavailableReason()})
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    const QString here = QCoreApplication::applicationDirPath();
    QString error;
    // Each step needs the one before: the accessibility bus takes the session bus's address, the
    // reader connects to the accessibility bus, and the program needs the site's port and trust
    // file.
    QVERIFY2(m_site.start(here + QStringLiteral("/tavu-demo-site"), {}, &error), qPrintable(error));
    QVERIFY2(m_session.start(&error), qPrintable(error));
    QVERIFY2(m_accessibility.start(m_session.address(), &error), qPrintable(error));
    QVERIFY2(m_reader.connect(m_accessibility.address(), &error), qPrintable(error));

    QProcessEnvironment env;
    // Puts the program on the private session bus instead of the one of the desktop running the
    // test.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_session.address());
    m_program.setTrustFile(m_site.trustFile());
    QVERIFY2(m_program.prepare(here + QStringLiteral("/TavuVDL"), m_site.port(), &error), qPrintable(error));
    QVERIFY2(m_program.start(m_site.port(), &error, env), qPrintable(error));
    QVERIFY2(waitFor(
                 [&] {
                     const QList<qulonglong> found = Desktop::windows(m_program.pid(), kWindowTitle);
                     // Exactly one window must carry the title; with none or two the wait goes on.
                     m_mainWindow = found.size() == 1 ? found.constFirst() : 0;
                     return m_mainWindow != 0;
                 },
                 60000),
             qPrintable(QStringLiteral("the main window did not appear") + diagnostics()));
    // The banner is in place once its browser asks for the advertisement.
    QVERIFY2(waitFor([&] { return !m_site.requestsFor(m_site.adPageUrl()).isEmpty(); }, 60000),
             qPrintable(QStringLiteral("the banner did not load") + diagnostics()));
    // A window on the screen need not be in the tree yet. Waiting for the address box lets the
    // tests that follow read the tree without waiting themselves.
    QVERIFY2(waitFor([&] { return find(tree(), isAddressBox) != nullptr; }, 30000),
             qPrintable(QStringLiteral("the window is not in the accessibility tree") + diagnostics()));
}

// The browser renders through a window nobody sees; a reader's list of windows has only the
// main window.
void TestAccessibility::offersOnlyTheShownWindow()
{
    const QList<AccessibleNode> nodes = tree();
    QStringList topLevel;
    for (const AccessibleNode &node : nodes)
        if (node.depth == 0)
            topLevel.append(node.name);
    // The whole list is compared, so an extra window, a missing one or a second with the same
    // title all fail.
    QVERIFY2(topLevel == QStringList{kWindowTitle}, qPrintable(describe(nodes)));
}

// One object is focused: the address box at start, the banner's page only while the keyboard
// is in the banner, and the address box alone again once the keyboard is back.
void TestAccessibility::focusIsWhereTheKeyboardIs()
{
    // At start: once the window has the keyboard, its address box alone is focused.
    QList<AccessibleNode> nodes;
    QVERIFY2(waitFor([&] { return find(focusedIn(tree()), isAddressBox) != nullptr; }, 30000),
             qPrintable(QStringLiteral("the address box did not get the keyboard") + diagnostics()));
    // The wait above accepts the address box among several focused objects; this fresh read
    // requires it to be the only one.
    nodes = tree();
    QList<AccessibleNode> focused = focusedIn(nodes);
    QVERIFY2(focused.size() == 1 && isAddressBox(focused.constFirst()), qPrintable(describe(nodes)));

    // Backwards from the first control wraps round to the banner, the last.
    QVERIFY(Desktop::focus(m_mainWindow));
    QVERIFY(Desktop::key({QStringLiteral("shift+Tab")}));
    QVERIFY2(waitFor(
                 [&] {
                     // Kept outside the lambda so that the failure message shows the last tree the
                     // condition examined.
                     nodes = tree();
                     focused = focusedIn(nodes);
                     // Both halves are needed: the page must have gained the focus and the address
                     // box must have lost it. Other focused objects are tolerated here, unlike at
                     // start and after the return.
                     return find(focused, [](const AccessibleNode &n) { return n.role == QLatin1String("web document"); })
                            && !find(focused, isAddressBox);
                 },
                 60000),
             qPrintable(QStringLiteral("the banner's page did not take the focus") + describe(nodes)));

    QVERIFY(Desktop::key({QStringLiteral("Tab")}));
    QVERIFY2(waitFor([&] { return find(focusedIn(tree()), isAddressBox) != nullptr; }, 30000),
             qPrintable(QStringLiteral("the address box did not take the focus back") + diagnostics()));
    nodes = tree();
    focused = focusedIn(nodes);
    QVERIFY2(focused.size() == 1, qPrintable(describe(nodes)));
}

void TestAccessibility::namesTheProgressBar()
{
    const QList<AccessibleNode> nodes = tree();
    const AccessibleNode *bar = find(nodes, [](const AccessibleNode &n) { return n.role == QLatin1String("progress bar"); });
    // Checked before use, because find returns null when nothing matches.
    QVERIFY2(bar, qPrintable(describe(nodes)));
    QCOMPARE(bar->name, QStringLiteral("已完成"));
}

// Unnamed while there is no picture; named once the video's thumbnail is shown.
void TestAccessibility::namesTheShownThumbnail()
{
    // Matches by name alone, whatever the role, so a picture without its name counts as absent.
    auto isThumbnail = [](const AccessibleNode &n) { return n.name == kThumbnailName; };
    QList<AccessibleNode> nodes = tree();
    QVERIFY2(!find(nodes, isThumbnail), qPrintable(describe(nodes)));

    // The address typed below must land in the address box, so the test waits until that box has
    // the keyboard.
    QVERIFY2(waitFor([&] { return find(focusedIn(tree()), isAddressBox) != nullptr; }, 30000),
             qPrintable(QStringLiteral("the address box does not have the keyboard") + diagnostics()));
    QVERIFY(Desktop::focus(m_mainWindow));
    QVERIFY(Desktop::type(m_site.playPageUrl()));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));
    qulonglong dialog = 0;
    QVERIFY2(waitFor(
                 [&] {
                     const QList<qulonglong> found = Desktop::windows(m_program.pid(), kSaveDialogTitle);
                     dialog = found.isEmpty() ? 0 : found.constFirst();
                     return dialog != 0;
                 },
                 60000),
             qPrintable(QStringLiteral("no save dialog") + diagnostics()));
    QVERIFY(Desktop::focus(dialog));
    // Home puts the cursor before the name already in the field, so the folder typed next goes in
    // front of it: x.flv becomes the work folder, a slash and x.flv.
    QVERIFY(Desktop::key({QStringLiteral("Home")}));
    QVERIFY(Desktop::type(m_program.workDir() + QLatin1Char('/')));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));

    QVERIFY2(waitFor(
                 [&] {
                     // The list outlives the wait because the size check at the end looks up the
                     // thumbnail in it again.
                     nodes = tree();
                     return find(nodes, isThumbnail) != nullptr;
                 },
                 60000),
             qPrintable(QStringLiteral("no thumbnail was named") + diagnostics()));
    // The site reports a request after it has answered it.
    QVERIFY2(waitFor([&] { return !m_site.requestsFor(m_site.thumbnailUrl()).isEmpty(); }, 30000),
             qPrintable(diagnostics()));
    // The picture must have been fetched exactly once; a second request for it fails the test.
    QCOMPARE(m_site.requestsFor(m_site.thumbnailUrl()).size(), 1);
    // find cannot return null here: the wait succeeded on this same list, and nodes has not been
    // assigned since.
    QCOMPARE(m_reader.extents(*find(nodes, isThumbnail)).size(), QSize(120, 90));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
