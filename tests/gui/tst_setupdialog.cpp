/*
 * Drives TForm_Setup through its own widgets and checks both what it shows and the exact bytes it
 * leaves in a temporary ini file. Widgets are found by object name, so those names are part of
 * what the tests rely on. The init slot runs before every data row and gives it a fresh folder, so
 * the ini file is absent until a test writes it or the dialog saves. A modal message box holds up
 * the click that raised it, so a BoxAnswerer has to be alive before that click; it notes what the
 * box said and then dismisses it.
 */
#include "settings/IniFile.h"
#include "settings/PasswordVault.h"
#include "settings/ProxyStore.h"
#include "settings/Unit_Setup.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <optional>

namespace {

// Answers every message box that comes up while it lives, from a timer, as a user would.
// onShown runs while the box is still up (before it is answered).
class BoxAnswerer {
public:
    // Holds copies of what the box showed, because the box itself may be gone by the time a test
    // looks.
    struct Seen {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    // Create this before the action that raises a box: a box run with exec() does not return to
    // the test until it is answered, and only timers still fire in its nested event loop.
    explicit BoxAnswerer(std::function<void()> onShown = {}) : m_onShown(std::move(onShown))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // The cast gives null when no modal window is up or when the active one is not a
            // message box; that tick then does nothing and the next one looks again.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // Recorded before the answer, since clicking the button ends the box.
            seen.append({box->icon(), box->windowTitle(), box->text()});
            if (m_onShown)
                m_onShown();
            // A box without an OK button is rejected instead, so that it cannot keep the test
            // waiting.
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        });
        // The timer repeats, so several boxes in a row each get an answer and an entry of their
        // own; the size of seen is therefore the number of boxes.
        m_timer.start(10);
    }

    QList<Seen> seen;

private:
    // The timer's handler captures this without a context object. That holds because the timer is
    // a member and stops firing when the answerer is destroyed.
    QTimer m_timer;
    std::function<void()> m_onShown;
};

// Searches all descendants for a widget that matches both the name and the type T. It aborts the
// program instead of returning null, so callers use the result unchecked.
template <typename T> T *child(QWidget &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no child %s", name);
    return widget;
}

// Gives an empty array for a missing file as well as for an empty one; tests that must tell them
// apart ask QFile::exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Closing happens in the QFile destructor, so the data is in the file before the caller lets the
// dialog read it. A failed check returns from this helper, not from the test that called it.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

// The keys of section "Proxy" in the order the file holds them.
QStringList keyOrder(const QByteArray &file)
{
    QStringList keys;
    for (const QByteArray &line : file.split('\n')) {
        // Cuts at the first '=', so "Host=a=b" yields "Host". Section headers and other lines
        // without '=' are skipped, and so is a line that starts with it. Sections are not told
        // apart.
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            keys.append(QString::fromUtf8(line.left(eq)).trimmed());
    }
    return keys;
}

// The widgets that must be enabled exactly when the check box is ticked. The group box, the
// buttons and the check box itself are not among them, as they stay enabled.
const QStringList fieldNames{"Label1", "Label2", "Label3", "Label4", "Edit1", "Edit2", "Edit3", "Edit4"};

} // namespace

// QtTest pairs each slot ending in _data with the slot of the same name without the suffix, and
// runs the latter once for each row.
class tst_SetupDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void showsStoredValues_data();
    void showsStoredValues();
    void checkBoxSwitchesTheEightFields();
    void okWritesAllFiveKeys_data();
    void okWritesAllFiveKeys();
    void refusesPortThatIsNotAWholeNumber_data();
    void refusesPortThatIsNotAWholeNumber();
    void closingWithoutOkWritesNothing_data();
    void closingWithoutOkWritesNothing();
    void warnsAfterSavingWhileDownloadRuns();
    void failingWriteKeepsDialogOpen_data();
    void failingWriteKeepsDialogOpen();
    void frameFocusAndKeys();
    void mnemonicsMoveFocusToTheirFields();
    void keysTypedAheadReachTheirFields();
    void placedOverOwnerButNeverOffTheDesktop_data();
    void placedOverOwnerButNeverOffTheDesktop();

