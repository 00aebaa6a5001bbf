#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <mutex>
#include <optional>

#include "Http.h"
#include "TokenBucket.h"

class QSslSocket;

namespace pls {

class Front;

struct FrontLimits {
    int maxConnections = 4096;  // open at once, over all addresses
    int maxPerAddress = 64;     // open at once from one address (IPv6: one /64)
    // Each step of a connection (TLS handshake, request head, WebSocket
    // upgrade) must finish within this; a body gets extra time for its size,
    // and a reply that stops moving for three times this is cut.
    int deadlineMs = 10000;
    // Proxies in front of us (nginx): they carry everyone's connections, so
    // they have no per-address limit, and they say who the client is.
    QList<QHostAddress> trustedProxies;
};

// The client's address on a socket whose request head was read.
inline constexpr char kClientProperty[] = "pl_client";

// Groups peers the way one host usually holds addresses: an IPv4 address,
// or the /64 an IPv6 host gets.
QString addressKey(const QHostAddress& address);

// Who holds how many connections. Shared with the connections themselves,
// which may end on another thread or after the front is gone.
class ConnectionTable {
public:
    explicit ConnectionTable(const FrontLimits& limits);

    // Near the cap only addresses holding fewer than this get in, so one
    // address cannot take the last free slots.
    static constexpr int kFewPerAddress = 4;
    // New connections a second from addresses that already hold that many,
    // and how many may come at once: each costs a TLS handshake on the
    // thread that forwards audio, and hundreds arriving together would hold
    // it up. Addresses holding few are never paced.
    static constexpr double kPacedPerSecond = 300;
    static constexpr double kPacedBurst = 100;
    // The share of the cap kept for such addresses.
    int reserved() const { return limits_.maxConnections / 4; }

    // Takes a slot for a new connection from `address`, or false when it
    // must be refused.
    bool admit(const QString& address);
    void release(const QString& address);
    void countCut();

    int open() const;
    qint64 refused() const;
    qint64 cut() const;
    qint64 released() const;

private:
    mutable std::mutex mutex_;
    const FrontLimits limits_;
    QHash<QString, int> perAddress_;
    QSet<QString> proxies_;  // address keys of the trusted proxies
    TokenBucket paced_{kPacedPerSecond, kPacedBurst};
    int open_ = 0;
    qint64 refused_ = 0, cut_ = 0, released_ = 0;
};

// One accepted connection, for as long as its socket lives (it is the
// socket's child): takes it through the TLS handshake and its one request
// with a deadline for each step, and gives its slot back when the socket is
// freed, whichever way that happens.
class FrontConnection : public QObject {
    Q_OBJECT
public:
    enum class Step {
        Handshake,
        Head,
        Body,
        Dispatched,
        Upgrading,
        WebSocket,
        Replying,
        Streaming
    };

    FrontConnection(QSslSocket* socket, Front& front, std::shared_ptr<ConnectionTable> table,
                    QString address, int deadlineMs);
    ~FrontConnection() override;

    static FrontConnection* of(const QSslSocket* socket);

    Step step() const { return step_; }
    // The reply is being written: cut it if it stops moving.
    void replying();
    // A download took over the socket with deadlines of its own.
    void streaming();
    // The WebSocket layer has made a WebSocket of it; its owner decides from
    // here on.
    void upgraded();

    // Smallest rate a request body must arrive at, on top of the deadline.
    static constexpr qint64 kMinBodyBytesPerSecond = 16 * 1024;

private:
    void onReadable();
    void readHead();
    void readBody();
    void handOverForUpgrade(const HttpRequest& req);
    void arm(qint64 ms);
    void onDeadline();

    QSslSocket* socket_;
    Front& front_;
    std::shared_ptr<ConnectionTable> table_;
    const QString address_;
    const int deadlineMs_;
    QTimer* deadline_;  // a child, so it moves with the socket
    Step step_ = Step::Handshake;
    // Head bytes already searched for the blank line: a read that brings
    // nothing new is not searched again.
    qint64 scanned_ = 0;
    std::optional<HttpRequest> request_;
    qint64 bodyLength_ = 0;
};

}  // namespace pls
