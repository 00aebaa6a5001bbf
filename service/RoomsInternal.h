#pragma once

// The parts of Rooms its two source files share.

#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <deque>
#include <map>

#include "Rooms.h"

namespace pls {

struct Rooms::Member {
    int id = 0;
    QPointer<QWebSocket> ws;
    // The TLS socket under ws, which lives at least as long: audio goes
    // straight to it.
    QSslSocket* tls = nullptr;
    QString name, av, dev;
    QString avh;  // short hash of av, empty without an avatar
    // Avatar hashes whose picture this connection has been sent, so it gets
    // each picture once; a room's worth, oldest forgotten first (forgetting
    // only means sending a picture again).
    std::deque<QString> avatarsSent;
    SendBudget budget;
    // Controls and pings come from people and timers, a few a second at most;
    // a flood would turn into a broadcast (or invite rows) per message.
    TokenBucket texts{20, 60};
    int seat = wire::kNoSeat;
    bool muted = false;
    bool owner = false;
    qint64 accountId = 0;
    qint64 signIn = 0;  // the relay's order of this sign-in, 0 for guests
    qint64 lastSeen = 0;
};

struct Rooms::Room {
    QString name;
    // The password as members type it. A room brought back from the store
    // knows only its hash until a member proves the password.
    QString pw, pwHash;
    bool pwKnown = true;
    int cap = wire::kMaxCapacity;
    qint64 ownerAccount = 0;
    quint64 serial = 0;  // tells a room from a later one of the same name
    std::map<int, Member> members;
    int nextId = 1;
    QTimer ownerGrace;
    bool closing = false;
    QString endType, endMsg;  // what members are told when it closes
};

// `whole`: the message may exceed the usual unsent limit by its own size. For
// a welcome, the first message on a connection, which carries the pictures of
// everyone in the room (up to a room's worth of 256 KB avatars).
void sendJson(QWebSocket* ws, const QJsonObject& o, bool whole = false);

// Closes politely and frees the socket once the close is done (or given up),
// so what was just sent still reaches the client.
void closeLater(QWebSocket* ws, QObject* owner, QWebSocketProtocol::CloseCode code);

}  // namespace pls