private:
    // Valid only after init has run, and different for every row, because it follows m_dir.
    QString iniPath() const { return m_dir->filePath(QStringLiteral("TavuVDL.ini")); }

    // Lasts for the whole run, unlike m_dir: XDG_CONFIG_HOME is set once and must name an existing
    // folder until the last test.
    QTemporaryDir m_config;
    // Optional, so that init can replace the folder; QTemporaryDir itself cannot be assigned anew.
    std::optional<QTemporaryDir> m_dir;
};

// Runs before any _data slot. That order matters, because showsStoredValues_data already calls
// PasswordVault::protect while it builds its rows.
void tst_SetupDialog::initTestCase()
{
    QVERIFY(m_config.isValid());
    // The password key goes to a private folder, never the real user's.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
}

void tst_SetupDialog::init()
{
    // Destroys the previous folder with everything in it before making the new one, so no ini file
    // carries over from one row to the next.
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
}

void tst_SetupDialog::showsStoredValues_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no file at all
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    // Sealed during this run, after XDG_CONFIG_HOME was redirected, so that sealing here and
    // opening in the dialog work with the same configuration folder.
    const QByteArray sealed = PasswordVault::protect(QStringLiteral("s3cr3t")).text.toUtf8();
    QVERIFY(sealed.size() > 0);

    // Without a file the dialog starts unticked, with port 8080 and the other fields empty.
    QTest::newRow("no file") << QByteArray() << false << ""
                             << "8080"
                             << ""
                             << "";
    QTest::newRow("enabled, protected password")
        << "[Proxy]\nEnable=1\nHost=proxy.lan\nPort=3128\nUsername=bob\nPassword=" + sealed + "\n"
        << true << "proxy.lan"
        << "3128"
        << "bob"
        << "s3cr3t";
    // Enable=0 only greys the fields: the stored values still show, even a negative port, and the
    // missing Password key shows as an empty field.
    QTest::newRow("disabled keeps its values")
        << QByteArray("[Proxy]\nEnable=0\nHost=10.0.0.1\nPort=-5\nUsername=al\n") << false << "10.0.0.1"
        << "-5"
        << "al"
        << "";
    // 0x1F90 is 4096 + 3840 + 144 = 8080. A stored password that the vault did not seal is shown
    // as it stands, and the missing Host and Username give empty fields.
    QTest::newRow("plain password, hex port shown in decimal")
        << QByteArray("[Proxy]\nEnable=1\nPort=0x1F90\nPassword=plain pw\n") << true << ""
        << "8080"
        << ""
        << "plain pw";
}

void tst_SetupDialog::showsStoredValues()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, ticked);
    if (!file.isEmpty())
        writeFile(iniPath(), file);

    IniFile ini(iniPath());
    // The last argument is the dialog's question whether a download is running; here the answer is
    // no.
    TForm_Setup dlg(nullptr, ini, [] { return false; });
    QCOMPARE(child<QCheckBox>(dlg, "CheckBox1")->isChecked(), ticked);
    // QTEST compares with the named column of the current row, so these columns need no QFETCH.
    QTEST(child<QLineEdit>(dlg, "Edit1")->text(), "host");
    QTEST(child<QLineEdit>(dlg, "Edit2")->text(), "port");
    QTEST(child<QLineEdit>(dlg, "Edit3")->text(), "user");
    QTEST(child<QLineEdit>(dlg, "Edit4")->text(), "password");
    for (const QString &name : fieldNames)
        QVERIFY2(dlg.findChild<QWidget *>(name)->isEnabled() == ticked, qPrintable(name));

    // The password is never shown in clear.
    const QLineEdit *edit4 = child<QLineEdit>(dlg, "Edit4");
    QCOMPARE(edit4->echoMode(), QLineEdit::Password);
    // displayText() is what gets painted, so "s3cr3t" must come out as six asterisks and an empty
    // password as nothing. The mask character normally comes from the style, so this also pins it
    // to '*'.
    QCOMPARE(edit4->displayText(), QString(edit4->text().size(), QLatin1Char('*')));

    // Looking writes nothing.
    dlg.reject();
    // Existence is tested separately because readFile would give the same empty result for a file
    // that had been created empty.
    if (file.isEmpty())
        QVERIFY(!QFile::exists(iniPath()));
    else
        QCOMPARE(readFile(iniPath()), file);
}

