/*
 * Reads and writes single values of an INI file without keeping its contents in memory between
 * calls. ReadString parses the file afresh each time, and the integer and boolean readers convert
 * what it returns, so a missing file, section or key ends in the caller's default. WriteString
 * reads the current file, changes one key in the parsed text and replaces the file as a whole,
 * which keeps the other entries. There is no lock between that read and the replacement, so of two
 * overlapping writers the later rename wins.
 */
#include "settings/IniFile.h"

#include "settings/DurableFile.h"
#include "settings/IniText.h"
#include "settings/UserConfigFolder.h"
#include "text/Trim.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counted in UTF-16 units, after the enclosing quotes are gone.
constexpr qsizetype MaxValueLength = 2047;

QByteArray readWholeFile(const QString &path, bool *exists, bool *readable)
{
    *exists = false;
    *readable = false;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    // Only a missing file or path component counts as absent. After another error, such as a
    // denied permission, exists stays true while readable stays false.
    if (fd < 0) {
        *exists = errno != ENOENT && errno != ENOTDIR;
        return {};
    }
    *exists = true;
    QByteArray data;
    char buf[16384];
    for (;;) {
        const qint64 n = DurableFile::readFully(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return {};
        }
        data.append(buf, n);
        // readFully returns less than a full buffer only at the end of the file. A file of exactly
        // 16384 bytes takes a second pass that reads 0.
        if (n < qint64(sizeof buf))
            break;
    }
    ::close(fd);
    *readable = true;
    return data;
}

QString cleanValue(const QString &raw)
{
    QString value = trimBlanksAndTabs(raw);
    // Trimming comes before the quotes are removed, so blanks inside them survive. Only one
    // matching pair goes, and the size test keeps a lone quote from being taken as both ends.
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first)
            value = value.mid(1, value.size() - 2);
    }
    if (value.size() > MaxValueLength) {
        qsizetype cut = MaxValueLength;
        // Never leave half of a surrogate pair at the end.
        if (value.at(cut - 1).isHighSurrogate())
            --cut;
        value.truncate(cut);
    }
    return value;
}

// Mode bits decide, even for root: a read-only settings file must stay read-only.
bool modeAllowsWrite(const struct stat &st)
{
    // As in the kernel's own check, only the first class that fits counts: an owner without the
    // write bit is refused even if the group has it.
    if (st.st_uid == ::geteuid())
        return st.st_mode & S_IWUSR;
    bool inGroup = st.st_gid == ::getegid();
    if (!inGroup) {
        gid_t groups[256];
        const int n = ::getgroups(256, groups);
        // If getgroups fails it returns -1 and the loop does not run, leaving the effective
        // group's result to decide.
        for (int i = 0; i < n && !inGroup; ++i)
            inGroup = groups[i] == st.st_gid;
    }
    return st.st_mode & (inGroup ? S_IWGRP : S_IWOTH);
}

// Replaces (or creates) target with data so that a reader sees either the old or the new
// file, never a part of one, and the new contents are on disk when this returns.
bool replaceFile(const QString &target, const QByteArray &data, const struct stat *old)
{
    const QFileInfo info(target);
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    const QByteArray dest = QFile::encodeName(info.absoluteFilePath());

    struct stat dirStat;
    // Creating the temporary file and renaming it need write and search permission on the folder.
    // access() alone would let root through, hence the mode test beside it.
    if (::stat(dir.constData(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)
        || ::access(dir.constData(), W_OK | X_OK) != 0 || !modeAllowsWrite(dirStat))
        return false;
    // A rename asks nothing of the file it replaces, so without this test a read-only file would
    // be overwritten.
    if (old && (::access(dest.constData(), W_OK) != 0 || !modeAllowsWrite(*old)))
        return false;

    // The temporary file lies in the target's own folder because rename() works only within one
    // file system.
    QByteArray temp;
    // 0666 lets the umask decide for a new file, as for any file the user creates.
    const int fd = DurableFile::createTemporary(dir + "/." + QFile::encodeName(info.fileName()) + '.', 0666,
                                                &temp);
    if (fd < 0)
        return false;

    bool ok = DurableFile::writeAll(fd, data.constData(), size_t(data.size()));
    if (ok && old) {
        // The temporary file was created under the umask, so the old permission bits have to be
        // set explicitly.
        ok = ::fchmod(fd, old->st_mode & 07777) == 0;
        if (ok && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
            // Best effort: only root can give the file back to another owner.
            [[maybe_unused]] const int ignored = ::fchown(fd, old->st_uid, old->st_gid);
        }
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is released even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), dest.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    // The rename itself must survive a crash too.
    DurableFile::syncFolder(dir);
    return true;
}

} // namespace

