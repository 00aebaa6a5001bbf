#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "Mailbox.h"
#include "RelayTypes.h"

namespace pls {

class RelayThread;
class Rooms;
class WebSocketDoor;

// The relay rooms spread over N threads, each with its own event loop and
// its rooms' member sockets (TLS included), so one room's traffic never
// crosses threads. A room's thread follows from its name alone, so every
// member of a room meets on it. This object lives on the service's main
// thread and does what needs the store or spans rooms: checking sign-ins,
// opening rooms (within each account's limit), invites, saving charges and
// signing an account out of its other connections.
class Relay : public QObject {
    Q_OBJECT
public:
    // `threads` >= 1. Rooms open when the service last stopped are brought
    // back on their threads before this returns.
    Relay(Store& store, RelayConfig config, int threads, QObject* parent = nullptr);
    ~Relay() override;  // says goodbye to every member and saves pending charges

    int threadCount() const { return static_cast<int>(threads_.size()); }
    // The thread that carries `room` (a stable hash of its name).
    static int threadFor(const QString& room, int threads);
    // The door room connections for `room` go through (on its thread).
    WebSocketDoor* doorFor(const QString& room) const;

    RelayStats stats() const;                   // summed over the threads
    std::vector<RelayStats> threadStats() const;  // one per thread

    // Saves pending charges (periodically and at shutdown).
    void flushCharges();

    // From the relay threads (any thread); each is carried out here, in the
    // order posted.
    void ask(JoinAsk ask);
    void signedIn(int thread, qint64 accountId, const QString& dev, qint64 signIn);
    void roomOpened(const SavedRoom& room);
    // forget: the room ended (it is not brought back by a restart); else it
    // was never opened after all.
    void roomClosing(const QString& name, bool forget);
    void charged(QHash<qint64, double> bytes);
    void inviteWanted(int thread, const QString& room, const QString& pw, int memberId, int ttl,
                      int uses);

private:
    struct Charge {
        double quota = 0, used = 0, pending = 0;  // bytes
        double remaining() const { return quota - used - pending; }
    };

    Charge& chargeFor(qint64 accountId);
    // Another node signed an account in (payload: JSON of node, account, dev).
    void onRemoteSignIn(const QString& payload);
    // An account's quota changed somewhere: its rooms learn what is left now.
    void onAccountChanged(qint64 accountId);
    void onAsk(const JoinAsk& ask);
    void onCharged(const QHash<qint64, double>& bytes);
    void forgetUnforgotten();
    bool chargesPending() const;
    // Runs `work` on relay thread `i` with its rooms.
    void onThread(int i, std::function<void(Rooms&)> work);
    void toAllThreads(const std::function<void(Rooms&)>& work);

    Store& store_;
    RelayConfig config_;
    SharedPasswordThrottle passwords_;
    Mailbox mailbox_;
    std::vector<std::unique_ptr<RelayThread>> threads_;
    // Open rooms over all threads, by name: their owners, for the limit.
    QHash<QString, qint64> open_;
    QHash<qint64, Charge> charges_;
    // Dissolved rooms whose row the database did not take away (it was
    // away): tried again with each flush, or another node could bring them
    // back as they were.
    QSet<QString> unforgotten_;
    qint64 signIns_ = 0;
    // Tells this node's sign-ins from other nodes' on the shared store.
    const QString node_;
    bool stopping_ = false;  // the threads are gone: nothing more is sent them
    QTimer flushTimer_;
};

}  // namespace pls