void tst_SetupDialog::checkBoxSwitchesTheEightFields()
{
    writeFile(iniPath(), "[Proxy]\nEnable=0\nHost=h\nPort=1\nUsername=u\nPassword=p\n");
    IniFile ini(iniPath());
    TForm_Setup dlg(nullptr, ini, [] { return false; });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));

    auto *box = child<QCheckBox>(dlg, "CheckBox1");
    const QStringList texts{"h", "1", "u", "p"};
    // The file says Enable=0, so the first click ticks the box, the second clears it and the third
    // ticks it again.
    for (bool expected : {true, false, true}) {
        // Clicks at the left end, on the tick mark: a check box reacts only over its mark and
        // text, which need not reach the centre of a wide widget.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
        QCOMPARE(box->isChecked(), expected);
        for (const QString &name : fieldNames)
            QVERIFY2(dlg.findChild<QWidget *>(name)->isEnabled() == expected, qPrintable(name));
        // Switching the fields off and on must not clear or reset them.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(dlg.findChild<QLineEdit *>(QStringLiteral("Edit%1").arg(i + 1))->text(), texts[i]);
        // If the check box were disabled along with the fields, the user could not switch them
        // back on.
        QVERIFY(box->isEnabled());
        QVERIFY(child<QGroupBox>(dlg, "GroupBox1")->isEnabled());
        QVERIFY(child<QPushButton>(dlg, "Button1")->isEnabled());
        QVERIFY(child<QPushButton>(dlg, "Button2")->isEnabled());
    }
}

void tst_SetupDialog::okWritesAllFiveKeys_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("pressEnter"); // Enter in a field instead of clicking "确定"

    QTest::newRow("proxy off still saves the fields") << false << "3128" << 3128 << false;
    QTest::newRow("proxy on") << true << "3128" << 3128 << false;
    QTest::newRow("enter presses ok") << true << "3128" << 3128 << true;
    // This row and the next two show that being a whole number is the only condition: 0, -5 and
    // 70000 are saved as typed, with no check against the range of real ports.
    QTest::newRow("port 0") << true << "0" << 0 << false;
    QTest::newRow("negative port") << true << "-5" << -5 << false;
    QTest::newRow("port above 65535") << true << "70000" << 70000 << false;
    QTest::newRow("blanks around the port") << true << " 8081 " << 8081 << false;
}

void tst_SetupDialog::okWritesAllFiveKeys()
{
    QFETCH(bool, ticked);
    QFETCH(QString, portText);
    QFETCH(int, port);
    QFETCH(bool, pressEnter);

    IniFile ini(iniPath());
    TForm_Setup dlg(nullptr, ini, [] { return false; });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    child<QCheckBox>(dlg, "CheckBox1")->setChecked(true); // to type into the fields
    child<QLineEdit>(dlg, "Edit1")->setText(QStringLiteral("代理.example"));
    child<QLineEdit>(dlg, "Edit2")->setText(portText);
    child<QLineEdit>(dlg, "Edit3")->setText(QStringLiteral(" user "));
    child<QLineEdit>(dlg, "Edit4")->setText(QStringLiteral("pa ss=密"));
    // The tick goes to its final state last, after the fields are filled, so the unticked row
    // saves values from fields that are disabled again.
    child<QCheckBox>(dlg, "CheckBox1")->setChecked(ticked);

    // No box is expected here. If one came up, it would be answered and recorded, and the test
    // would fail on the check below instead of hanging.
    BoxAnswerer boxes;
    QSignalSpy accepted(&dlg, &QDialog::accepted);
    if (pressEnter) {
        auto *edit = child<QLineEdit>(dlg, "Edit1");
        // A line edit passes Return on to its dialog, which then presses the default button. A
        // disabled field takes no keys, so the dialog would get the key directly.
        QTest::keyClick(edit->isEnabled() ? static_cast<QWidget *>(edit) : &dlg, Qt::Key_Return);
    } else {
        child<QPushButton>(dlg, "Button1")->click();
    }
    QCOMPARE(accepted.count(), 1);
    QVERIFY(!dlg.isVisible());
    QVERIFY(boxes.seen.isEmpty());

    const QByteArray file = readFile(iniPath());
    QCOMPARE(keyOrder(file), QStringList({"Enable", "Host", "Port", "Username", "Password"}));
    QVERIFY(file.startsWith("[Proxy]"));
    // "pa ss" is the plain start of the password, so finding it would mean that the password was
    // written in clear.
    QVERIFY(!file.contains("pa ss"));
    QVERIFY(PasswordVault::isProtected(ini.ReadString("Proxy", "Password", QString())));

    const ProxyValues stored = loadProxyValues(ini);
    QCOMPARE(stored.enable, ticked);
    QCOMPARE(stored.host, QStringLiteral("代理.example"));
    QCOMPARE(stored.port, port);
    QCOMPARE(stored.username, QStringLiteral("user")); // the file drops blanks around values
    QCOMPARE(stored.password, QStringLiteral("pa ss=密"));

    // The next opening shows the port in decimal.
    TForm_Setup again(nullptr, ini, [] { return false; });
    // The row with " 8081 " comes back as "8081": the number is stored, not the typed text.
    QCOMPARE(child<QLineEdit>(again, "Edit2")->text(), QString::number(port));
    QCOMPARE(child<QCheckBox>(again, "CheckBox1")->isChecked(), ticked);
}

