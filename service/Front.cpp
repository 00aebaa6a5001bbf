#include "Front.h"

#include <unistd.h>

#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>

namespace pls {

qint64 Front::queuedBytes(const QWebSocket* ws) {
    const auto* s = qobject_cast<const QSslSocket*>(ws->property("pl_socket").value<QObject*>());
    return ws->bytesToWrite() + (s ? s->encryptedBytesToWrite() : 0);
}

QHostAddress Front::clientOf(const QWebSocket* ws) {
    if (const QObject* s = ws->property("pl_socket").value<QObject*>()) {
        const QVariant client = s->property(kClientProperty);
        if (client.canConvert<QHostAddress>()) return client.value<QHostAddress>();
    }
    return ws->peerAddress();
}

bool Front::isDropping(const QWebSocket* ws) {
    return ws && ws->property("pl_dropping").toBool();
}

void Front::drop(QWebSocket* ws) {
    if (!ws || isDropping(ws)) return;
    ws->setProperty("pl_dropping", true);
    QMetaObject::invokeMethod(ws, [ws] { ws->abort(); }, Qt::QueuedConnection);
}

bool Front::sendText(QWebSocket* ws, const QString& text, qint64 limit) {
    if (!ws || isDropping(ws)) return false;
    if (queuedBytes(ws) + text.size() > limit) {
        drop(ws);
        return false;
    }
    ws->sendTextMessage(text);
    return true;
}

Front::Front(const QSslConfiguration& tls, const Router& router, WebSocketHandler onWebSocket,
             const FrontLimits& limits, QObject* parent)
    : QObject(parent),
      tls_(tls),
      router_(router),
      limits_(limits),
      table_(std::make_shared<ConnectionTable>(limits)),
      acceptor_(table_, [this] { emit connectionsAdmitted(); }),
      door_(limits_.deadlineMs, std::move(onWebSocket)) {
    connect(this, &Front::connectionsAdmitted, this, [this] {
        for (const Acceptor::Admitted& a : acceptor_.take()) adopt(a.fd, a.address);
    }, Qt::QueuedConnection);
    // Bursts of closed connections leave freed memory with the allocator;
    // hand it back so a flood passed does not keep the service large.
    trimTimer_.setInterval(5000);
    connect(&trimTimer_, &QTimer::timeout, this, [this] { trimMemoryNowAndThen(); });
    trimTimer_.start();
}

Front::~Front() {
    close();
}

void Front::trimMemoryNowAndThen() {
    const qint64 released = table_->released();
    if (released - releasedAtTrim_ < 64) return;
    releasedAtTrim_ = released;
    downloads_.trimMemory();
}

void Front::adopt(qintptr fd, const QString& address) {
    const int sock = static_cast<int>(fd);
    auto* s = new QSslSocket(this);
    if (!s->setSocketDescriptor(fd)) {
        delete s;
        table_->release(address);
        ::close(sock);
        return;
    }
    s->setSslConfiguration(tls_);
    // From here the slot is given back when the socket is freed, by the
    // socket's child, whatever else is disconnected from the socket by then.
    new FrontConnection(s, *this, table_, address, limits_.deadlineMs);
    connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QSslSocket::sslErrors, s, [s](const QList<QSslError>&) { s->abort(); });
    s->startServerEncryption();
}

void Front::upgrade(QSslSocket* s, const HttpRequest& req) {
    WebSocketDoor* door = route_ ? route_(req) : nullptr;
    if (!door || door->thread() == thread()) return door_.upgrade(s);
    // Moved only once the socket's own code has returned: this runs inside
    // its readyRead, and the TLS layer goes on with it after we return.
    QMetaObject::invokeMethod(
        this,
        [door, guard = QPointer<QSslSocket>(s)] {
            if (guard) door->takeOver(guard);
        },
        Qt::QueuedConnection);
}

void Front::dispatch(QSslSocket* s, HttpRequest req) {
    QPointer<QSslSocket> guard(s);
    router_.dispatch(req, [this, guard](const HttpResponse& r) {
        if (guard) respond(guard, r);
    });
}

void Front::respond(QSslSocket* s, const HttpResponse& r) {
    FrontConnection* c = FrontConnection::of(s);
    if (r.file && c) {
        // Downloads go out on a thread of their own; the socket and its
        // connection state move there and end there.
        // Moved only once the socket's own code has returned: this reply
        // may be answering from inside its readyRead.
        c->streaming();
        QMetaObject::invokeMethod(
            this,
            [this, guard = QPointer<QSslSocket>(s), head = r.serializeHead(), file = r.file] {
                if (!guard) return;
                guard->setParent(nullptr);
                downloads_.send(guard, head, file, 3 * limits_.deadlineMs, table_);
            },
            Qt::QueuedConnection);
        return;
    }
    if (c) c->replying();
    s->write(r.serialize());
    s->disconnectFromHost();
}

}  // namespace pls
