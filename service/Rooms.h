#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrlQuery>
#include <map>
#include <memory>

#include "RoomRules.h"

class QWebSocket;

namespace pls {

class Store;

struct RelayConfig {
    QString publicHost;          // host[:port] used in invite links
    int ownerGraceMs = 30000;    // how long a room waits for its owner
    int idleMs = 45000;          // silent connections are closed after this
    int chargeFlushMs = 3000;    // how often forwarded traffic is saved
    int sweepMs = 1000;          // idle check period
    int maxRoomsPerAccount = 3;  // open rooms one account may own at once
};

// Counters the tests and the load benchmark read.
struct RelayStats {
    qint64 joins = 0;              // room connections handed to the rooms, admitted or not
    qint64 forwarded = 0;          // frame copies sent to members
    qint64 rejected = 0;           // binary messages dropped at the door
    qint64 slowDropped = 0;        // copies not sent because the receiver lagged
    qint64 rateDropped = 0;        // messages over their sender's rate budget
    qint64 passwordThrottled = 0;  // joins refused for too many wrong passwords
};

// The relay rooms: members, seats, owners, forced mutes, audio forwarding
// and traffic charging. Lives on the service's main thread. Open rooms are
// kept in the store too: after a restart each waits for its members for the
// owner's grace, as when its owner drops.
class Rooms : public QObject {
    Q_OBJECT
public:
    Rooms(Store& store, RelayConfig config, QObject* parent = nullptr);
    ~Rooms() override;

    // A new room connection; `query` is the join URL's query.
    void accept(QWebSocket* ws, const QUrlQuery& query);
    // Saves pending charges (periodically and at shutdown).
    void flushCharges();

    const RelayStats& stats() const { return stats_; }
    int roomCount() const { return static_cast<int>(rooms_.size()); }

private:
    struct Member;
    struct Room;

    struct Charge {
        double quota = 0, used = 0, pending = 0;  // bytes
    };

    Room& addRoom(const QString& name, int cap, qint64 ownerAccount);
    bool passwordMatches(Room& room, const QString& pw);
    Room* findRoom(const QString& name);
    int nextMemberId(Room& room);
    void signOutOlder(qint64 accountId, const QString& dev);
    void onText(Room& room, Member& m, const QString& text);
    void onBinary(Room& room, Member& m, const QByteArray& frame);
    void onGone(const QString& roomName, int memberId);
    void hostControl(Room& room, Member& from, const QJsonObject& msg);
    void broadcast(Room& room, const QJsonObject& msg);
    void removeMember(Room& room, int memberId, bool announce);
    void scheduleClose(const QString& roomName, const char* type, const QString& msg);
    void charge(Room& room, qint64 bytes);
    void sweep();
    void refuse(QWebSocket* ws, const QString& msg, bool needLogin = false);
    int roomsOwnedBy(qint64 accountId) const;
    QJsonObject memberFor(Member& to, const Member& m);

    Store& store_;
    RelayConfig config_;
    std::map<QString, std::unique_ptr<Room>> rooms_;
    QHash<qint64, Charge> charges_;
    PasswordThrottle passwords_;
    RelayStats stats_;
    QTimer sweepTimer_;
    QTimer flushTimer_;
    QElapsedTimer clock_;
    // The frame being passed on, sender id in front. The socket copies what
    // it is given, so one buffer serves every frame: hundreds a second per
    // sender cost no allocation of ours.
    QByteArray forward_;
};

}  // namespace pls
