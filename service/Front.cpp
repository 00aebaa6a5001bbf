#include "Front.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>

namespace pls {

Front::Front(const QSslConfiguration& tls, const Router& router, WebSocketHandler onWebSocket,
             QObject* parent)
    : QTcpServer(parent),
      tls_(tls),
      router_(router),
      onWebSocket_(std::move(onWebSocket)),
      ws_(QStringLiteral("parlune"), QWebSocketServer::NonSecureMode) {
    ws_.setHandshakeTimeout(kHandshakeMs);
    connect(&ws_, &QWebSocketServer::newConnection, this, [this] {
        while (ws_.hasPendingConnections()) onWebSocket_(ws_.nextPendingConnection());
    });
}

void Front::incomingConnection(qintptr fd) {
    if (open_ >= kMaxConnections) {
        ::close(static_cast<int>(fd));
        return;
    }
    // Without this, small frames wait for the previous segment's ACK (~20 ms).
    const int one = 1;
    ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto* s = new QSslSocket(this);
    if (!s->setSocketDescriptor(fd)) {
        delete s;
        ::close(static_cast<int>(fd));
        return;
    }
    ++open_;
    s->setSslConfiguration(tls_);
    connect(s, &QObject::destroyed, this, [this] { --open_; });
    connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QSslSocket::sslErrors, s, [s](const QList<QSslError>&) { s->abort(); });
    connect(s, &QIODevice::readyRead, this, [this, s] { onReadable(s); });

    // A client that never completes a request is dropped.
    QPointer<QSslSocket> guard(s);
    QTimer::singleShot(kHandshakeMs, this, [guard] {
        if (guard && guard->property("pl_taken").isNull()) guard->abort();
    });
    s->startServerEncryption();
}

void Front::onReadable(QSslSocket* s) {
    if (!s->property("pl_taken").isNull()) return;
    const QByteArray buffered = s->peek(kMaxHeadBytes + kMaxBodyBytes);
    const int end = buffered.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffered.size() > kMaxHeadBytes)
            respond(s, HttpResponse::text(431, "header too large\n"));
        return;
    }
    if (end > kMaxHeadBytes) return respond(s, HttpResponse::text(431, "header too large\n"));
    std::optional<HttpRequest> req = parseRequestHead(buffered.left(end));
    if (!req) return respond(s, HttpResponse::text(400, "bad request\n"));
    req->peer = s->peerAddress();

    if (req->wantsWebSocket()) {
        // The WebSocket layer reads the handshake itself from the socket.
        // It also owns the socket from here on.
        s->setProperty("pl_taken", true);
        disconnect(s, &QIODevice::readyRead, this, nullptr);
        disconnect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
        ws_.handleConnection(s);
        return;
    }

    const qint64 length = req->header("content-length").toLongLong();
    if (length < 0 || length > kMaxBodyBytes)
        return respond(s, HttpResponse::text(413, "body too large\n"));
    const qint64 total = end + 4 + length;
    if (buffered.size() < total) return;  // wait for the rest of the body
    s->read(end + 4);
    req->body = s->read(length);
    s->setProperty("pl_taken", true);

    QPointer<QSslSocket> guard(s);
    router_.dispatch(*req, [this, guard](const HttpResponse& r) {
        if (guard) respond(guard, r);
    });
}

void Front::respond(QSslSocket* s, const HttpResponse& r) {
    s->setProperty("pl_taken", true);
    disconnect(s, &QIODevice::readyRead, this, nullptr);
    s->write(r.serialize());
    s->disconnectFromHost();
}

}  // namespace pls
