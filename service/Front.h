#pragma once

#include <QSslConfiguration>
#include <QTimer>
#include <functional>
#include <memory>

#include "Acceptor.h"
#include "Downloads.h"
#include "FrontConnection.h"
#include "Http.h"
#include "WebSocketDoor.h"

class QSslSocket;
class QWebSocket;

namespace pls {

// The service's one TLS port: every accepted connection is encrypted, then
// its first request decides whether it is plain HTTPS (answered by the
// router) or a WebSocket upgrade (handed to the WebSocket layer).
class Front : public QObject {
    Q_OBJECT
public:
    using WebSocketHandler = std::function<void(QWebSocket*)>;
    // Picks the door (on its own thread) an upgrade request goes through;
    // nullptr keeps it on the front's thread, for `onWebSocket`.
    using UpgradeRoute = std::function<WebSocketDoor*(const HttpRequest&)>;

    Front(const QSslConfiguration& tls, const Router& router, WebSocketHandler onWebSocket,
          const FrontLimits& limits = {}, QObject* parent = nullptr);
    ~Front() override;

    // Connections open now (until their socket is freed), and totals of
    // those refused at the door and those cut for missing a deadline.
    int openConnections() const { return table_->open(); }
    qint64 refusedConnections() const { return table_->refused(); }
    qint64 cutConnections() const { return table_->cut(); }

    // Bytes waiting to go out to a WebSocket's peer, before and after
    // encryption (the WebSocket alone reports only the former).
    static qint64 queuedBytes(const QWebSocket* ws);

    // What may wait unsent to one peer (control messages and audio alike)
    // before it counts as a peer that does not read.
    static constexpr qint64 kMaxUnsentBytes = 2 * 1024 * 1024;

    // Sends a text message to a peer that keeps up. A peer with more than
    // `limit` bytes already waiting is dropped (later, from the event loop, so
    // callers iterating over members are not disturbed) and false returned.
    static bool sendText(QWebSocket* ws, const QString& text, qint64 limit = kMaxUnsentBytes);
    // Gives up on a peer: no more is sent to it, and it is aborted from the
    // event loop.
    static void drop(QWebSocket* ws);
    // True once the peer has been given up on.
    static bool isDropping(const QWebSocket* ws);

    const QList<QHostAddress>& trustedProxies() const { return limits_.trustedProxies; }
    // The client behind a WebSocket: what its request head said through a
    // trusted proxy, else its peer.
    static QHostAddress clientOf(const QWebSocket* ws);

    // The listening port, on the acceptor's thread.
    bool listen(const QHostAddress& address, quint16 port) {
        return acceptor_.listen(address, port);
    }
    quint16 serverPort() const { return acceptor_.serverPort(); }
    QString errorString() const { return acceptor_.errorString(); }
    void close() { acceptor_.close(); }
    // Set before listening.
    void setUpgradeRoute(UpgradeRoute route) { route_ = std::move(route); }

signals:
    // The acceptor has let connections in (emitted on its thread).
    void connectionsAdmitted();

private:
    friend class FrontConnection;
    // Hands a socket whose head asks for an upgrade to the WebSocket layer,
    // on the thread its route picks.
    void upgrade(QSslSocket* s, const HttpRequest& req);
    // Takes over a connection the acceptor let in (its slot already taken).
    void adopt(qintptr fd, const QString& address);
    void dispatch(QSslSocket* s, HttpRequest req);
    void respond(QSslSocket* s, const HttpResponse& r);
    void trimMemoryNowAndThen();

    QSslConfiguration tls_;
    const Router& router_;
    const FrontLimits limits_;
    std::shared_ptr<ConnectionTable> table_;
    Acceptor acceptor_;
    WebSocketDoor door_;
    UpgradeRoute route_;
    DownloadThread downloads_;
    QTimer trimTimer_;
    qint64 releasedAtTrim_ = 0;
};

}  // namespace pls