void tst_SetupDialog::refusesPortThatIsNotAWholeNumber_data()
{
    QTest::addColumn<QString>("portText");
    QTest::addColumn<bool>("fileExists");

    QTest::newRow("empty") << "" << true;
    QTest::newRow("letters") << "abc" << true;
    QTest::newRow("digits then letters") << "12x" << true;
    // 99999999999 is far above 2147483647, the largest signed 32-bit value.
    QTest::newRow("beyond 32 bits") << "99999999999" << true;
    // Refused when typed, although the same notation is understood when it stands in the file, as
    // showsStoredValues checks.
    QTest::newRow("hexadecimal") << "0x1F90" << true;
    QTest::newRow("sign only, no file yet") << "-" << false;
}

void tst_SetupDialog::refusesPortThatIsNotAWholeNumber()
{
    QFETCH(QString, portText);
    QFETCH(bool, fileExists);
    // The comment line and the plain password make any rewrite visible, since the file is later
    // compared byte for byte.
    const QByteArray before = "; mine\n[Proxy]\nEnable=1\nHost=old\nPort=3128\nUsername=u\nPassword=p\n";
    if (fileExists)
        writeFile(iniPath(), before);

    IniFile ini(iniPath());
    // Reports a running download, so a save that went through would raise a second box and break
    // the count below.
    TForm_Setup dlg(nullptr, ini, [] { return true; });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    child<QCheckBox>(dlg, "CheckBox1")->setChecked(true);
    child<QLineEdit>(dlg, "Edit1")->setText(QStringLiteral("new"));
    child<QLineEdit>(dlg, "Edit2")->setText(portText);

    QSignalSpy finished(&dlg, &QDialog::finished);
    {
        BoxAnswerer boxes;
        child<QPushButton>(dlg, "Button1")->click();
        QCOMPARE(boxes.seen.size(), 1); // the port warning only, not the running-download one
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes.seen[0].text, QStringLiteral("端口必须是整数。"));
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Tavu视频下载器"));
    }
    // QDialog emits finished for acceptance and rejection alike, so zero means that the dialog did
    // not close in either way.
    QCOMPARE(finished.count(), 0);
    QVERIFY(dlg.isVisible());
    if (fileExists)
        QCOMPARE(readFile(iniPath()), before);
    else
        QVERIFY(!QFile::exists(iniPath()));
    QCOMPARE(child<QLineEdit>(dlg, "Edit2")->text(), portText); // left for the user to correct
}

void tst_SetupDialog::closingWithoutOkWritesNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("cancel button") << "cancel";
    QTest::newRow("escape") << "escape";
    QTest::newRow("close box") << "close";
}

