/*
 * Decides what the relay accepts from its members, without touching sockets or clocks: callers
 * pass in the time and the random number. Join and invite requests are read into plain structs,
 * where out-of-range numbers are clamped. Frames are checked against the format tables and then
 * against a sender's budgets. The password throttle keeps one failure window per address and one
 * per room; wait() only reads them and failed() updates both.
 */
#include "RoomRules.h"

#include <QStringList>
#include <algorithm>

#include "Profile.h"

namespace pls {

namespace {

// A key that is absent gives an empty string, the same as one sent without a value.
QString item(const QUrlQuery& q, const char* key) {
    return q.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}
}  // namespace

// Only the room name and the password can set `error`. The other fields are cut or clamped, and
// all of them are filled in even when the request is refused.
JoinRequest readJoinRequest(const QUrlQuery& q) {
    JoinRequest r;
    r.room = item(q, "room").trimmed();
    r.pw = item(q, "pw");
    r.name = tidyName(item(q, "name"), wire::kMaxGuestNameChars);
    r.dev = item(q, "dev").left(wire::kMaxDeviceUnits);
    r.uid = item(q, "uid");
    r.token = item(q, "token");
    bool ok = false;
    const int cap = item(q, "cap").toInt(&ok);
    // A capacity that is missing or not a number means the largest room, not the smallest.
    r.cap = ok ? std::clamp(cap, wire::kMinCapacity, wire::kMaxCapacity) : wire::kMaxCapacity;
    const NameFault fault = nameFault(r.room, wire::kMaxRoomNameChars);
    if (fault == NameFault::Empty || fault == NameFault::TooLong)
        r.error = QStringLiteral("房间名不对（1 到 %1 个字）").arg(wire::kMaxRoomNameChars);
    else if (fault != NameFault::None)
        r.error = QStringLiteral("房间名不能含有控制字符或换行");
    else if (r.pw.size() > wire::kMaxPasswordUnits)
        r.error = QStringLiteral("口令太长");
    return r;
}

// An owner whose own seat is taken is seated like a guest. With seats 0, 1 and 3 taken anyone gets
// 2; a guest is not given seat 0 even when it is free.
int pickSeat(bool owner, const std::vector<int>& taken) {
    auto free = [&](int s) { return std::find(taken.begin(), taken.end(), s) == taken.end(); };
    if (owner && free(wire::kOwnerSeat)) return wire::kOwnerSeat;
    for (int s = wire::kOwnerSeat + 1; s < wire::kSeatCount; ++s)
        if (free(s)) return s;
    return wire::kNoSeat;
}

QString guestNickname(uint32_t random) {
    static const QStringList kNames = {
        QStringLiteral("小鹿"), QStringLiteral("星星"), QStringLiteral("月牙"),
        QStringLiteral("云朵"), QStringLiteral("橘子"), QStringLiteral("糖豆"),
        QStringLiteral("海豚"), QStringLiteral("柠檬"),
    };
    const auto n = static_cast<uint32_t>(kNames.size());
    // The remainder picks the name and the quotient the number, from 10 to 99. For 100 with eight
    // names: 100 % 8 = 4 gives "橘子", and 100 / 8 = 12 gives 12 + 10 = 22. Two guests can get the
    // same nickname.
    return kNames[static_cast<int>(random % n)] + QString::number((random / n) % 90 + 10);
}

bool validOutboundFrame(const QByteArray& frame) {
    const auto size = static_cast<std::size_t>(frame.size());
    // Must come first: the reads of the two code bytes and the subtraction of the header size
    // below rely on it.
    if (size < wire::kOutboundHeader || size > wire::kMaxOutboundFrameBytes) return false;
    // Stricter than a client's reader: codes and rates outside the tables
    // would be heard as something other than what was sent.
    const auto code = static_cast<uint8_t>(frame[0]);
    const auto rate = static_cast<uint8_t>(frame[1]);
    if (code >= wire::kFormatCount || rate >= wire::kRateCount) return false;
    const auto perFrame = static_cast<std::size_t>(wire::bytesPerSampleFrame(code));
    const std::size_t body = size - wire::kOutboundHeader;
    // With 8 bytes per sample frame, a body of 24 passes, while 20 leaves a remainder and 0 holds
    // no whole frame.
    return body >= perFrame && body % perFrame == 0;
}

InviteAsk readInviteAsk(const QJsonObject& msg) {
    InviteAsk a;
    // A value that cannot be read as an integer leaves the struct's default; one that can is
    // clamped into range.
    if (auto ttl = wire::readInt(msg.value("ttl")))
        a.ttl = std::clamp(*ttl, wire::kMinInviteTtl, wire::kMaxInviteTtl);
    if (auto uses = wire::readInt(msg.value("uses")))
        a.uses = std::clamp(*uses, 0, wire::kMaxInviteUses);
    return a;
}

bool SendBudget::admit(qint64 size, qint64 nowMs) {
    // Both budgets are asked before either is charged, so a refused message uses up nothing.
    if (!bytes.has(double(size), nowMs) || !messages.has(1, nowMs)) return false;
    bytes.take(double(size), nowMs);
    messages.take(1, nowMs);
    return true;
}

QString PasswordThrottle::addressKey(const QHostAddress& address) {
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);  // also for IPv4-mapped IPv6
    if (v4) return QHostAddress(ip4).toString();
    Q_IPV6ADDR ip6 = address.toIPv6Address();
    // One household or server usually holds a whole /64.
    for (int i = 8; i < 16; ++i) ip6[i] = 0;
    return QHostAddress(ip6).toString() + QStringLiteral("/64");
}

