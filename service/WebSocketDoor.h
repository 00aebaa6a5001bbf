#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWebSocketServer>
#include <functional>

#include "Mailbox.h"

class QSslSocket;
class QWebSocket;

namespace pls {

// Makes WebSockets of upgraded TLS connections on the thread it lives on:
// the WebSocket layer reads the handshake itself from the socket, and the
// WebSocket it makes is handed to `onWebSocket` there. The front has one on
// its own thread; each relay thread has one, so a room member's socket and
// WebSocket live where its room does.
class WebSocketDoor : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(QWebSocket*)>;

    WebSocketDoor(int handshakeMs, Handler onWebSocket, QObject* parent = nullptr);

    // On the door's thread: `s` (its request head still unread) becomes a
    // WebSocket, and a child of the door until then.
    void upgrade(QSslSocket* s);
    // From the thread `s` lives on: moves it to the door's thread and
    // upgrades it there. Sockets still in their handshake go with the door.
    void takeOver(QSslSocket* s);

private:
    QWebSocketServer server_;
    Handler onWebSocket_;
    Mailbox mailbox_;
    // Upgraded sockets waiting for their WebSocket, by peer address and port.
    QHash<QString, QPointer<QSslSocket>> upgrading_;
};

}  // namespace pls
