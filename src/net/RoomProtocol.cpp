#include "RoomProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace pl {

namespace {

bool keepsAsIs(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    static const char kMarks[] = "-._~!$'()*+,;:/?@";
    for (const char* m = kMarks; *m; ++m)
        if (c == static_cast<unsigned char>(*m)) return true;
    return false;
}

QString compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

std::optional<QString> readString(const QJsonValue& v) {
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<bool> readBool(const QJsonValue& v) {
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

}  // namespace

QString percentEncode(const QString& s) {
    static const char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = s.toUtf8();
    QString out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (keepsAsIs(c)) {
            out += QLatin1Char(static_cast<char>(c));
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 15]);
        }
    }
    return out;
}

QString deviceTag(const QString& hostName) {
    QString tag;
    for (const QChar c : hostName) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-')
            tag += c;
    }
    return tag;
}

QString joinUrlText(const JoinParams& p) {
    return QStringLiteral("wss://") + p.host + QStringLiteral("/ws?room=") +
           percentEncode(p.room.trimmed()) + QStringLiteral("&pw=") + percentEncode(p.pw) +
           QStringLiteral("&name=") + percentEncode(p.name) + QStringLiteral("&dev=mac-") +
           p.devTag + QStringLiteral("&v=3&cap=20&uid=") + percentEncode(p.uid) +
           QStringLiteral("&token=") + percentEncode(p.token);
}

QUrl joinUrl(const JoinParams& p) {
    // Already encoded: keep every byte as built.
    return QUrl::fromEncoded(joinUrlText(p).toUtf8(), QUrl::StrictMode);
}

QString messageType(const QJsonObject& msg) {
    const QJsonValue t = msg.value(QLatin1String("t"));
    return t.isString() ? t.toString() : QString();
}

std::optional<int> readInt(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0)
        return std::nullopt;
    return static_cast<int>(d);
}

std::optional<MemberInfo> readMember(const QJsonValue& v) {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    const std::optional<int> id = readInt(o.value(QLatin1String("id")));
    if (!id) return std::nullopt;
    MemberInfo m;
    m.id = *id;
    if (auto s = readString(o.value(QLatin1String("name")))) m.name = *s;
    if (auto s = readString(o.value(QLatin1String("av")))) m.av = *s;
    if (auto s = readInt(o.value(QLatin1String("seat")))) m.seat = *s;
    if (auto b = readBool(o.value(QLatin1String("muted")))) m.muted = *b;
    if (auto b = readBool(o.value(QLatin1String("owner")))) m.owner = *b;
    return m;
}

Welcome readWelcome(const QJsonObject& msg) {
    Welcome w;
    if (auto id = readInt(msg.value(QLatin1String("id")))) w.id = *id;
    w.cap = readInt(msg.value(QLatin1String("cap")));
    if (auto seat = readInt(msg.value(QLatin1String("seat")))) w.seat = *seat;
    if (auto s = readString(msg.value(QLatin1String("name"))); s && !s->isEmpty()) w.name = *s;
    if (auto s = readString(msg.value(QLatin1String("av"))); s && !s->isEmpty()) w.av = *s;
    if (auto b = readBool(msg.value(QLatin1String("owner")))) w.owner = *b;
    const QJsonValue peers = msg.value(QLatin1String("peers"));
    if (peers.isArray())
        for (const QJsonValue& p : peers.toArray())
            if (auto m = readMember(p)) w.peers.append(*m);
    return w;
}

std::optional<MemberInfo> readJoin(const QJsonObject& msg) {
    return readMember(msg.value(QLatin1String("peer")));
}

std::optional<int> readLeave(const QJsonObject& msg) {
    return readInt(msg.value(QLatin1String("id")));
}

std::optional<PeerChange> readPeer(const QJsonObject& msg) {
    const std::optional<int> id = readInt(msg.value(QLatin1String("id")));
    if (!id) return std::nullopt;
    return PeerChange{*id, readInt(msg.value(QLatin1String("seat"))),
                      readBool(msg.value(QLatin1String("muted")))};
}

std::optional<SeatChange> readSeat(const QJsonObject& msg) {
    const std::optional<int> id = readInt(msg.value(QLatin1String("id")));
    const std::optional<int> seat = readInt(msg.value(QLatin1String("seat")));
    if (!id || !seat) return std::nullopt;
    return SeatChange{*id, *seat};
}

std::optional<bool> readForced(const QJsonObject& msg) {
    if (readString(msg.value(QLatin1String("act"))) != QStringLiteral("mute")) return std::nullopt;
    return readBool(msg.value(QLatin1String("v"))).value_or(false);
}

int readSeated(const QJsonObject& msg) {
    return readInt(msg.value(QLatin1String("seat"))).value_or(-1);
}

std::optional<Invite> readInvite(const QJsonObject& msg) {
    const std::optional<QString> link = readString(msg.value(QLatin1String("link")));
    if (!link) return std::nullopt;
    Invite inv;
    inv.link = *link;
    if (auto ttl = readInt(msg.value(QLatin1String("ttl")))) inv.ttl = *ttl;
    if (auto uses = readInt(msg.value(QLatin1String("uses")))) inv.uses = *uses;
    return inv;
}

RoomError readError(const QJsonObject& msg) {
    RoomError e;
    e.msg = readString(msg.value(QLatin1String("msg"))).value_or(QStringLiteral("进房失败"));
    e.needLogin = readBool(msg.value(QLatin1String("need_login"))).value_or(false);
    return e;
}

QString endingText(const QJsonObject& msg) {
    if (auto s = readString(msg.value(QLatin1String("msg")))) return *s;
    const QString t = messageType(msg);
    if (t == QLatin1String("kicked")) return QStringLiteral("你被房主移出了房间");
    if (t == QLatin1String("signout")) return QStringLiteral("账号在另一处登录了，本机已退出");
    return QStringLiteral("房主已离开，房间已解散");
}

QString heartbeatText() {
    return QStringLiteral(R"({"t":"ping"})");
}
QString dissolveText() {
    return QStringLiteral(R"({"t":"close"})");
}

QString inviteRequestText(int ttl, int uses) {
    return QStringLiteral(R"({"t":"inv","ttl":%1,"uses":%2})").arg(ttl).arg(uses);
}

QString hostControlText(const QString& act, int id, std::optional<bool> v) {
    QJsonObject o{{"t", "ctl"}, {"act", act}, {"id", id}};
    if (v) o.insert(QStringLiteral("v"), *v);
    return compact(o);
}

QString removalText(int id) {
    return compact(QJsonObject{{"t", "kick"}, {"id", id}});
}

}  // namespace pl
