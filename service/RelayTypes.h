#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QString>
#include <atomic>
#include <mutex>
#include <optional>

#include "RoomRules.h"
#include "Store.h"

// What the relay threads and the relay on the service's main thread share.
namespace pls {

struct RelayConfig {
    QString publicHost;          // host[:port] used in invite links
    int ownerGraceMs = 30000;    // how long a room waits for its owner
    int idleMs = 45000;          // silent connections are closed after this
    int chargeFlushMs = 3000;    // how often forwarded traffic is saved
    int chargeReportMs = 250;    // how often a relay thread reports its traffic
    int sweepMs = 1000;          // idle check period
    int maxRoomsPerAccount = 3;  // open rooms one account may own at once
    int handshakeMs = 10000;     // for the WebSocket upgrade
};

// Counters the tests, /status and the load benchmark read: summed over the
// relay threads, or one thread's.
struct RelayStats {
    qint64 joins = 0;              // room connections handed to the rooms, admitted or not
    qint64 forwarded = 0;          // frame copies sent to members
    qint64 rejected = 0;           // binary messages dropped at the door
    qint64 slowDropped = 0;        // copies not sent because the receiver lagged
    qint64 rateDropped = 0;        // messages over their sender's rate budget
    qint64 passwordThrottled = 0;  // joins refused for too many wrong passwords
    qint64 rooms = 0;              // open now
    qint64 members = 0;            // in rooms now

    RelayStats& operator+=(const RelayStats& o);
};

// One relay thread's counters: written by that thread only, read by any.
class RelayCounters {
public:
    std::atomic<qint64> joins{0}, forwarded{0}, rejected{0}, slowDropped{0}, rateDropped{0},
        passwordThrottled{0}, rooms{0}, members{0};

    // The one writer needs no atomic read-modify-write.
    static void add(std::atomic<qint64>& c, qint64 n = 1) {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    RelayStats read() const;
};

// Wrong room passwords are counted per address over all rooms, whichever
// thread carries them, so the throttle is shared.
class SharedPasswordThrottle {
public:
    SharedPasswordThrottle() { clock_.start(); }
    qint64 wait(const QString& room, const QHostAddress& address) const;
    void failed(const QString& room, const QHostAddress& address);

private:
    mutable std::mutex mutex_;
    PasswordThrottle throttle_;
    QElapsedTimer clock_;  // started before any thread reads it
};

// A room brought back from the store at start, with what its owner has left.
struct RestoredRoom {
    SavedRoom saved;
    double ownerRemaining = 0;
};

// A join a relay thread cannot decide alone: one that signs in, or one for a
// room the thread does not have.
struct JoinAsk {
    int thread = 0;
    quint64 ticket = 0;
    QString room, uid, token;
};

// The relay's answer, in the order the asks came.
struct JoinAnswer {
    quint64 ticket = 0;
    std::optional<Account> account;  // set when uid and token matched
    QString error;                   // non-empty: refuse with this
    bool needLogin = false;
    // The shared database could not be asked (restarting): the connection is
    // closed without an answer, so the client tries again as after a drop.
    bool unavailable = false;
    // For a room the relay does not know of: whether this sign-in may open
    // it (its place is then taken), else why not.
    bool mayCreate = false;
    QString createError;
    double ownerRemaining = 0;  // the account's bytes left, when it may create
    qint64 signIn = 0;          // orders the account's sign-ins over all threads
    // A room open on another node that went away, kept in the shared store:
    // it is opened here as it was, whoever comes first, and waits for its
    // owner for the owner's grace.
    std::optional<SavedRoom> restore;
    double restoreRemaining = 0;  // its owner's bytes left
};

}  // namespace pls
