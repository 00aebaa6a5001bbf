/*
 * Builds the join URL and the outgoing texts, and turns incoming JSON into plain structs. The
 * readers fetch fields through readString, readBool and readInt, which yield nullopt for a wrong
 * JSON type; a field then keeps its struct default, or the message is refused when it makes no
 * sense without it. Readers that exist with and without an AvatarBook share one implementation
 * taking a pointer, null meaning no book. The book is the only state kept between messages:
 * reading a welcome empties and refills it, so on a connection the welcome has to be read before
 * the joins.
 */
#include "RoomProtocol.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>
#include <algorithm>

#include "RoomMessages.h"

namespace pl {

namespace {

// Bytes of 0x80 and up fail each test, as does zero, because the loop stops at the terminator.
// '&', '=', '%', '#' and the space are left out of the marks, so an encoded value cannot end its
// own query parameter.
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

// The messages that are a fixed text: {"t":"<type>"} and nothing else.
QString bareMessage(const char* type) {
    return QStringLiteral(R"({"t":"%1"})").arg(QLatin1StringView(type));
}

// An empty string is a value here, distinct from a missing one; callers that treat both alike test
// isEmpty themselves.
std::optional<QString> readString(const QJsonValue& v) {
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

// Nothing is converted: 1 or "true" counts as missing.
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
        // char may be signed, and c >> 4 on a negative value would index before kHex. As unsigned,
        // "é" (bytes C3 A9) becomes "%C3%A9".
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

// "Li's Mac.local" gives "LisMaclocal"; a name without ASCII letters, digits or hyphens gives an
// empty tag. What remains needs no percent-encoding.
QString deviceTag(const QString& hostName) {
    QString tag;
    for (const QChar c : hostName) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-')
            tag += c;
    }
    return tag;
}

// host and devTag go in as they are, so devTag must already have been through deviceTag. Only the
// room is trimmed; spaces around a password or name are kept and encoded.
QString joinUrlText(const JoinParams& p) {
    return QStringLiteral("wss://") + p.host + QStringLiteral("/ws?room=") +
           percentEncode(p.room.trimmed()) + QStringLiteral("&pw=") + percentEncode(p.pw) +
           QStringLiteral("&name=") + percentEncode(p.name) + QStringLiteral("&dev=mac-") +
           p.devTag +
           QStringLiteral("&v=%1&cap=%2&uid=").arg(wire::kProtocolVersion).arg(wire::kMaxCapacity) +
           percentEncode(p.uid) + QStringLiteral("&token=") + percentEncode(p.token);
}

QUrl joinUrl(const JoinParams& p) {
    // Already encoded: keep every byte as built.
    return QUrl::fromEncoded(joinUrlText(p).toUtf8(), QUrl::StrictMode);
}

QString messageType(const QJsonObject& msg) {
    const QJsonValue t = msg.value(QLatin1String("t"));
    return t.isString() ? t.toString() : QString();
}

QString boundedName(const QString& name) {
    if (name.size() <= kMaxNameUnits) return name;
    const qsizetype room = kMaxNameUnits - 1;  // one unit is left for "…"
    // Boundaries are sought in a short head only: the rest may be enormous.
    const QString head = name.left(room + 64);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, head);
    // Position 255 is used if it is a boundary, else the nearest one before it. With an emoji in
    // units 254 and 255, the cut moves back to 254 and the result is 255 units long.
    graphemes.setPosition(room);
    qsizetype cut = graphemes.isAtBoundary() ? room : graphemes.toPreviousBoundary();
    // A first character that reaches past the limit has its previous boundary at 0, which would
    // leave nothing but the "…".
    if (cut <= 0) {
        // One character carrying hundreds of marks: cut between code points.
        cut = room;
        // A high surrogate as the last kept unit would have lost its low half, so it goes too.
        if (name.at(cut - 1).isHighSurrogate()) --cut;
    }
    return name.left(cut) + QChar(0x2026);
}

// The hash covers the base64 text, not the decoded image. toHex writes lowercase, so hashes from
// messages are lowercased before they are compared.
QString avatarHash(const QString& base64) {
    const QByteArray digest = QCryptographicHash::hash(base64.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(wire::kAvatarHashBytes).toHex());
}

void AvatarBook::clear() {
    pictures_.clear();
    chars_ = 0;
}

void AvatarBook::remember(const QString& base64) {
    if (!base64.isEmpty()) keep(avatarHash(base64), base64);
}

// An entry with the same hash is removed first, so a hash occurs once, chars_ counts it once, and
// the picture moves to the back as the newest.
void AvatarBook::keep(const QString& hash, const QString& base64) {
    const auto known = std::find_if(pictures_.begin(), pictures_.end(),
                                    [&](const auto& p) { return p.first == hash; });
    if (known != pictures_.end()) {
        chars_ -= known->second.size();
        pictures_.erase(known);
    }
    // A picture over the whole budget is not stored. This also means the eviction below stops
    // before it reaches the new entry, which fits by itself.
    if (base64.size() > kMaxChars) return;
    pictures_.emplace_back(hash, base64);
    chars_ += base64.size();
    // The front is the least recently used: with 64 pictures held, a new one makes 65 and the
    // front goes. Several may go for one large picture.
    while (static_cast<int>(pictures_.size()) > kMaxPictures || chars_ > kMaxChars) {
        chars_ -= pictures_.front().second.size();
        pictures_.erase(pictures_.begin());
    }
}

QString AvatarBook::resolve(const QJsonObject& member) {
    std::optional<QString> hash = readString(member.value(QLatin1String("avh")));
    if (hash) *hash = hash->toLower();
    const std::optional<QString> av = readString(member.value(QLatin1String("av")));
    if (av && !av->isEmpty()) {
        // Without a hash there is no key to find it by later, so it is returned but not kept.
        if (!hash) return *av;  // a service that sends no hashes
        if (avatarHash(*av) == *hash) {
            keep(*hash, *av);
            // Returned from the message, so a picture too large for keep() still reaches the
            // caller.
            return *av;
        }
        // A picture that does not match its hash is not taken; the hash may
        // still name one received before.
    }
    if (!hash) return {};
    const auto known = std::find_if(pictures_.begin(), pictures_.end(),
                                    [&](const auto& p) { return p.first == *hash; });
    if (known == pictures_.end()) return {};
    // Using A in [A, B, C] gives [B, C, A]. Afterwards the iterator points at another entry, hence
    // the read from back().
    std::rotate(known, known + 1, pictures_.end());  // now the most recently used
    return pictures_.back().second;
}

namespace {

// Without a book: "av" as sent, unless it contradicts its own "avh".
QString pictureAsSent(const QJsonObject& o) {
    const std::optional<QString> av = readString(o.value(QLatin1String("av")));
    if (!av) return {};
    const std::optional<QString> hash = readString(o.value(QLatin1String("avh")));
    if (hash && !av->isEmpty() && avatarHash(*av) != hash->toLower()) return {};
    return *av;
}

std::optional<MemberInfo> readMemberWith(const QJsonValue& v, AvatarBook* book) {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    // Checked before the picture is resolved, so a refused member leaves the book untouched.
    const std::optional<int> id = readInt(o.value(QLatin1String("id")));
    if (!id) return std::nullopt;
    MemberInfo m;
    m.id = *id;
    if (auto s = readString(o.value(QLatin1String("name")))) m.name = boundedName(*s);
    m.av = book ? book->resolve(o) : pictureAsSent(o);
    if (auto s = readInt(o.value(QLatin1String("seat")))) m.seat = *s;
    if (auto b = readBool(o.value(QLatin1String("muted")))) m.muted = *b;
    if (auto b = readBool(o.value(QLatin1String("owner")))) m.owner = *b;
    return m;
}

Welcome readWelcomeWith(const QJsonObject& msg, AvatarBook* book) {
    Welcome w;
    if (auto id = readInt(msg.value(QLatin1String("id")))) w.id = *id;
    w.cap = readInt(msg.value(QLatin1String("cap")));
    if (auto seat = readInt(msg.value(QLatin1String("seat")))) w.seat = *seat;
    if (auto s = readString(msg.value(QLatin1String("name"))); s && !s->isEmpty())
        w.name = boundedName(*s);
    // Handled before the peers, so a member object in the same message can already refer to this
    // picture by hash.
    if (auto s = readString(msg.value(QLatin1String("av"))); s && !s->isEmpty()) {
        w.av = *s;
        // Our own picture: a member object of ours may later name it by hash.
        if (book) book->remember(*s);
    }
    if (auto b = readBool(msg.value(QLatin1String("owner")))) w.owner = *b;
    // Peers are read in array order: one may carry only the hash of a picture an earlier one
    // brought in full. Anything but an array leaves the list empty.
    const QJsonValue peers = msg.value(QLatin1String("peers"));
    if (peers.isArray())
        for (const QJsonValue& p : peers.toArray())
            if (auto m = readMemberWith(p, book)) w.peers.append(*m);
    return w;
}

}  // namespace

std::optional<MemberInfo> readMember(const QJsonValue& v) {
    return readMemberWith(v, nullptr);
}

std::optional<MemberInfo> readMember(const QJsonValue& v, AvatarBook& book) {
    return readMemberWith(v, &book);
}

Welcome readWelcome(const QJsonObject& msg) {
    return readWelcomeWith(msg, nullptr);
}

Welcome readWelcome(const QJsonObject& msg, AvatarBook& book) {
    // From here on, a hash learned earlier resolves to an empty picture until that picture arrives
    // in full again.
    book.clear();
    return readWelcomeWith(msg, &book);
}

std::optional<MemberInfo> readJoin(const QJsonObject& msg) {
    return readMember(msg.value(QLatin1String("peer")));
}

std::optional<MemberInfo> readJoin(const QJsonObject& msg, AvatarBook& book) {
    return readMember(msg.value(QLatin1String("peer")), book);
}

std::optional<int> readLeave(const QJsonObject& msg) {
    return readInt(msg.value(QLatin1String("id")));
}

// Only the id is required; a missing seat or muted stays nullopt, so the caller can tell "not
// mentioned" from a value.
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
    // A missing act is a nullopt, which compares unequal to the text and so is refused like a
    // different act. Once act matches, a missing v reads as false.
    if (readString(msg.value(QLatin1String("act"))) != QLatin1StringView(wire::act::kMute))
        return std::nullopt;
    return readBool(msg.value(QLatin1String("v"))).value_or(false);
}

