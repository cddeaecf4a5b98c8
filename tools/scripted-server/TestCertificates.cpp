/*
 * Builds X.509 certificates and keys in memory with OpenSSL and gives them out as PEM. The
 * TestAuthority constructor makes a self-signed authority; issue() then creates a fresh key and a
 * certificate signed with the authority's key, and TlsIdentity::write() puts such a pair on disk.
 * Both kinds of certificate take the same path: key, unsigned certificate, extensions, and the
 * signature last. An OpenSSL failure shows as an empty result, false, or an authority that holds
 * no certificate.
 */
#include "TestCertificates.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace {

constexpr long kSecondsPerDay = 24 * 60 * 60;

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// P-256 keys: quick to make, and every TLS stack takes them.
KeyPtr newKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

QByteArray toPem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    QByteArray pem;
    if (bio && PEM_write_bio_X509(bio, cert) == 1) {
        // data points into the BIO's own buffer, so the bytes are copied into pem before BIO_free
        // releases it.
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        pem = QByteArray(data, size);
    }
    BIO_free(bio);
    return pem;
}

// The null cipher and passphrase arguments leave the key unencrypted in the PEM. Empty on failure,
// like the certificate overload.
QByteArray toPem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    QByteArray pem;
    if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        pem = QByteArray(data, size);
    }
    BIO_free(bio);
    return pem;
}

// Builds the extension from OpenSSL's textual syntax, such as "critical,CA:TRUE". issuer and cert
// go into the context because key identifiers are computed from them; for a self-signed
// certificate both are the same object.
bool addExtension(X509 *cert, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so ext is still owned here whether or not it was added.
    X509_EXTENSION_free(ext);
    return ok;
}

// An unsigned certificate for key, issued by issuer (by itself when issuer is null).
CertPtr makeCertificate(EVP_PKEY *key, const QString &commonName, X509 *issuer, int validFromDays,
                        int validToDays)
{
    CertPtr cert(X509_new());
    if (!cert)
        return {};
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f; // a positive number
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // X509_get_serialNumber returns the certificate's internal field, which is filled in place.
    const bool serialOk = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);

    X509_NAME *name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    // Version numbers are zero-based: 2 means X.509 v3, which extensions require. Validity is
    // counted from now, so -1 day becomes -86400 seconds and the certificate is already valid when
    // made.
    bool ok = serialOk && X509_set_version(cert.get(), 2) == 1
              && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char *>("Tavu tests"), -1, -1, 0)
              && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1,
                                            0)
              && X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1
              && X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(validFromDays) * kSecondsPerDay)
              && X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(validToDays) * kSecondsPerDay)
              && X509_set_pubkey(cert.get(), key) == 1;
    if (!ok)
        return {};
    X509 *signer = issuer ? issuer : cert.get();
    // The order matters: the authority key identifier is copied from the signer's subject key
    // identifier, and when self-signed the signer is this very certificate. The public key must be
    // set by now too, since "hash" digests it.
    ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash")
         && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!ok)
        return {};
    return cert;
}

bool isIpAddress(const QString &name)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    const QByteArray text = name.toLatin1();
    return inet_pton(AF_INET, text.constData(), buffer) == 1
           || inet_pton(AF_INET6, text.constData(), buffer) == 1;
}

// X509_sign returns the signature's size, or 0 on failure. The signature covers the extensions, so
// call this after the last one is added.
bool sign(X509 *cert, EVP_PKEY *key)
{
    return X509_sign(cert, key, EVP_sha256()) > 0;
}

} // namespace

bool TlsIdentity::write(const QString &certificatePath, const QString &keyPath) const
{
    QFile cert(certificatePath);
    QFile key(keyPath);
    // The chain stops at the first failure, so an invalid identity opens neither file. The key
    // file is limited to its owner before the key is written to it.
    return isValid() && cert.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && cert.write(certificatePem) == certificatePem.size()
           && key.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
           && key.write(keyPem) == keyPem.size();
}

struct TestAuthority::Impl {
    KeyPtr key;
    CertPtr cert;
};

TestAuthority::TestAuthority(const QString &commonName) : d(std::make_unique<Impl>())
{
    KeyPtr key = newKey();
    if (!key)
        return;
    CertPtr cert = makeCertificate(key.get(), commonName, nullptr, -1, 3650);
    if (!cert || !addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !sign(cert.get(), key.get()))
        return;
    // Stored only once every step has succeeded, so a non-null cert implies a signed certificate
    // with its matching key; isValid() and issue() rely on that.
    d->key = std::move(key);
    d->cert = std::move(cert);
}

TestAuthority::~TestAuthority() = default;

bool TestAuthority::isValid() const
{
    return d->cert != nullptr;
}

QByteArray TestAuthority::certificatePem() const
{
    return d->cert ? toPem(d->cert.get()) : QByteArray();
}

bool TestAuthority::writeCertificate(const QString &path) const
{
    const QByteArray pem = certificatePem();
    QFile f(path);
    // The empty check comes first so that an authority without a certificate does not truncate an
    // existing file.
    return !pem.isEmpty() && f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(pem) == pem.size();
}

TlsIdentity TestAuthority::issue(const QStringList &names, int validFromDays, int validToDays) const
{
    if (!d->cert || names.isEmpty())
        return {};
    KeyPtr key = newKey();
    if (!key)
        return {};
    CertPtr cert = makeCertificate(key.get(), names.first(), d->cert.get(), validFromDays, validToDays);
    if (!cert)
        return {};
    QByteArray altNames;
    for (const QString &n : names) {
        if (!altNames.isEmpty())
            altNames += ',';
        altNames += (isIpAddress(n) ? "IP:" : "DNS:") + n.toUtf8();
    }
    if (!addExtension(cert.get(), d->cert.get(), NID_basic_constraints, "critical,CA:FALSE")
        || !addExtension(cert.get(), d->cert.get(), NID_key_usage, "critical,digitalSignature")
        || !addExtension(cert.get(), d->cert.get(), NID_ext_key_usage, "serverAuth")
        || !addExtension(cert.get(), d->cert.get(), NID_subject_alt_name, altNames)
        || !sign(cert.get(), d->key.get()))
        return {};
    // The issued certificate comes first and its authority second, the order TLS expects of a
    // chain.
    return TlsIdentity{toPem(cert.get()) + toPem(d->cert.get()), toPem(key.get())};
}
