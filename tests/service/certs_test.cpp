/*
 * Has ensureLocalCertificates write a CA and a server certificate into temporary directories, then
 * judges the result by OpenSSL's own verification, by the parsed certificate fields and file
 * modes, and by real TLS handshakes. CertsTest::make is the usual way in and returns the paths
 * that the helpers then read. The Handshake fixture puts the generated files behind a listening
 * QSslServer; client and server share one thread, so both make progress only while the client's
 * event loop runs. That is why main creates a QCoreApplication before the tests start.
 */
#include "Certs.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <memory>
#include <optional>

using pls::CertPaths;
using pls::ensureLocalCertificates;

namespace {

// One DNS name, one IPv4 and one IPv6 address, passed as extra names unless a test gives its own
// list. The loopback names are not in it, yet the tests expect them in the certificate.
const QStringList EXTRA = {"voice.example.test", "192.0.2.7", "2001:db8::5"};

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value; after a
// failed open the result is empty.
QByteArray readAll(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr loadX509(const QString& path) {
    const QByteArray pem = readAll(path);
    // The BIO reads pem's bytes in place without copying them, so pem has to live until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_TRUE(cert) << path.toStdString();
    return cert;
}

// OpenSSL's own chain and name check, trusting only `caPath`. `host` is
// matched as an IP address when it is one, else as a DNS name.
bool verifies(const QString& caPath, const QString& certPath, const QString& host) {
    X509Ptr ca = loadX509(caPath), cert = loadX509(certPath);
    // An unreadable certificate also gives false, but loadX509 has then already recorded a
    // failure, so a test expecting false cannot pass by accident.
    if (!ca || !cert) return false;
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to the CA, so ca can still release its own on return.
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Makes verification also require that the certificate may be used for a TLS server, not just
    // that the chain is valid.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray h = host.toLatin1();
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.constData()) != 1)
        X509_VERIFY_PARAM_set1_host(param, h.constData(), 0);
    // The result can be 1, 0 or negative on an internal error; comparing with 1 counts both of the
    // others as not verified.
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so
    // comparing with 0600 is exact.
    return st.st_mode & 07777;
}

class CertsTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    // Only builds a path: the directory does not exist until the function under test creates it.
    QString dir() const { return tmp.filePath("certs"); }
    CertPaths make(const QString& where, const QStringList& extra = EXTRA) {
        QString err;
        const auto paths = ensureLocalCertificates(where, extra, &err);
        EXPECT_TRUE(paths) << err.toStdString();
        // On failure the test carries on with empty paths instead of reading an empty optional.
        return paths.value_or(CertPaths{});
    }
};

TEST_F(CertsTest, ServerCertificateChainsToCaForEachName) {
    const CertPaths p = make(dir());
    EXPECT_EQ(p.caCert, dir() + "/ca.pem");
    EXPECT_EQ(p.serverCert, dir() + "/server.pem");
    EXPECT_EQ(p.serverKey, dir() + "/server.key");
    // A second, independently generated CA. It must reject the server certificate for each host
    // below, even where the name matches.
    const CertPaths stranger = make(tmp.filePath("other"));
    struct Case {
        QString host;
        bool ok;
    } cases[] = {
        {"localhost", true},          {"127.0.0.1", true},          {"::1", true},
        {"voice.example.test", true}, {"VOICE.example.test", true}, {"192.0.2.7", true},
        {"2001:db8::5", true},        {"other.example", false},     {"192.0.2.8", false},
        {"127.0.0.2", false},         {"example.test", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifies(p.caCert, p.serverCert, c.host), c.ok) << c.host.toStdString();
        EXPECT_FALSE(verifies(stranger.caCert, p.serverCert, c.host)) << c.host.toStdString();
    }
}