IniFile::IniFile(QString path, MissingFolder missingFolder)
    : m_path(std::move(path)), m_missingFolder(missingFolder)
{
}

QString IniFile::ReadString(const QString &section, const QString &ident, const QString &def) const
{
    bool exists = false;
    bool readable = false;
    const QByteArray data = readWholeFile(m_path, &exists, &readable);
    if (!readable)
        return def;
    const IniText text = IniText::parse(data);
    const qsizetype sectionLine = text.findSection(section);
    if (sectionLine < 0)
        return def;
    const qsizetype keyLine = text.findKey(sectionLine, ident);
    if (keyLine < 0)
        return def;
    return cleanValue(text.valueAt(keyLine));
}

int IniFile::ReadInteger(const QString &section, const QString &ident, int def) const
{
    // The empty default is no number, so a missing key and an unreadable value both end in def.
    return parseIniInteger(ReadString(section, ident, QString())).value_or(def);
}

bool IniFile::ReadBool(const QString &section, const QString &ident, bool def) const
{
    // Any number other than 0 is true. A word such as "true" does not parse and gives def.
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

IniWriteResult IniFile::WriteString(const QString &section, const QString &ident, const QString &value)
{
    const QFileInfo info(m_path);
    const IniWriteResult failed{false, QStringLiteral("Unable to write to ") + info.absoluteFilePath()};

    // Through a symbolic link the file it points to is replaced, not the link.
    QString target = info.absoluteFilePath();
    if (info.isSymLink()) {
        const QString resolved = info.canonicalFilePath();
        if (!resolved.isEmpty())
            target = resolved;
    }

    struct stat st;
    const QByteArray native = QFile::encodeName(target);
    const bool exists = ::stat(native.constData(), &st) == 0;
    // Only a missing file may be created. After another stat error it is unknown what is there, so
    // nothing is written.
    if (!exists && errno != ENOENT)
        return failed;
    if (exists && !S_ISREG(st.st_mode))
        return failed;

    // The folder is made only when the file is missing and the object was constructed to allow it.
    if (!exists && m_missingFolder == MissingFolder::CreateForUser
        && !makeUserConfigFolder(QFileInfo(target).absolutePath()))
        return failed;

    // For a new file this stays empty, and setValue works on it as on a parsed one.
    IniText text;
    if (exists) {
        bool present = false;
        bool readable = false;
        const QByteArray data = readWholeFile(target, &present, &readable);
        if (!readable)
            return failed; // what we cannot read we could not keep
        text = IniText::parse(data);
    }
    // A value is one line: a line break in it would end the key early and could
    // smuggle in other keys or sections.
    QString oneLine = value;
    oneLine.replace(u'\r', u' ').replace(u'\n', u' ');
    text.setValue(section, ident, oneLine);
    if (!replaceFile(target, text.serialize(), exists ? &st : nullptr))
        return failed;
    return {};
}

IniWriteResult IniFile::WriteInteger(const QString &section, const QString &ident, int value)
{
    return WriteString(section, ident, QString::number(value));
}

IniWriteResult IniFile::WriteBool(const QString &section, const QString &ident, bool value)
{
    return WriteString(section, ident, value ? QStringLiteral("1") : QStringLiteral("0"));
}

std::optional<int> parseIniInteger(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    int base = 10;
    // Hexadecimal may be written "0x1F", "$1F" or "x1F", each giving 31. The sign comes before the
    // prefix, as in "-$10" for -16.
    if (text.mid(i, 2).compare(u"0x", Qt::CaseInsensitive) == 0) {
        base = 16;
        i += 2;
    } else if (i < text.size() && (text.at(i) == u'$' || text.at(i) == u'x' || text.at(i) == u'X')) {
        base = 16;
        i += 1;
    }
    // A sign or prefix alone, like an empty text, is no number.
    if (i >= text.size())
        return std::nullopt;

    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const qint64 limit = negative ? qint64(INT_MAX) + 1 : qint64(INT_MAX);
    qint64 magnitude = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        magnitude = magnitude * base + digit;
        // Testing after each digit keeps magnitude within 32 bits before the next multiplication,
        // so the 64-bit product cannot overflow however long the text is.
        if (magnitude > limit)
            return std::nullopt;
    }
    // The negation happens in 64 bits, where 2147483648 still fits; as an int it would not.
    return int(negative ? -magnitude : magnitude);
}
