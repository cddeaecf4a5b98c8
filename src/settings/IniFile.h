#pragma once

#include <QString>

#include <optional>

// Outcome of a write to the settings file.
struct IniWriteResult {
    bool ok = true;
    QString error; // "Unable to write to " + full path when ok is false
};

// An INI file read and written key by key, with nothing cached: every read sees the
// file as it is now, every write reaches the disk at once (written to a temporary
// file in the same folder and renamed over the old one).
class IniFile final {
public:
    // What a write does when the file's folder is missing: fail (a folder beside an
    // executable is never made up), or create it for the user alone (the user's own
    // configuration folder, which nothing creates before the first save).
    enum class MissingFolder { Fail, CreateForUser };

    explicit IniFile(QString path, MissingFolder missingFolder = MissingFolder::Fail);

    const QString &path() const { return m_path; }

    QString ReadString(const QString &section, const QString &ident, const QString &def) const;
    int ReadInteger(const QString &section, const QString &ident, int def) const;
    bool ReadBool(const QString &section, const QString &ident, bool def) const;

    IniWriteResult WriteString(const QString &section, const QString &ident, const QString &value);
    IniWriteResult WriteInteger(const QString &section, const QString &ident, int value);
    IniWriteResult WriteBool(const QString &section, const QString &ident, bool value);

    // The release step the window runs at exit keeps this name. Every write reaches the disk
    // before it returns, so nothing is left to write out here.
    void UpdateFile() {}

private:
    QString m_path;
    MissingFolder m_missingFolder;
};

// The integer forms the settings file accepts: optional sign, then decimal digits, or
// hexadecimal digits after "$", "x", "X", "0x" or "0X". Empty when the text is none of these
// or lies outside the signed 32-bit range.
std::optional<int> parseIniInteger(const QString &text);
