#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <memory>

#include "Http.h"

namespace pls {

class Accounts;
class Front;
class Payments;
class Relay;
class Releases;
class Store;

struct ServiceOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8443;
    QString dataDir;
    QString dbUrl;              // postgresql://… to share; empty: SQLite in dataDir
    QString certFile, keyFile;  // empty: use (or make) the local CA's certificate
    QString publicHost;         // host[:port] for links; default: the listen address
    int ownerGraceMs = 30000;   // a room without its owner closes after this
    int idleMs = 45000;         // a silent connection is closed after this
    double signupGb = 1;        // quota of an account made on the registration page
    qint64 orderTtlSeconds = 15 * 60;  // an unpaid order expires after this
    int tokenDays = 30;                // a sign-in token unused this long expires
    int accountIdleSeconds = 300;      // an account socket without a request is closed
    // Open rooms one account may own at once; rejoining them is always allowed.
    int maxRoomsPerAccount = 3;
    // Connection limits and deadlines at the TLS front (see FrontLimits).
    int maxConnections = 4096;
    int maxPerAddress = 64;
    int deadlineMs = 10000;
    // Proxies whose X-Forwarded-For is believed (see FrontLimits).
    QList<QHostAddress> trustedProxies;
    // Threads the relay rooms are spread over (each carries whole rooms);
    // 0: one per core.
    int relayThreads = 0;
};

// The whole service in one object: storage, the TLS front, login and account
// socket, relay rooms, the invite pages, the payment API and the update
// manifest with its downloads. All of it runs on the main thread but the
// relay rooms (on their own threads) and the listener, downloads and
// password hashing (on theirs).
class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(ServiceOptions options, QObject* parent = nullptr);
    ~Service() override;

    // Opens storage, prepares TLS and starts listening. On failure, false
    // and error() says why.
    bool start();
    void stop();

    QString error() const { return error_; }
    quint16 port() const;
    QString caFile() const { return caFile_; }
    Store& store() { return *store_; }
    Relay& relay() { return *relay_; }

private:
    void invitePage(const HttpRequest& req, const HttpReply& reply);

    ServiceOptions options_;
    QString error_;
    QString caFile_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Accounts> accounts_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<Payments> payments_;
    std::unique_ptr<Releases> releases_;
    Router router_;
    std::unique_ptr<Front> front_;
};

}  // namespace pls