int readSeated(const QJsonObject& msg) {
    return readInt(msg.value(QLatin1String("seat"))).value_or(wire::kNoSeat);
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

bool endsCall(const QString& type) {
    const auto& endings = wire::kEndingTypes;
    // The endings are string views, which need not be zero-terminated, so their length is passed
    // along.
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view ending) {
        return type == QLatin1StringView(ending.data(), static_cast<qsizetype>(ending.size()));
    });
}

QString endingText(const QJsonObject& msg) {
    if (auto s = readString(msg.value(QLatin1String("msg")))) return *s;
    const QString t = messageType(msg);
    if (t == QLatin1StringView(wire::msg::kKicked)) return QStringLiteral("你被房主移出了房间");
    if (t == QLatin1StringView(wire::msg::kSignout))
        return QStringLiteral("账号在另一处登录了，本机已退出");
    // Reached by every type other than the two above.
    return QStringLiteral("房主已离开，房间已解散");
}

QString heartbeatText() {
    return bareMessage(wire::msg::kPing);
}
QString dissolveText() {
    return bareMessage(wire::msg::kClose);
}

QString inviteRequestText(int ttl, int uses) {
    // Written by hand: the members go in this order.
    return QStringLiteral(R"({"t":"%1","ttl":%2,"uses":%3})")
        .arg(QLatin1StringView(wire::msg::kInvite))
        .arg(ttl)
        .arg(uses);
}

// Serialized as JSON so that quotes in act are escaped. Without a value, "v" is left out entirely
// rather than sent as null.
QString hostControlText(const QString& act, int id, std::optional<bool> v) {
    QJsonObject o{{"t", wire::msg::kControl}, {"act", act}, {"id", id}};
    if (v) o.insert(QStringLiteral("v"), *v);
    return compact(o);
}

QString removalText(int id) {
    return compact(QJsonObject{{"t", wire::msg::kKick}, {"id", id}});
}

}  // namespace pl
