/*
 * Keeps a local certificate authority and a TLS server certificate signed by it as PEM files in
 * one directory. ensureLocalCertificates drives the work: it collects the names, returns early if
 * the four files exist, loads or creates the CA, then issues a new server key and certificate.
 * OpenSSL objects stay in owning pointers until toPem turns them into text and writeFile puts them
 * on disk. The first failure ends the run with a message.
 */
#include "Certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <memory>

namespace pls {
namespace {

// The free function is a template argument, so the deleter holds no data and one template serves
// all the pointer types below. unique_ptr does not call it on null.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

constexpr long CA_DAYS = 3650;
constexpr long SERVER_DAYS = 825;        // the longest lifetime common TLS clients accept
constexpr long BACKDATE_SECONDS = 3600;  // tolerate peers whose clocks run a little behind
constexpr int SERIAL_BYTES = 16;

struct AltName {
    bool ip = false;
    QByteArray value;  // DNS name in ASCII, or the address in network order
    bool operator==(const AltName&) const = default;
};

// Reports the oldest queued error, usually the root cause, and drops the rest so that a later
// failure does not show a stale entry.
QString opensslError(const char* what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(buf));
}

std::optional<AltName> altName(const QString& raw) {
    const QString name = raw.trimmed();
    // inet_pton takes only full dotted quads and plain IPv6, never "10.1" or a
    // scoped address, which have no place in a certificate.
    const QByteArray latin = name.toLatin1();
    unsigned char addr[16];
    if (inet_pton(AF_INET, latin.constData(), addr) == 1)
        return AltName{true, QByteArray(reinterpret_cast<const char*>(addr), 4)};
    if (inet_pton(AF_INET6, latin.constData(), addr) == 1)
        return AltName{true, QByteArray(reinterpret_cast<const char*>(addr), 16)};
    // Not an address, so it is taken as a DNS name. International names become their ASCII form,
    // and lower case lets duplicates compare equal; 253 is the longest DNS name in text form.
    const QByteArray ace = QUrl::toAce(name).toLower();
    if (ace.isEmpty() || ace.size() > 253 || ace.startsWith('.') || ace.endsWith('.') ||
        ace.contains(".."))
        return std::nullopt;
    for (char c : ace)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return std::nullopt;
    return AltName{false, ace};
}

KeyPtr newKey() {
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool addAltNames(X509* cert, const QList<AltName>& names) {
    NamesPtr gens(sk_GENERAL_NAME_new_null());
    if (!gens) return false;
    for (const AltName& n : names) {
        GENERAL_NAME* gen = GENERAL_NAME_new();
        ASN1_STRING* value = n.ip ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
        if (!gen || !value ||
            ASN1_STRING_set(value, n.value.constData(), int(n.value.size())) != 1) {
            GENERAL_NAME_free(gen);
            ASN1_STRING_free(value);
            return false;
        }
        // set0 hands value over to gen, and a successful push hands gen over to gens. So the
        // failure above frees both, the one below frees only gen, and nothing is freed by hand
        // after the push.
        GENERAL_NAME_set0_value(gen, n.ip ? GEN_IPADD : GEN_DNS, value);
        if (sk_GENERAL_NAME_push(gens.get(), gen) <= 0) {
            GENERAL_NAME_free(gen);
            return false;
        }
    }
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// Issues a certificate for `key`; self-signed when issuer is null.
CertPtr issue(EVP_PKEY* key, const char* commonName, long days, X509* issuer, EVP_PKEY* issuerKey,
              const QList<AltName>& altNames) {
    CertPtr cert(X509_new());
    unsigned char serial[SERIAL_BYTES];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    // A serial number must be positive, so an all-zero draw is replaced by 1.
    if (!bn || (BN_is_zero(bn.get()) && BN_one(bn.get()) != 1)) return nullptr;
    // Points into cert, so it is not freed here. The CN must be added before the issuer is set,
    // because a self-signed certificate copies its issuer from this name.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -BACKDATE_SECONDS) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400) ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;

    X509V3_CTX ctx;
    // Tells the extension builder where to look: the subject key identifier is hashed from the
    // subject's key, the authority one comes from the issuer, which for a CA is the certificate
    // itself.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    const bool isCa = issuer == nullptr;
    // The subject key identifier must precede the authority one: for the
    // self-signed CA the latter is copied from the former.
    bool ok = addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
              addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (isCa) {
        ok = ok && addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
             addAltNames(cert.get(), altNames);
    }
    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's size, so success is any positive number, not just 1.
    if (!ok || X509_sign(cert.get(), isCa ? key : issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

template <class Write>
QByteArray toPem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied while bio lives, then wiped because
    // the text may be a private key.
    const long len = BIO_get_mem_data(bio.get(), &data);
    QByteArray out(data, len);
    OPENSSL_cleanse(data, size_t(len));
    return out;
}

QByteArray certPem(X509* cert) {
    return toPem([cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

QByteArray keyPem(EVP_PKEY* key) {
    // No cipher is given, so the key is stored unencrypted and the 0600 mode passed to writeFile
    // is what keeps other users out.
    return toPem([key](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// Written beside the target and renamed over it, so a reader never sees a
// partial file and a key is never readable by others, even for a moment.
bool writeFile(const QString& path, QByteArray data, mode_t mode, QString* err) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray tmp = target + ".tmp";
    ::unlink(tmp.constData());
    // O_EXCL fails if the name exists, hence the unlink above for the leftover of an interrupted
    // run. The file is therefore new and has its restricted mode from the start.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    // write may take only part of the data, so the loop carries on from done. A call interrupted
    // by a signal is retried; 0 bytes written counts as failure.
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += n;
    }
    const int saved = errno;
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even when an earlier
    // step failed.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.constData(), target.constData()) == 0;
    OPENSSL_cleanse(data.data(), size_t(data.size()));
    if (!ok) {
        *err = QStringLiteral("cannot write %1: %2")
                   .arg(path, QString::fromLocal8Bit(std::strerror(errno ? errno : saved)));
        ::unlink(tmp.constData());
    }
    return ok;
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

CertPtr loadCert(const QString& path) {
    const QByteArray pem = readFile(path);
    // The BIO reads pem in place without copying, so pem must outlive it; declared first, it is
    // destroyed last. A missing file gives empty text and so a null certificate.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr loadKey(const QString& path) {
    QByteArray pem = readFile(path);
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    return key;
}

}  // namespace

std::optional<CertPaths> ensureLocalCertificates(const QString& dir, const QStringList& extraNames,
                                                 QString* err) {
    QString why;
    auto fail = [&](const QString& message) -> std::optional<CertPaths> {
        if (err) *err = message;
        return std::nullopt;
    };

    QList<AltName> names = {
        {false, "localhost"},
        {true, QByteArray("\x7f\0\0\x01", 4)},
        {true, QByteArray(15, '\0') + '\x01'},
    };
    for (const QString& raw : extraNames) {
        if (raw.trimmed().isEmpty()) continue;
        const auto n = altName(raw);
        if (!n) return fail(QStringLiteral("not a host name or IP address: %1").arg(raw));
        if (!names.contains(*n)) names.append(*n);
    }

    const QDir d(dir);
    const CertPaths paths{d.filePath(QStringLiteral("ca.pem")),
                          d.filePath(QStringLiteral("server.pem")),
                          d.filePath(QStringLiteral("server.key"))};
    const QString caKeyPath = d.filePath(QStringLiteral("ca.key"));
    // Both halves must exist. With one missing, a new pair replaces whatever is there, and the
    // server certificate is issued again to match it.
    const bool haveCa = QFile::exists(paths.caCert) && QFile::exists(caKeyPath);
    // Only existence is checked here. Names added later are validated above but reach the
    // certificate only when it is issued again, for instance after server.pem is removed.
    if (haveCa && QFile::exists(paths.serverCert) && QFile::exists(paths.serverKey)) return paths;
    if (!QDir().mkpath(dir)) return fail(QStringLiteral("cannot create %1").arg(dir));

    CertPtr ca;
    KeyPtr caKey;
    if (haveCa) {
        ca = loadCert(paths.caCert);
        caKey = loadKey(caKeyPath);
        // An unusable CA is reported, not replaced: peers that trust the old ca.pem would reject
        // certificates signed by a new one.
        if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1)
            return fail(QStringLiteral("%1 and %2 are unreadable or do not match")
                            .arg(paths.caCert, caKeyPath));
    } else {
        caKey = newKey();
        if (!caKey) return fail(opensslError("key generation failed"));
        ca = issue(caKey.get(), "Parlune local CA", CA_DAYS, nullptr, nullptr, {});
        if (!ca) return fail(opensslError("cannot create the CA certificate"));
        // Key first: a CA certificate on disk always has its key beside it.
        if (!writeFile(caKeyPath, keyPem(caKey.get()), 0600, &why) ||
            !writeFile(paths.caCert, certPem(ca.get()), 0644, &why))
            return fail(why);
    }

    // Also reached when just one server file is missing; both are made anew, since a certificate
    // fits only the key it was issued for.
    KeyPtr key = newKey();
    if (!key) return fail(opensslError("key generation failed"));
    CertPtr cert = issue(key.get(), "Parlune service", SERVER_DAYS, ca.get(), caKey.get(), names);
    if (!cert) return fail(opensslError("cannot create the server certificate"));
    if (!writeFile(paths.serverKey, keyPem(key.get()), 0600, &why) ||
        !writeFile(paths.serverCert, certPem(cert.get()), 0644, &why))
        return fail(why);
    return paths;
}

}  // namespace pls
