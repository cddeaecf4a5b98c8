#pragma once

#include <QString>

// Keeps the proxy password out of the settings file in clear: libsodium secretbox with
// a random per-user key in the user's config folder (created with mode 0600 on first need).
namespace PasswordVault {

// The protected text for an INI value: a fixed marker, then Base64 of nonce and ciphertext.
// Empty when the password is empty. Fails (ok false, error "Unable to write to " + key file)
// when the key cannot be created or read, and (error "Password too long to store") when the
// text would not fit the settings file's 2047-character values: more than 1490 UTF-8 bytes.
struct ProtectResult {
    bool ok = false;
    QString text;
    QString error;
};
ProtectResult protect(const QString &password);

// A value without the marker is a plain password and is returned unchanged; a protected
// value that cannot be opened (other user, other machine, damaged) gives an empty text.
QString unprotect(const QString &stored);

bool isProtected(const QString &stored);

// The per-user key file: $XDG_CONFIG_HOME (default ~/.config) + "/TavuVDL/password.key".
QString keyFilePath();

} // namespace PasswordVault
