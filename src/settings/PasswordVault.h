#pragma once

#include <QString>

// Keeps the proxy password out of the settings file in clear: libsodium secretbox with
// a random per-user key in the user's config folder (created with mode 0600 on first need).
namespace PasswordVault {

// The protected text for an INI value: a fixed marker, then Base64 of nonce and ciphertext.
// Empty when the password is empty. Fails (returns std::nullopt-like empty + ok=false) only
// when the key cannot be created.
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

// Folder of the per-user key: $XDG_CONFIG_HOME (default ~/.config) + "/TavuVDL".
QString keyFilePath();

} // namespace PasswordVault
