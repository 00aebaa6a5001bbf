#include "RoomRules.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace pls {

namespace {
constexpr int kMaxRoomName = 64;
constexpr int kMaxPassword = 64;
constexpr int kMaxName = 32;
constexpr int kMaxFrame = 32768;

QString item(const QUrlQuery& q, const char* key) {
    return q.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}
}  // namespace

JoinRequest readJoinRequest(const QUrlQuery& q) {
    JoinRequest r;
    r.room = item(q, "room").trimmed();
    r.pw = item(q, "pw");
    r.name = item(q, "name").trimmed().left(kMaxName);
    r.dev = item(q, "dev").left(kMaxName * 2);
    r.uid = item(q, "uid");
    r.token = item(q, "token");
    bool ok = false;
    const int cap = item(q, "cap").toInt(&ok);
    r.cap = ok ? std::clamp(cap, 2, 20) : 20;
    if (r.room.isEmpty() || r.room.size() > kMaxRoomName)
        r.error = QStringLiteral("房间名不对（1 到 64 个字）");
    else if (r.pw.size() > kMaxPassword)
        r.error = QStringLiteral("口令太长");
    return r;
}

int pickSeat(bool owner, const std::vector<int>& taken) {
    auto free = [&](int s) { return std::find(taken.begin(), taken.end(), s) == taken.end(); };
    if (owner && free(0)) return 0;
    for (int s = 1; s < 9; ++s)
        if (free(s)) return s;
    return -1;
}

QString guestNickname(uint32_t random) {
    static const QStringList kNames = {
        QStringLiteral("小鹿"), QStringLiteral("星星"), QStringLiteral("月牙"),
        QStringLiteral("云朵"), QStringLiteral("橘子"), QStringLiteral("糖豆"),
        QStringLiteral("海豚"), QStringLiteral("柠檬"),
    };
    const auto n = static_cast<uint32_t>(kNames.size());
    return kNames[static_cast<int>(random % n)] + QString::number((random / n) % 90 + 10);
}

bool validOutboundFrame(const QByteArray& frame) {
    if (frame.size() < 2 || frame.size() > kMaxFrame) return false;
    const auto code = static_cast<uint8_t>(frame[0]);
    const auto rate = static_cast<uint8_t>(frame[1]);
    if (code > 3 || rate > 2) return false;
    static const int kBytesPerFrame[] = {4, 6, 8, 16};
    const int body = static_cast<int>(frame.size()) - 2;
    return body >= kBytesPerFrame[code] && body % kBytesPerFrame[code] == 0;
}

InviteAsk readInviteAsk(const QJsonObject& msg) {
    InviteAsk a;
    if (auto ttl = jsonInt(msg.value("ttl"))) a.ttl = std::clamp(*ttl, 60, 7 * 24 * 3600);
    if (auto uses = jsonInt(msg.value("uses"))) a.uses = std::clamp(*uses, 0, 1000);
    return a;
}

std::optional<int> jsonInt(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0)
        return std::nullopt;
    return static_cast<int>(d);
}

}  // namespace pls