TEST_F(CertsTest, CertificateContents) {
    // The additions repeat a built-in name, wrap an address in blanks and include an empty entry.
    // The lists below show that names are trimmed, blanks dropped and duplicates merged.
    const CertPaths p = make(dir(), EXTRA + QStringList{"localhost", " 127.0.0.1 ", ""});
    const QSslCertificate server = QSslCertificate::fromPath(p.serverCert).value(0);
    const QSslCertificate ca = QSslCertificate::fromPath(p.caCert).value(0);
    ASSERT_FALSE(server.isNull());
    ASSERT_FALSE(ca.isNull());

    const auto san = server.subjectAlternativeNames();
    QStringList dns = san.values(QSsl::DnsEntry), ips = san.values(QSsl::IpAddressEntry);
    // The map's order says nothing about the certificate, so both lists are sorted as text; "::1"
    // comes last because ':' sorts after the digits.
    dns.sort();
    ips.sort();
    EXPECT_EQ(dns, QStringList({"localhost", "voice.example.test"}));
    EXPECT_EQ(ips, QStringList({"127.0.0.1", "192.0.2.7", "2001:db8::5", "::1"}));
    EXPECT_EQ(ca.subjectInfo(QSslCertificate::CommonName), QStringList{"Parlune local CA"});
    EXPECT_EQ(server.issuerInfo(QSslCertificate::CommonName), QStringList{"Parlune local CA"});
    // daysTo counts calendar days rather than 24-hour spans, so the result can differ by one with
    // the time of day; hence a range of two values.
    const qint64 serverDays = server.effectiveDate().daysTo(server.expiryDate());
    const qint64 caDays = ca.effectiveDate().daysTo(ca.expiryDate());
    EXPECT_GE(serverDays, 825);
    EXPECT_LE(serverDays, 826);
    EXPECT_GE(caDays, 3650);
    EXPECT_LE(caDays, 3651);

    X509Ptr x509Ca = loadX509(p.caCert), x509Server = loadX509(p.serverCert);
    ASSERT_TRUE(x509Ca && x509Server);
    EXPECT_TRUE(X509_get_extension_flags(x509Ca.get()) & EXFLAG_CA);
    const int bc = X509_get_ext_by_NID(x509Ca.get(), NID_basic_constraints, -1);
    // The index of the first extension is 0, so only a negative result means that it is absent.
    ASSERT_GE(bc, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x509Ca.get(), bc)), 1);
    EXPECT_EQ(X509_get_key_usage(x509Ca.get()) & (KU_KEY_CERT_SIGN | KU_CRL_SIGN),
              uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_FALSE(X509_get_extension_flags(x509Server.get()) & EXFLAG_CA);
    EXPECT_TRUE(X509_get_extended_key_usage(x509Server.get()) & XKU_SSL_SERVER);

    for (X509* cert : {x509Ca.get(), x509Server.get()}) {
        // With a null second argument a new BIGNUM is allocated, which the loop has to free
        // itself.
        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
        ASSERT_TRUE(serial);
        EXPECT_LE(BN_num_bits(serial), 128);
        EXPECT_GT(BN_num_bits(serial), 64);  // a shorter one is a 2^-64 chance
        BN_free(serial);
    }
    EXPECT_NE(server.serialNumber(), ca.serialNumber());
}

TEST_F(CertsTest, KeysArePrivate) {
    const CertPaths p = make(dir());
    EXPECT_EQ(modeOf(p.serverKey), 0600u);
    EXPECT_EQ(modeOf(dir() + "/ca.key"), 0600u);
    // No temporary copy of the private key may remain beside the final file.
    EXPECT_FALSE(QFile::exists(p.serverKey + ".tmp"));
}

TEST_F(CertsTest, ReusesExistingFiles) {
    const CertPaths first = make(dir());
    const QStringList files = {"ca.pem", "ca.key", "server.pem", "server.key"};
    QList<QByteArray> before;
    for (const QString& f : files) before << readAll(dir() + "/" + f);

    // Asks for a different name on purpose: while all four files exist they are kept byte for
    // byte, so the new name has no effect.
    const CertPaths second = make(dir(), {"another.example"});
    EXPECT_EQ(second.serverCert, first.serverCert);
    for (qsizetype i = 0; i < files.size(); ++i)
        EXPECT_EQ(readAll(dir() + "/" + files[i]), before[i]) << files[i].toStdString();
}

