#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrlQuery>
#include <cstdint>
#include <optional>
#include <vector>

#include "FrameLayout.h"
#include "JsonNumbers.h"
#include "RoomLimits.h"
#include "TokenBucket.h"

// The relay's rules that need no socket: reading a join request, seating,
// guest names, frame admission, invite requests, the send-rate budget and the
// room-password throttle.
namespace pls {

// What the service and the client agree on.
namespace wire = pl::wire;

struct JoinRequest {
    QString room, pw, name, dev, uid, token;
    int cap = wire::kMaxCapacity;
    QString error;  // non-empty: refuse the connection with this text
};

// Work factor of the room-password hash kept for restarts. Lower than an
// account's: it is made on the relay's own thread, once per new room and once
// per wrong or first password after a restart (a few milliseconds at most),
// and the password throttle bounds the guesses.
inline constexpr int kRoomPasswordIterations = 5000;

// Refuses room names that are empty, too long (in characters or code units) or
// hold control characters; guest names are tidied and cut instead.
JoinRequest readJoinRequest(const QUrlQuery& query);

// Seat 0 belongs to the owner; everyone else takes the lowest free seat 1–8,
// or none (-1) when all are taken.
int pickSeat(bool owner, const std::vector<int>& taken);

QString guestNickname(uint32_t random);

// An outbound frame the relay may pass on: known format and rate, at least
// one whole sample frame, nothing left over, within the relay's frame cap.
bool validOutboundFrame(const QByteArray& frame);

struct InviteAsk {
    int ttl = wire::kDefaultInviteTtl;    // seconds
    int uses = wire::kDefaultInviteUses;  // 0 = unlimited
};
InviteAsk readInviteAsk(const QJsonObject& msg);

// What one member may send: enough for the largest format (64-bit float
// stereo at 96 kHz is 1,536,000 bytes of samples a second) with any frame
// length down to the shortest (2.5 ms, 400 frames a second), and a few
// seconds' worth at once for the burst a client sends after a stall. The rest
// is dropped. A sender's pace is its sound card's clock, which may run a few
// per cent fast, and 44.1 kHz cut into 2.5 ms frames of 110 samples makes
// 401 a second: without the headroom such a sender would use up its burst
// and then lose frames for the rest of the call.
struct SendBudget {
    static constexpr double kHeadroom = 1.1;
    static constexpr double kMessagesPerSecond = wire::kMaxFramesPerSecond * kHeadroom;
    static constexpr double kBytesPerSecond =
        kHeadroom * (double(wire::kMaxSampleRate) * wire::kMaxBytesPerSampleFrame +
                     wire::kMaxFramesPerSecond * double(wire::kOutboundHeader));
    static constexpr double kBurstSeconds = 3;

    TokenBucket bytes{kBytesPerSecond, kBytesPerSecond* kBurstSeconds};
    TokenBucket messages{kMessagesPerSecond, kMessagesPerSecond* kBurstSeconds};

    // Takes one message of `size` bytes from both budgets, or nothing.
    bool admit(qint64 size, qint64 nowMs);
};

// Wrong room passwords. Each address may fail a few times per window, over
// all rooms; a correct password does not reset that, or a guesser could
// clear its count by joining a room of its own. Each room also has a slower
// backstop against guesses spread over many addresses, which holds back only
// addresses that have failed recently, so members who type the password right
// still get in while a room is under attack. IPv6 addresses count per /64.
class PasswordThrottle {
public:
    static constexpr int kPerAddress = 10;
    static constexpr int kPerRoom = 60;
    static constexpr qint64 kWindowMs = 10 * 60 * 1000;
    static constexpr int kMaxTracked = 20000;  // entries of each kind

    // Milliseconds until `address` may try a password for `room`, 0 now.
    qint64 wait(const QString& room, const QHostAddress& address, qint64 nowMs) const;
    void failed(const QString& room, const QHostAddress& address, qint64 nowMs);

    static QString addressKey(const QHostAddress& address);

private:
    struct Entry {
        int count = 0;
        qint64 since = 0;
    };
    static qint64 waitFor(const QHash<QString, Entry>& map, const QString& key, int limit,
                          qint64 nowMs);
    static void bump(QHash<QString, Entry>& map, const QString& key, qint64 nowMs);

    QHash<QString, Entry> addresses_;
    QHash<QString, Entry> rooms_;
};

}  // namespace pls