void tst_SetupDialog::closingWithoutOkWritesNothing()
{
    QFETCH(QString, how);
    // The extra section is there so that a rewrite of any part of the file shows in the byte
    // comparison.
    const QByteArray before = "[Other]\nx=1\n[Proxy]\nEnable=0\nHost=old\nPort=3128\n";
    writeFile(iniPath(), before);

    IniFile ini(iniPath());
    TForm_Setup dlg(nullptr, ini, [] { return true; });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    child<QCheckBox>(dlg, "CheckBox1")->setChecked(true);
    child<QLineEdit>(dlg, "Edit1")->setText(QStringLiteral("changed"));
    child<QLineEdit>(dlg, "Edit2")->setText(QStringLiteral("1"));
    child<QLineEdit>(dlg, "Edit4")->setText(QStringLiteral("pw"));

    BoxAnswerer boxes;
    QSignalSpy rejected(&dlg, &QDialog::rejected);
    if (how == "cancel")
        child<QPushButton>(dlg, "Button2")->click();
    else if (how == "escape")
        QTest::keyClick(child<QLineEdit>(dlg, "Edit1"), Qt::Key_Escape);
    else
        QVERIFY(dlg.close());
    // All three ways end in reject(): QDialog's handling of Escape and of close() leads there as
    // well.
    QCOMPARE(rejected.count(), 1);
    QVERIFY(!dlg.isVisible());
    QVERIFY(boxes.seen.isEmpty());
    QCOMPARE(readFile(iniPath()), before);

    // Opened on the same IniFile object, so this also shows that the abandoned edits did not stay
    // behind in memory.
    TForm_Setup again(nullptr, ini, [] { return false; });
    QCOMPARE(child<QLineEdit>(again, "Edit1")->text(), QStringLiteral("old"));
    QVERIFY(!child<QCheckBox>(again, "CheckBox1")->isChecked());
}

void tst_SetupDialog::warnsAfterSavingWhileDownloadRuns()
{
    IniFile ini(iniPath());
    bool running = true;
    TForm_Setup dlg(nullptr, ini, [&running] { return running; });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    child<QCheckBox>(dlg, "CheckBox1")->setChecked(true);
    child<QLineEdit>(dlg, "Edit1")->setText(QStringLiteral("proxy.lan"));

    QByteArray fileWhileBoxUp;
    bool openWhileBoxUp = false;
    QSignalSpy accepted(&dlg, &QDialog::accepted);
    // The callback runs while the click on Button1 below is still in progress, which is the only
    // moment when the order of saving, warning and closing can be seen. The spy is declared first
    // because the callback reads it.
    BoxAnswerer boxes([&] {
        fileWhileBoxUp = readFile(iniPath());
        openWhileBoxUp = dlg.isVisible() && accepted.isEmpty();
    });
    child<QPushButton>(dlg, "Button1")->click();

    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].text, QStringLiteral("下载正在进行，您的设置不会立即生效。"));
    // Written first, then the warning, then the dialog closes.
    QCOMPARE(keyOrder(fileWhileBoxUp), QStringList({"Enable", "Host", "Port", "Username", "Password"}));
    QVERIFY(fileWhileBoxUp.contains("Host=proxy.lan"));
    QVERIFY(openWhileBoxUp);
    QCOMPARE(accepted.count(), 1);
}

void tst_SetupDialog::failingWriteKeepsDialogOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("read-only file") << "readonly";
    QTest::newRow("folder missing") << "nofolder";
}

void tst_SetupDialog::failingWriteKeepsDialogOpen()
{
    QFETCH(QString, kind);
    QString path = iniPath();
    QByteArray before;
    if (kind == "readonly") {
        before = "[Proxy]\nEnable=0\nHost=old\n";
        writeFile(path, before);
        // Needs an ordinary user: the superuser may write to a file in spite of these permissions.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    } else {
        // The folder "gone" is never created, so the file cannot be created either.
        path = m_dir->filePath(QStringLiteral("gone/TavuVDL.ini"));
    }

    IniFile ini(path);
    TForm_Setup dlg(nullptr, ini, [] { return true; });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The check box is unticked in both rows, so the field is disabled; setText still works, as
    // being disabled only blocks the user's input.
    child<QLineEdit>(dlg, "Edit1")->setText(QStringLiteral("new"));

    QSignalSpy finished(&dlg, &QDialog::finished);
    {
        BoxAnswerer boxes;
        child<QPushButton>(dlg, "Button1")->click();
        QCOMPARE(boxes.seen.size(), 1); // no running-download warning after a failed save
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes.seen[0].text, QStringLiteral("Unable to write to ") + path);
    }
    QCOMPARE(finished.count(), 0);
    QVERIFY(dlg.isVisible());
    if (kind == "readonly")
        QCOMPARE(readFile(path), before);
    else
        QVERIFY(!QFile::exists(path));

    // The user can still cancel.
    child<QPushButton>(dlg, "Button2")->click();
    // Exactly one signal in total: the failed save added none, and the cancel button closed the
    // dialog.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
}

