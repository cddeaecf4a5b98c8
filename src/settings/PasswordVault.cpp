/*
 * Seals a password into marked text for the settings file and opens it again, using a key kept in
 * a separate file. protect loads that key, or has createKey make it when the file does not exist,
 * then encrypts under a fresh random nonce; unprotect takes the same layout apart and only ever
 * loads the key. Both hold the key in a KeyHolder, so each return path wipes it. Failures in
 * protect come back as an error text, those in unprotect as an empty string.
 */
#include "settings/PasswordVault.h"

#include "settings/DurableFile.h"
#include "settings/UserConfigFolder.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PasswordVault {

namespace {

const QString Marker = QStringLiteral("SBX1:");
constexpr qsizetype MaxStoredLength = 2047; // what a read of the settings file gives at most

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
    Key key{};
    ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

bool sodiumReady()
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The static keeps the first answer for the life of the process.
    static const bool ready = sodium_init() >= 0; // thread-safe: thumbnail threads read too
    return ready;
}

enum class KeyState { Loaded, Missing, Unusable };

// Missing is kept apart from Unusable because protect makes a new key only for Missing. Replacing
// a key that merely could not be read would leave passwords sealed with it impossible to open.
KeyState loadKey(const QByteArray &path, Key &key)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KeyState::Missing : KeyState::Unusable;
    // The one byte beyond the key size lets a file that is too long be told from one of exactly
    // the right length.
    std::array<unsigned char, crypto_secretbox_KEYBYTES + 1> buf{};
    const qint64 got = DurableFile::readFully(fd, buf.data(), buf.size());
    ::close(fd);
    const bool ok = got == qint64(key.size());
    if (ok)
        std::copy_n(buf.begin(), key.size(), key.begin());
    sodium_memzero(buf.data(), buf.size());
    return ok ? KeyState::Loaded : KeyState::Unusable;
}

// Publishes a fresh key without ever showing a half-written key file: it is written under a
// temporary name and linked into place, so a key that another process made first wins.
bool createKey(const QString &keyPath, Key &key)
{
    const QString folder = QFileInfo(keyPath).absolutePath();
    const QByteArray nativeFolder = QFile::encodeName(folder);
    if (!makeUserConfigFolder(folder))
        return false;

    const QByteArray target = QFile::encodeName(keyPath);
    QByteArray temp;
    const int fd = DurableFile::createTemporary(target + '.', 0600, &temp);
    if (fd < 0)
        return false;
    randombytes_buf(key.data(), key.size());
    // fchmod sets the mode whatever the umask is, and fsync comes before the link so that the
    // final name is not given to data still waiting to be written.
    bool ok = ::fchmod(fd, 0600) == 0 && DurableFile::writeAll(fd, key.data(), key.size())
              && ::fsync(fd) == 0;
    // close stands first so that it runs even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    // link refuses to replace an existing name, which rename would do. On EEXIST the key just
    // generated is dropped and the other process's key is loaded over it, so both seal with the
    // same one.
    if (ok && ::link(temp.constData(), target.constData()) != 0) {
        if (errno == EEXIST) {
            ::unlink(temp.constData());
            return loadKey(target, key) == KeyState::Loaded;
        }
        ok = ::rename(temp.constData(), target.constData()) == 0; // file systems without hard links
    }
    ::unlink(temp.constData());
    if (!ok)
        return false;
    DurableFile::syncFolder(nativeFolder);
    return true;
}

} // namespace

QString keyFilePath()
{
    return userConfigFolder() + QStringLiteral("/password.key");
}

bool isProtected(const QString &stored)
{
    return stored.startsWith(Marker);
}

ProtectResult protect(const QString &password)
{
    // An empty password needs no key, so clearing it works even when the key file cannot be used.
    if (password.isEmpty())
        return {true, QString(), QString()};
    const QString keyPath = keyFilePath();
    const ProtectResult failed{false, QString(), QStringLiteral("Unable to write to ") + keyPath};
    if (!sodiumReady())
        return failed;

    KeyHolder holder;
    const QByteArray nativeKeyPath = QFile::encodeName(keyPath);
    KeyState state = loadKey(nativeKeyPath, holder.key);
    if (state == KeyState::Missing && createKey(keyPath, holder.key))
        state = KeyState::Loaded;
    if (state != KeyState::Loaded)
        return failed;

    QByteArray plain = password.toUtf8();
    // The layout is nonce (24 bytes), authentication tag (16), then ciphertext as long as the
    // password's UTF-8 form. unprotect relies on this order.
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(),
                      Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char *>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce, holder.key.data());
    sodium_memzero(plain.data(), size_t(plain.size()));
    const QString text = Marker + QString::fromLatin1(sealed.toBase64());
    // Longer values would come back cut by the settings file's read limit and never open.
    if (text.size() > MaxStoredLength)
        return {false, QString(), QStringLiteral("Password too long to store")};
    return {true, text, QString()};
}

QString unprotect(const QString &stored)
{
    if (!isProtected(stored))
        return stored;
    if (!sodiumReady())
        return QString();
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(Marker.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return QString();
    const QByteArray &sealed = *decoded;
    const qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Keeps the size of the plain buffer below from going negative.
    if (sealed.size() < overhead)
        return QString();

    // Reading never creates the key: without it nothing can be opened anyway.
    KeyHolder holder;
    if (loadKey(QFile::encodeName(keyFilePath()), holder.key) != KeyState::Loaded)
        return QString();

    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    QByteArray plain(sealed.size() - overhead, Qt::Uninitialized);
    // The tag is checked before anything is decrypted, so a wrong key or altered text ends here
    // and not in a garbled password.
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char *>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
            static_cast<unsigned long long>(sealed.size() - crypto_secretbox_NONCEBYTES), nonce,
            holder.key.data())
        != 0)
        return QString();
    const QString password = QString::fromUtf8(plain);
    sodium_memzero(plain.data(), size_t(plain.size()));
    return password;
}

} // namespace PasswordVault
