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

namespace {
QString peerKey(const QHostAddress& a, quint16 port) {
    return a.toString() + '/' + QString::number(port);
}
}  // namespace

qint64 Front::queuedBytes(const QWebSocket* ws) {
    const auto* s = qobject_cast<const QSslSocket*>(ws->property("pl_socket").value<QObject*>());
    return ws->bytesToWrite() + (s ? s->encryptedBytesToWrite() : 0);
}

bool Front::isDropping(const QWebSocket* ws) {
    return ws && ws->property("pl_dropping").toBool();
}

bool Front::sendText(QWebSocket* ws, const QString& text, qint64 limit) {
    if (!ws || isDropping(ws)) return false;
    if (queuedBytes(ws) + text.size() > limit) {
        ws->setProperty("pl_dropping", true);
        QMetaObject::invokeMethod(ws, [ws] { ws->abort(); }, Qt::QueuedConnection);
        return false;
    }
    ws->sendTextMessage(text);
    return true;
}

Front::Front(const QSslConfiguration& tls, const Router& router, WebSocketHandler onWebSocket,
             QObject* parent)
    : QTcpServer(parent),
      tls_(tls),
      router_(router),
      onWebSocket_(std::move(onWebSocket)),
      ws_(QStringLiteral("parlune"), QWebSocketServer::NonSecureMode) {
    ws_.setHandshakeTimeout(kHandshakeMs);
    connect(&ws_, &QWebSocketServer::newConnection, this, [this] {
        while (ws_.hasPendingConnections()) {
            QWebSocket* ws = ws_.nextPendingConnection();
            // The WebSocket does not own the TLS socket under it: keep the
            // pair together and free the socket with the WebSocket.
            QPointer<QSslSocket> s = upgrading_.take(peerKey(ws->peerAddress(), ws->peerPort()));
            if (s) {
                ws->setProperty("pl_socket", QVariant::fromValue<QObject*>(s.data()));
                connect(ws, &QObject::destroyed, s, &QObject::deleteLater);
            }
            onWebSocket_(ws);
        }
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
        const QString key = peerKey(s->peerAddress(), s->peerPort());
        upgrading_.insert(key, s);
        // A failed handshake never yields a WebSocket: free the socket then.
        connect(s, &QAbstractSocket::disconnected, this, [this, s, key] {
            if (upgrading_.value(key) == s) {
                upgrading_.remove(key);
                s->deleteLater();
            }
        });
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