void tst_SetupDialog::frameFocusAndKeys()
{
    IniFile ini(iniPath());
    TForm_Setup dlg(nullptr, ini, [] { return false; });
    QCOMPARE(dlg.windowTitle(), QStringLiteral("设置..."));
    // Equal minimum and maximum sizes keep the user from resizing the dialog.
    QCOMPARE(dlg.minimumSize(), QSize(348, 337));
    QCOMPARE(dlg.maximumSize(), QSize(348, 337));
    const Qt::WindowFlags flags = dlg.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::CustomizeWindowHint);
    // (Qt itself adds the system menu hint to any window that asks for a close button.)
    QVERIFY(
        !(flags
          & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint)));

    auto *pages = child<QTabWidget>(dlg, "PageControl1");
    QCOMPARE(pages->count(), 1);
    QCOMPARE(pages->tabText(0), QStringLiteral("代理服务器"));
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("TabSheet2"));
    QVERIFY(child<QGroupBox>(dlg, "GroupBox1")->title().isEmpty());

    // The check box sits on the group box's top frame line, drawn above it.
    auto *box = child<QCheckBox>(dlg, "CheckBox1");
    auto *group = child<QGroupBox>(dlg, "GroupBox1");
    QCOMPARE(box->parentWidget(), group->parentWidget());
    QVERIFY(box->geometry().top() < group->geometry().top());
    QVERIFY(box->geometry().bottom() > group->geometry().top());
    // Qt paints siblings in the order of this list, so the later one lies on top and the frame
    // line does not run through the check box.
    const QObjectList siblings = box->parentWidget()->children();
    QVERIFY(siblings.indexOf(box) > siblings.indexOf(group));
    QCOMPARE(box->text(), QStringLiteral("使用代理服务器(&U)"));

    auto *ok = child<QPushButton>(dlg, "Button1");
    QCOMPARE(ok->text(), QStringLiteral("确定"));
    QVERIFY(ok->isDefault());
    QCOMPARE(child<QPushButton>(dlg, "Button2")->text(), QStringLiteral("取消"));

    dlg.show();
    dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QCOMPARE(QApplication::focusWidget(), ok);

    // Tab order: the buttons, the page control, the four fields, the check box.
    box->setChecked(true);
    // The box was ticked first because Tab skips disabled fields. Eight presses visit eight stops
    // and come back to the OK button, which is checked below. Entry 2 is not compared: QTabWidget
    // hands its focus to an inner tab bar that Qt names itself.
    QStringList order;
    for (int i = 0; i < 8; ++i) {
        order.append(QApplication::focusWidget()->objectName());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(order.mid(0, 2), QStringList({"Button1", "Button2"}));
    QVERIFY(QApplication::focusWidget() == ok);
    QCOMPARE(order.mid(3), QStringList({"Edit1", "Edit2", "Edit3", "Edit4", "CheckBox1"}));
}

void tst_SetupDialog::mnemonicsMoveFocusToTheirFields()
{
    IniFile ini(iniPath());
    // The proxy has to be on, since the mnemonic of a disabled label or field does not move the
    // focus.
    writeFile(iniPath(), "[Proxy]\nEnable=1\n");
    TForm_Setup dlg(nullptr, ini, [] { return false; });
    dlg.show();
    dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));

    QTest::keyClick(&dlg, Qt::Key_H, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(dlg, "Edit1"));

    // P belongs to two labels and U to a label and the check box: repeated presses take turns.
    QSet<QString> reachedByP;
    QSet<QString> reachedByU;
    // Two presses for two candidates. The names go into a set because their order does not matter;
    // reaching the same widget twice would leave one entry and fail the comparison.
    for (int i = 0; i < 2; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_P, Qt::AltModifier);
        reachedByP.insert(QApplication::focusWidget()->objectName());
    }
    for (int i = 0; i < 2; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_U, Qt::AltModifier);
        reachedByU.insert(QApplication::focusWidget()->objectName());
    }
    QCOMPARE(reachedByP, QSet<QString>({"Edit2", "Edit4"}));
    QCOMPARE(reachedByU, QSet<QString>({"Edit3", "CheckBox1"}));
    // An ambiguous mnemonic only moves the focus; the tick stays as it was.
    QVERIFY(child<QCheckBox>(dlg, "CheckBox1")->isChecked());
}

