/*
 * Checks which settings file a copy of the program uses and what the first write to that file
 * does. The rows of place_data each describe a small folder tree. place() builds that tree under a
 * fresh temporary root, hands settingsPlace the executable, the configured bin folder and the
 * user's folder, and compares the resulting path and perUser flag. The other tests ask the running
 * test program for its own place, and follow an IniFile from openSettings through a read and then
 * a first write. Each test makes its own temporary folder, so none relies on what another left
 * behind.
 */
#include "settings/SettingsPlace.h"

#include "TempConfigHome.h"
#include "TestFiles.h"
#include "settings/UserConfigFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Builds a folder tree under root from lines "path" (an empty file, folders made as needed),
// "path/" (a folder) and "link -> target" (a symbolic link, target relative to its folder).
bool buildTree(const QString &root, const QStringList &layout)
{
    for (const QString &line : layout) {
        // A line without an arrow gives a single part, so first() is the whole path. "bin ->
        // usr/bin" gives the link's path "bin" and the target "usr/bin".
        const QStringList parts = line.split(QStringLiteral(" -> "));
        const QString path = root + QLatin1Char('/') + parts.first();
        // Parents are made for every kind of line, and mkpath succeeds on a folder that already
        // exists, so lines may share folders and come in any order.
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        if (path.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(path))
                return false;
        } else if (parts.size() == 2) {
            // The target is stored as written and is resolved from the link's own folder:
            // usr/bin/tavu -> ../../src/build/bin/TavuVDL climbs to the root and ends at
            // src/build/bin/TavuVDL. QFile::link does not replace an existing entry, so a path
            // listed twice makes the build fail.
            if (!QFile::link(parts.last(), path))
                return false;
        } else {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly))
                return false;
        }
    }
    return true;
}

} // namespace

class TestSettingsPlace final : public QObject {
    Q_OBJECT

private slots:
    void place_data();
    void place();
    void buildCopyKeepsFileBesideIt();
    void firstWriteOfPerUserFile_data();
    void firstWriteOfPerUserFile();
};

// Paths are relative to a fresh folder standing for "/"; "~" stands for the user's folder.
void TestSettingsPlace::place_data()
{
    // The rows stream plain string literals into the QString columns; QTestData turns a const char
    // * into a QString.
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("installedBinDir");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("perUser");

    // All three copies exist in the rows that use this list, so the outcome depends on which one
    // is started and not on which ones are there.
    const QStringList usrBin{QStringLiteral("usr/bin/TavuVDL"), QStringLiteral("src/build/bin/TavuVDL"),
                             QStringLiteral("home/u/copy/TavuVDL")};

    QTest::newRow("installed copy") << usrBin << "usr/bin/TavuVDL"
                                    << "usr/bin"
                                    << "~/TavuVDL.ini" << true;
    // "usr/./bin/" and "usr/bin" differ as text but are the same folder, so comparing the strings
    // as given would miss the match.
    QTest::newRow("installed copy, bin folder written with a dot and a trailing slash")
        << usrBin << "usr/bin/TavuVDL"
        << "usr/./bin/"
        << "~/TavuVDL.ini" << true;
    // Here the executable's path goes through the link, and in the next row the configured folder
    // does. Together they require links to be resolved on both sides of the comparison.
    QTest::newRow("installed copy started through a linked /bin")
        << usrBin + QStringList{QStringLiteral("bin -> usr/bin")} << "bin/TavuVDL"
        << "usr/bin"
        << "~/TavuVDL.ini" << true;
    QTest::newRow("installed copy, the configured folder is the link")
        << usrBin + QStringList{QStringLiteral("bin -> usr/bin")} << "usr/bin/TavuVDL"
        << "bin"
        << "~/TavuVDL.ini" << true;
    QTest::newRow("build copy") << usrBin << "src/build/bin/TavuVDL"
                                << "usr/bin"
                                << "src/build/bin/TavuVDL.ini" << false;
    QTest::newRow("copied folder") << usrBin << "home/u/copy/TavuVDL"
                                   << "usr/bin"
                                   << "home/u/copy/TavuVDL.ini" << false;
    // The configured folder does not exist in this tree; that must count as no match and not as an
    // error.
    QTest::newRow("copied folder, nothing installed")
        << QStringList{QStringLiteral("home/u/copy/TavuVDL")} << "home/u/copy/TavuVDL"
        << "usr/local/bin"
        << "home/u/copy/TavuVDL.ini" << false;
    // The link lies in the bin folder but its target does not. The target decides, so the settings
    // stay beside the build copy and not beside the link.
    QTest::newRow("link in the bin folder to a build copy")
        << usrBin + QStringList{QStringLiteral("usr/bin/tavu -> ../../src/build/bin/TavuVDL")}
        << "usr/bin/tavu"
        << "usr/bin"
        << "src/build/bin/TavuVDL.ini" << false;
    // Only the bin folder itself counts as installed, not a folder inside it.
    QTest::newRow("folder below the bin folder")
        << QStringList{QStringLiteral("usr/bin/old/TavuVDL")} << "usr/bin/old/TavuVDL"
        << "usr/bin"
        << "usr/bin/old/TavuVDL.ini" << false;
    // "usr/bin2" starts with the characters of "usr/bin", so a plain prefix test would take it for
    // installed. The "usr/bin/" line creates the real bin folder, empty, so that both folders
    // exist.
    QTest::newRow("folder whose name begins like the bin folder")
        << QStringList{QStringLiteral("usr/bin2/TavuVDL"), QStringLiteral("usr/bin/")} << "usr/bin2/TavuVDL"
        << "usr/bin"
        << "usr/bin2/TavuVDL.ini" << false;
    QTest::newRow("no bin folder configured") << usrBin << "usr/bin/TavuVDL"
                                              << ""
                                              << "usr/bin/TavuVDL.ini" << false;
}

