// The check made on the banner module before it is loaded: a shared object cut short (by an
// update or installation that ended early) would make the loader read past the file's end,
// which raises SIGBUS. Cut points come from readelf, an independent reading of the same file.
#include "module/ModuleFile.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstring>

Q_DECLARE_METATYPE(ModuleFileCheck)

namespace {

// A real shared object of this process: the HTTP library.
QString sharedObjectPath()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&curl_version), &info) || !info.dli_fname)
        return {};
    return QString::fromLocal8Bit(info.dli_fname);
}

// The end of the furthest segment the program headers name, as readelf reads them; -1 if
// readelf cannot tell.
qint64 segmentsEnd(const QString &path)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-lW"), path});
    if (!readelf.waitForFinished(20000) || readelf.exitCode() != 0)
        return -1;
    qint64 end = -1;
    for (const QByteArray &line : readelf.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align
        if (fields.size() < 6 || !fields[1].startsWith("0x") || fields[0] == "NULL")
            continue;
        bool ok1 = false, ok2 = false;
        const qint64 offset = fields[1].toLongLong(&ok1, 16);
        const qint64 size = fields[4].toLongLong(&ok2, 16);
        if (ok1 && ok2)
            end = qMax(end, offset + size);
    }
    return end;
}

} // namespace

class TestModuleFile final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cuts_data();
    void cuts();
    void notModules_data();
    void notModules();
    void headerPointsPastTheEnd();

private:
    QTemporaryDir m_dir;
    QByteArray m_object;
    qint64 m_segmentsEnd = -1;
};

void TestModuleFile::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString path = sharedObjectPath();
    QVERIFY2(!path.isEmpty(), "no shared object found");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    m_object = file.readAll();
    m_segmentsEnd = segmentsEnd(path);
    QVERIFY2(m_segmentsEnd > 0, "readelf could not read the program headers");
    QVERIFY(m_segmentsEnd <= m_object.size());
}

void TestModuleFile::cuts_data()
{
    QTest::addColumn<QString>("cut"); // where the file ends
    QTest::addColumn<ModuleFileCheck>("expected");

    QTest::newRow("whole") << "whole" << ModuleFileCheck::Whole;
    // Section headers and the symbol table come after the segments: the loader never reads them.
    QTest::newRow("right after the last segment") << "segments end" << ModuleFileCheck::Whole;
    QTest::newRow("one byte short of the last segment") << "segments end - 1" << ModuleFileCheck::CutShort;
    QTest::newRow("in the middle of the segments") << "segments half" << ModuleFileCheck::CutShort;
    QTest::newRow("inside the program header table") << "100" << ModuleFileCheck::CutShort;
    QTest::newRow("inside the ELF header") << "30" << ModuleFileCheck::CutShort;
    QTest::newRow("the magic number only") << "4" << ModuleFileCheck::CutShort;
    QTest::newRow("empty") << "0" << ModuleFileCheck::NotLoadable;
}

void TestModuleFile::cuts()
{
    QFETCH(QString, cut);
    QFETCH(ModuleFileCheck, expected);

    qint64 size = m_object.size();
    if (cut == QLatin1String("segments end"))
        size = m_segmentsEnd;
    else if (cut == QLatin1String("segments end - 1"))
        size = m_segmentsEnd - 1;
    else if (cut == QLatin1String("segments half"))
        size = m_segmentsEnd / 2;
    else if (cut != QLatin1String("whole"))
        size = cut.toLongLong();

    const QString path = m_dir.filePath(QStringLiteral("cut.so"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(m_object.left(size)), size);
    file.close();
    QCOMPARE(checkModuleFile(path), expected);
}

void TestModuleFile::notModules_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<ModuleFileCheck>("expected");

    QTest::newRow("text") << QByteArray("#!/bin/sh\necho not a module\n") << ModuleFileCheck::NotLoadable;
    QByteArray other32 = m_object.left(4096);
    other32[EI_CLASS] = ELFCLASS32;
    QTest::newRow("another word size") << other32 << ModuleFileCheck::NotLoadable;
    QByteArray bigEndian = m_object.left(4096);
    bigEndian[EI_DATA] = ELFDATA2MSB;
    QTest::newRow("another byte order") << bigEndian << ModuleFileCheck::NotLoadable;
}

void TestModuleFile::notModules()
{
    QFETCH(QByteArray, content);
    QFETCH(ModuleFileCheck, expected);

    const QString path = m_dir.filePath(QStringLiteral("other.so"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
    file.close();
    QCOMPARE(checkModuleFile(path), expected);
    QCOMPARE(checkModuleFile(m_dir.filePath(QStringLiteral("missing.so"))), ModuleFileCheck::Missing);
}

// A whole file whose header sends the reader beyond its end (a corrupt, not a short, file).
void TestModuleFile::headerPointsPastTheEnd()
{
    QByteArray patched = m_object;
    Elf64_Ehdr header;
    QVERIFY(patched.size() >= qsizetype(sizeof header));
    // From data(), which is never Qt's shared empty array: GCC 14 warns of a read past that.
    std::memcpy(&header, patched.data(), sizeof header);
    header.e_phoff = quint64(patched.size()) - 8;
    std::memcpy(patched.data(), &header, sizeof header);

    const QString path = m_dir.filePath(QStringLiteral("patched.so"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(patched), patched.size());
    file.close();
    QCOMPARE(checkModuleFile(path), ModuleFileCheck::CutShort);
}

QTEST_GUILESS_MAIN(TestModuleFile)
#include "tst_modulefile.moc"