// Keys that wait in the queue while the program is busy arrive in one burst, with no pass of
// the event loop between them: each must act on the dialog as the keys before it left it.
void tst_SetupDialog::keysTypedAheadReachTheirFields()
{
    IniFile ini(iniPath());
    TForm_Setup dlg(nullptr, ini, [] { return false; });
    dlg.show();
    dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    // The native window exists only once the dialog is shown. Keys sent to it go to whichever
    // widget has the focus at that moment, as real typing does, and not to a widget picked by the
    // test.
    QWindow *window = dlg.windowHandle();
    const auto type = [window](const QString &text) {
        for (const QChar c : text)
            QTest::keyClick(window, c.toLatin1());
    };

    // The tick enables the host's label, whose mnemonic comes next.
    QTest::keyClick(window, Qt::Key_U, Qt::AltModifier);
    // With the proxy off, the label that shares U is disabled, so Alt+U belonged to the check box
    // alone and ticked it. Alt+H works only if that tick has already enabled the label.
    QTest::keyClick(window, Qt::Key_H, Qt::AltModifier);
    // Selecting everything makes sure that the typed text replaces what the field holds; for the
    // port below that is the 8080 shown when there is no file.
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("127.0.0.1"));
    QTest::keyClick(window, Qt::Key_Tab);
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("3128"));
    QSignalSpy accepted(&dlg, &QDialog::accepted);
    QTest::keyClick(window, Qt::Key_Return);

    QCOMPARE(accepted.count(), 1);
    const ProxyValues stored = loadProxyValues(ini);
    QVERIFY(stored.enable);
    QCOMPARE(stored.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(stored.port, 3128);
}

void tst_SetupDialog::placedOverOwnerButNeverOffTheDesktop_data()
{
    QTest::addColumn<QRect>("owner");
    QTest::addColumn<QPoint>("expected");
    // Half the dialog's fixed size in whole pixels: (174, 168).
    const QPoint half(348 / 2, 337 / 2);
    const QRect middle(200, 150, 500, 400);
    // QRect::center() of the owner is (449, 349), so the dialog's corner belongs at (275, 181).
    QTest::newRow("centred") << middle << middle.center() - half;
    // The centre (59, 49) less the half size gives (-115, -119); both coordinates are raised to 0.
    QTest::newRow("clamped at the top-left") << QRect(0, 0, 120, 100) << QPoint(0, 0);
    const QRect top(300, 0, 400, 100);
    // The centre is (499, 49), which gives (325, -119): x is kept and only y is raised to 0.
    QTest::newRow("clamped at the top only") << top << QPoint(top.center().x() - half.x(), 0);
}

void tst_SetupDialog::placedOverOwnerButNeverOffTheDesktop()
{
    QFETCH(QRect, owner);
    QFETCH(QPoint, expected);
    // Covers all screens together, not just the primary one.
    const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    QVERIFY2(desktop.topLeft() == QPoint(0, 0), "the expectations assume a desktop at 0,0");

    QWidget mainWindow;
    mainWindow.setGeometry(owner);
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    // The expected positions are worked out from the owner's plain rectangle, so a title bar or
    // border would shift the real centre away from them.
    QCOMPARE(mainWindow.frameGeometry(), owner); // no window manager adds a frame here

    IniFile ini(iniPath());
    // The window is declared before the dialog, so the dialog is destroyed first and leaves its
    // parent's child list before the parent deletes its children.
    TForm_Setup dlg(&mainWindow, ini, [] { return false; });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.frameGeometry().topLeft(), expected);
}

// Creates the QApplication that the widgets need and then runs the slots. The moc output is
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(tst_SetupDialog)
#include "tst_setupdialog.moc"
