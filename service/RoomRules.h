#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrlQuery>
#include <cstdint>
#include <optional>
#include <vector>

// The relay's rules that need no socket: reading a join request, seating,
// guest names, frame admission and invite requests.
namespace pls {

struct JoinRequest {
    QString room, pw, name, dev, uid, token;
    int cap = 20;
    QString error;  // non-empty: refuse the connection with this text
};

JoinRequest readJoinRequest(const QUrlQuery& query);

// Seat 0 belongs to the owner; everyone else takes the lowest free seat 1–8,
// or none (-1) when all are taken.
int pickSeat(bool owner, const std::vector<int>& taken);

QString guestNickname(uint32_t random);

// An outbound frame the relay may pass on: known format and rate, at least
// one whole sample frame, nothing left over, at most 32 KiB.
bool validOutboundFrame(const QByteArray& frame);

struct InviteAsk {
    int ttl = 300;  // seconds
    int uses = 1;   // 0 = unlimited
};
InviteAsk readInviteAsk(const QJsonObject& msg);

// A JSON number holding an integer, else nullopt (also for other types).
std::optional<int> jsonInt(const QJsonValue& v);

}  // namespace pls
