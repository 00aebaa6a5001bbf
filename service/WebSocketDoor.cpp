#include "WebSocketDoor.h"

#include <QSslSocket>
#include <QWebSocket>

#include "FrontConnection.h"

namespace pls {

namespace {
QString peerKey(const QHostAddress& a, quint16 port) {
    return a.toString() + '/' + QString::number(port);
}
}  // namespace

WebSocketDoor::WebSocketDoor(int handshakeMs, Handler onWebSocket, QObject* parent)
    : QObject(parent),
      server_(QStringLiteral("parlune"), QWebSocketServer::NonSecureMode),
      onWebSocket_(std::move(onWebSocket)),
      mailbox_(this) {
    server_.setHandshakeTimeout(handshakeMs);
    connect(&server_, &QWebSocketServer::newConnection, this, [this] {
        while (server_.hasPendingConnections()) {
            QWebSocket* ws = server_.nextPendingConnection();
            // The WebSocket does not own the TLS socket under it: keep the
            // pair together and free the socket with the WebSocket.
            QPointer<QSslSocket> s = upgrading_.take(peerKey(ws->peerAddress(), ws->peerPort()));
            if (s) {
                ws->setProperty("pl_socket", QVariant::fromValue<QObject*>(s.data()));
                connect(ws, &QObject::destroyed, s, &QObject::deleteLater);
                if (FrontConnection* c = FrontConnection::of(s)) c->upgraded();
            }
            onWebSocket_(ws);
        }
    });
}

void WebSocketDoor::takeOver(QSslSocket* s) {
    QPointer<QSslSocket> guard(s);
    s->setParent(nullptr);
    s->moveToThread(thread());
    mailbox_.post([this, guard] {
        if (guard) upgrade(guard);
    });
}

void WebSocketDoor::upgrade(QSslSocket* s) {
    s->setParent(this);
    // The WebSocket layer owns the socket from here on.
    disconnect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
    const QString key = peerKey(s->peerAddress(), s->peerPort());
    upgrading_.insert(key, s);
    // A failed handshake never yields a WebSocket: free the socket then.
    connect(s, &QAbstractSocket::disconnected, this, [this, s, key] {
        if (upgrading_.value(key) == s) {
            upgrading_.remove(key);
            s->deleteLater();
        }
    });
    // Freed while upgrading (a deadline, the WebSocket layer giving up).
    connect(s, &QObject::destroyed, this, [this, key] {
        if (auto it = upgrading_.find(key); it != upgrading_.end() && it->isNull())
            upgrading_.erase(it);
    });
    server_.handleConnection(s);
}

}  // namespace pls
