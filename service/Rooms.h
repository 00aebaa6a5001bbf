#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrlQuery>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "RelayTypes.h"
#include "RoomRules.h"

class QSslSocket;
class QWebSocket;

namespace pls {

class Relay;

// The rooms of one relay thread: members, seats, owners, forced mutes, audio
// forwarding and the traffic it causes. Lives on that thread with its
// members' sockets; what needs the store or other threads (checking a
// sign-in, opening a room, invites, charges, signing an account out
// elsewhere) goes to the relay on the service's main thread and back through
// mailboxes, so no room waits on storage.
class Rooms : public QObject {
    Q_OBJECT
public:
    Rooms(Relay& relay, int index, RelayConfig config, RelayCounters& counters,
          SharedPasswordThrottle& passwords, const std::vector<RestoredRoom>& restored,
          QObject* parent = nullptr);
    ~Rooms() override;

    // A new room connection; `query` is the join URL's query.
    void accept(QWebSocket* ws, const QUrlQuery& query);

    // From the relay: the answer to a join sent up for checking.
    void answered(const JoinAnswer& answer);
    // From the relay: the account signed in elsewhere; its connections that
    // signed in before `signIn` go.
    void signOut(qint64 accountId, const QString& dev, qint64 signIn);
    // From the relay: what owners have left, as saved (bytes).
    void setRemaining(const QHash<qint64, double>& remaining);
    // From the relay: an invite link the owner asked for.
    void inviteMade(const QString& room, int memberId, const QString& link, int ttl, int uses);
    // Says goodbye to every member and returns the traffic not yet reported.
    QHash<qint64, double> finish();

private:
    struct Member;
    struct Room;
    struct Pending;
    struct Budget {
        // The owner's bytes left, as this thread sees it; unknown until the
        // relay says, and no room is closed on a guess.
        double remaining = std::numeric_limits<double>::infinity();
        double unsent = 0;  // charged here, not yet reported to the relay
    };

    void ask(quint64 ticket);
    void join(QWebSocket* ws, const JoinRequest& req, const JoinAnswer* answer);
    Room& addRoom(const QString& name, int cap, qint64 ownerAccount);
    Room& restoreRoom(const SavedRoom& saved, double ownerRemaining);
    bool passwordMatches(Room& room, const QString& pw);
    Room* findRoom(const QString& name);
    int nextMemberId(Room& room);
    void signOutLocal(qint64 accountId, const QString& dev, qint64 signIn);
    void onText(Room& room, Member& m, const QString& text);
    void onBinary(Room& room, Member& m, const QByteArray& frame);
    void onGone(const QString& roomName, int memberId);
    void hostControl(Room& room, Member& from, const QJsonObject& msg);
    void broadcast(Room& room, const QJsonObject& msg);
    void removeMember(Room& room, int memberId, bool announce);
    void scheduleClose(const QString& roomName, const char* type, const QString& msg);
    void closeNow(const QString& roomName);
    void charge(Room& room, qint64 bytes);
    void reportCharges();
    void sweep();
    void refuse(QWebSocket* ws, const QString& msg, bool needLogin = false);
    QJsonObject memberFor(Member& to, const Member& m);
    void countRooms();

    Relay& relay_;
    const int index_;
    RelayConfig config_;
    RelayCounters& counters_;
    SharedPasswordThrottle& passwords_;
    std::map<QString, std::unique_ptr<Room>> rooms_;
    QHash<quint64, Pending*> pending_;
    quint64 nextTicket_ = 1;
    quint64 nextSerial_ = 1;
    QHash<qint64, Budget> budgets_;  // by owner account
    QTimer sweepTimer_;
    QTimer reportTimer_;
    QElapsedTimer clock_;
    int members_ = 0;
};

}  // namespace pls
