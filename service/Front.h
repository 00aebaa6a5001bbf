#pragma once

#include <QHash>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QWebSocketServer>
#include <functional>

#include "Http.h"

class QSslSocket;
class QWebSocket;

namespace pls {

// The service's one TLS port: every accepted connection is encrypted, then
// its first request decides whether it is plain HTTPS (answered by the
// router) or a WebSocket upgrade (handed to the WebSocket layer).
class Front : public QTcpServer {
    Q_OBJECT
public:
    using WebSocketHandler = std::function<void(QWebSocket*)>;

    Front(const QSslConfiguration& tls, const Router& router, WebSocketHandler onWebSocket,
          QObject* parent = nullptr);

    static constexpr int kMaxConnections = 4096;
    static constexpr int kHandshakeMs = 10000;

    int openConnections() const { return open_; }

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
    // True once sendText has given up on this peer.
    static bool isDropping(const QWebSocket* ws);

protected:
    void incomingConnection(qintptr fd) override;

private:
    void onReadable(QSslSocket* s);
    void respond(QSslSocket* s, const HttpResponse& r);

    QSslConfiguration tls_;
    const Router& router_;
    WebSocketHandler onWebSocket_;
    QWebSocketServer ws_;
    int open_ = 0;
    // Upgraded sockets waiting for their WebSocket, by peer address and port.
    QHash<QString, QPointer<QSslSocket>> upgrading_;
};

}  // namespace pls