void TestSettingsPlace::place()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, executable);
    QFETCH(QString, installedBinDir);
    QFETCH(QString, expected);
    QFETCH(bool, perUser);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Canonical, so that a temporary folder reached through a link compares as it is.
    const QString base = QFileInfo(root.path()).canonicalFilePath();
    QVERIFY(buildTree(base, layout));
    // No layout creates home/u/.config, so if this folder exists at the end, settingsPlace made
    // it.
    const QString userFolder = base + QStringLiteral("/home/u/.config/TavuVDL");

    // An empty bin folder is passed on as a null string. Joined to base it would name the root of
    // the tree, which is a different case from "not configured".
    const SettingsPlace place = settingsPlace(
        base + QLatin1Char('/') + executable,
        installedBinDir.isEmpty() ? QString() : base + QLatin1Char('/') + installedBinDir, userFolder);

    // mid(1) drops the "~" and keeps the slash: "~/TavuVDL.ini" becomes userFolder +
    // "/TavuVDL.ini".
    const QString want = expected.startsWith(QLatin1Char('~')) ? userFolder + expected.mid(1)
                                                               : base + QLatin1Char('/') + expected;
    QCOMPARE(place.file, want);
    QCOMPARE(place.perUser, perUser);
    // Working out the place writes nothing, not even the user's folder.
    QVERIFY(!QFileInfo::exists(userFolder));
}

// The test program is a build copy like the program in build/bin: whatever the build was
// configured to install into, its file is the one beside it.
void TestSettingsPlace::buildCopyKeepsFileBesideIt()
{
    // Made before the calls below, so that userConfigFolder() leads into this folder, as the last
    // check confirms.
    TempConfigHome config;
    QVERIFY(config.isValid());
    const SettingsPlace place = settingsPlaceOfThisProgram();
    QCOMPARE(place.file, QCoreApplication::applicationDirPath() + QStringLiteral("/TavuVDL.ini"));
    QVERIFY(!place.perUser);
    QCOMPARE(userConfigFolder(), config.path() + QStringLiteral("/TavuVDL"));
}

void TestSettingsPlace::firstWriteOfPerUserFile_data()
{
    QTest::addColumn<bool>("perUser");
    QTest::newRow("per-user file: the first save creates its folder") << true;
    QTest::newRow("file beside an executable: a missing folder is not made up") << false;
}

// Reads give the defaults and create nothing; the first write creates the user's folder,
// readable by the user alone, while a missing folder beside an executable fails as before.
void TestSettingsPlace::firstWriteOfPerUserFile()
{
    QFETCH(bool, perUser);
    TempConfigHome config;
    QVERIFY(config.isValid());
    const QString folder = userConfigFolder();
    // Both rows open the same path in the same missing folder; only the perUser flag differs, so
    // it alone decides whether the write may create the folder.
    IniFile ini = openSettings({folder + QStringLiteral("/TavuVDL.ini"), perUser});

    // No file exists yet, so the value comes from the default argument.
    QCOMPARE(ini.ReadInteger(QStringLiteral("Proxy"), QStringLiteral("Port"), 8080), 8080);
    QVERIFY(!QFileInfo::exists(folder));

    const IniWriteResult written = ini.WriteInteger(QStringLiteral("Proxy"), QStringLiteral("Port"), 3128);
    QCOMPARE(written.ok, perUser);
    if (perUser) {
        QCOMPARE(modeOf(folder), mode_t(0700));
        // The settings file must be the only entry, so a write may leave no helper file beside it.
        QCOMPARE(entries(folder), QStringList{QStringLiteral("TavuVDL.ini")});
        // Pins the exact bytes on disk, including the CRLF line ends and the absence of spaces
        // around "=".
        QCOMPARE(readBytes(ini.path()), QByteArray("[Proxy]\r\nPort=3128\r\n"));
        // The default is still 8080, so getting 3128 shows that the value was really stored.
        QCOMPARE(ini.ReadInteger(QStringLiteral("Proxy"), QStringLiteral("Port"), 8080), 3128);
    } else {
        QCOMPARE(written.error, QStringLiteral("Unable to write to ") + ini.path());
        QVERIFY(!QFileInfo::exists(folder));
    }
}

// Runs with a QCoreApplication, so no display is needed, and applicationDirPath() has the
// application object it depends on.
QTEST_GUILESS_MAIN(TestSettingsPlace)

#include "tst_settingsplace.moc"
