#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// A server's certificate chain (its own certificate first) and private key, both PEM.
struct TlsIdentity {
    QByteArray certificatePem;
    QByteArray keyPem;

    bool isValid() const { return !certificatePem.isEmpty() && !keyPem.isEmpty(); }
    // Writes both files (the key with mode 0600); false on any failure.
    bool write(const QString &certificatePath, const QString &keyPath) const;
};

// A certificate authority made with OpenSSL when the object is created, for tests and the
// demo site: nothing of it exists before the run, and nothing trusts it unless told to (a
// client trusts it through SSL_CERT_FILE pointing at certificatePem()).
class TestAuthority final {
public:
    explicit TestAuthority(const QString &commonName = QStringLiteral("Tavu Test Authority"));
    ~TestAuthority();
    TestAuthority(const TestAuthority &) = delete;
    TestAuthority &operator=(const TestAuthority &) = delete;

    bool isValid() const;
    QByteArray certificatePem() const;
    bool writeCertificate(const QString &path) const;

    // A server certificate for names (host names, or IP addresses such as 127.0.0.1), valid
    // from validFromDays to validToDays counted from now (negative: in the past). The chain
    // holds the server certificate and this authority's. Empty on failure.
    TlsIdentity issue(const QStringList &names, int validFromDays = -1, int validToDays = 30) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