qint64 PasswordThrottle::waitFor(const QHash<QString, Entry>& map, const QString& key, int limit,
                                 qint64 nowMs) {
    const auto it = map.constFind(key);
    if (it == map.cend() || it->count < limit) return 0;
    // The wait runs from the window's first failure, not its last. With the limit reached four
    // minutes into the ten-minute window, 600000 - 240000 = 360000 ms are left.
    return std::max<qint64>(0, it->since + kWindowMs - nowMs);
}

void PasswordThrottle::bump(QHash<QString, Entry>& map, const QString& key, qint64 nowMs) {
    // Room is made only for a new key in a full map; a known key is counted without the scan.
    if (map.size() >= kMaxTracked && !map.contains(key)) {
        // Forget finished windows first; if every entry is live, the oldest.
        map.removeIf([nowMs](const auto& e) { return nowMs - e.value().since >= kWindowMs; });
        if (map.size() >= kMaxTracked) {
            auto oldest =
                std::min_element(map.begin(), map.end(),
                                 [](const Entry& a, const Entry& b) { return a.since < b.since; });
            map.erase(oldest);
        }
    }
    Entry& e = map[key];
    // A new entry has count 0 and starts its window now; a finished window is restarted in the
    // same way, dropping its old count.
    if (e.count == 0 || nowMs - e.since >= kWindowMs) e = Entry{0, nowMs};
    ++e.count;
}

qint64 PasswordThrottle::wait(const QString& room, const QHostAddress& address,
                              qint64 nowMs) const {
    const QString key = addressKey(address);
    const qint64 own = waitFor(addresses_, key, kPerAddress, nowMs);
    const auto mine = addresses_.constFind(key);
    const bool failedLately =
        mine != addresses_.cend() && mine->count > 0 && nowMs - mine->since < kWindowMs;
    // An address without a recent failure skips the room's limit. If a room reached 60 failures
    // and its window began five minutes ago, an address with one recent failure waits 300000 ms,
    // while a newcomer may try at once.
    if (!failedLately) return own;
    return std::max(own, waitFor(rooms_, room, kPerRoom, nowMs));
}

void PasswordThrottle::failed(const QString& room, const QHostAddress& address, qint64 nowMs) {
    bump(addresses_, addressKey(address), nowMs);
    bump(rooms_, room, nowMs);
}

}  // namespace pls