TEST_F(CertsTest, ReissuesServerFromKeptCa) {
    const CertPaths first = make(dir());
    const QByteArray ca = readAll(first.caCert), caKey = readAll(dir() + "/ca.key");
    const QByteArray oldKey = readAll(first.serverKey);
    // Only the certificate goes; the old server key stays on disk. The next call must still
    // replace that key and sign with the kept CA, so clients that trust the CA need no change.
    ASSERT_TRUE(QFile::remove(first.serverCert));

    const CertPaths second = make(dir(), {"new.example"});
    EXPECT_EQ(readAll(second.caCert), ca);
    EXPECT_EQ(readAll(dir() + "/ca.key"), caKey);
    EXPECT_NE(readAll(second.serverKey), oldKey);
    EXPECT_TRUE(verifies(second.caCert, second.serverCert, "new.example"));
    // The reissued certificate carries the names of the latest call and does not inherit earlier
    // ones.
    EXPECT_FALSE(verifies(second.caCert, second.serverCert, "voice.example.test"));
    EXPECT_EQ(modeOf(second.serverKey), 0600u);
}

TEST_F(CertsTest, RejectsMalformedNames) {
    for (const char* bad : {"bad name", "x/y", "a..b", ".lead", "1.2.3.4%eth0", "fe80::1%lo"}) {
        QString err;
        const QString where = tmp.filePath("bad");
        // A valid name precedes the bad one, so this shows that one malformed entry refuses the
        // whole call. The missing ca.pem below shows that names are checked before anything is
        // written.
        EXPECT_FALSE(ensureLocalCertificates(where, {"ok.example", bad}, &err)) << bad;
        EXPECT_TRUE(err.contains(QString::fromUtf8(bad))) << err.toStdString();
        EXPECT_FALSE(QFile::exists(where + "/ca.pem"));
    }
}

// A real handshake on loopback: the client trusts exactly one CA and checks
// the name it asked for against the server certificate.
class Handshake : public CertsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(QSslSocket::supportsSsl());
        paths = make(dir());
        QFile keyFile(paths.serverKey);
        ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
        // The key is read as an elliptic-curve key; one of another type would give a null key and
        // fail the next line.
        const QSslKey key(&keyFile, QSsl::Ec);
        ASSERT_FALSE(key.isNull());
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(QSslCertificate::fromPath(paths.serverCert).value(0));
        conf.setPrivateKey(key);
        // The server asks for no client certificate; in these tests only the client verifies its
        // peer.
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(conf);
        // No port is given, so the system picks a free one and connect() asks the server for it.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost)) << server.errorString().toStdString();
    }

    // Errors the client saw; empty when the session was established.
    QList<QSslError::SslError> connect(const QString& host, const QString& peerName,
                                       const QString& trustedCa) {
        QSslSocket client;
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(QSslCertificate::fromPath(trustedCa));
        conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
        client.setSslConfiguration(conf);
        QEventLoop loop;
        bool encrypted = false;
        QObject::connect(&client, &QSslSocket::encrypted, [&] {
            encrypted = true;
            loop.quit();
        });
        // Ends the loop on failure too, for a refused handshake never emits encrypted.
        QObject::connect(&client, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
        // The certificate is checked against peerName, not host, so a test can reach loopback
        // while asking for another name.
        client.connectToHostEncrypted(host, server.serverPort(), peerName);
        loop.exec();
        QList<QSslError::SslError> errors;
        for (const QSslError& e : client.sslHandshakeErrors()) errors << e.error();
        if (!encrypted && errors.isEmpty()) errors << QSslError::UnspecifiedError;
        return errors;
    }

    CertPaths paths;
    QSslServer server;
};

TEST_F(Handshake, ClientVerifiesNameAndIssuer) {
    const QString strangerCa = make(tmp.filePath("stranger")).caCert;
    struct Case {
        QString host, peerName;
        bool trusted;
        std::optional<QSslError::SslError> error;  // none: the session must come up
    } cases[] = {
        {"localhost", "localhost", true, {}},
        {"127.0.0.1", "127.0.0.1", true, {}},
        {"127.0.0.1", "voice.example.test", true, {}},
        {"127.0.0.1", "not-in-san.example", true, QSslError::HostNameMismatch},
        {"localhost", "localhost", false, QSslError::UnableToGetLocalIssuerCertificate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.host + " as " + c.peerName).toStdString());
        const QList<QSslError::SslError> got =
            connect(c.host, c.peerName, c.trusted ? paths.caCert : strangerCa);
        if (c.error) {
            // Looks for the expected error among those reported, since one bad certificate can
            // raise several.
            EXPECT_TRUE(got.contains(*c.error)) << got.size() << " other errors";
        } else {
            EXPECT_TRUE(got.isEmpty()) << "first error " << int(got.value(0));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
