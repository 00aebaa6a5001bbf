#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>
#include <utility>
#include <vector>

#include "JsonNumbers.h"
#include "RoomLimits.h"

// The room connection's messages: the join URL, lenient readers for what the
// service sends (a member of the wrong JSON type counts as missing), and the
// writers for what the client sends.
namespace pl {

// Percent-encodes the UTF-8 bytes of `s`: letters, digits and
// - . _ ~ ! $ ' ( ) * + , ; : / ? @ stay, every other byte becomes %XX.
QString percentEncode(const QString& s);
// The host name reduced to ASCII letters, digits and hyphens.
QString deviceTag(const QString& hostName);

struct JoinParams {
    QString host;  // service host[:port]
    QString room, pw, name, uid, token;
    QString devTag;
};
// "wss://HOST/ws?room=…&pw=…&name=…&dev=mac-TAG&v=3&cap=20&uid=…&token=…"
QString joinUrlText(const JoinParams& p);
QUrl joinUrl(const JoinParams& p);

// "t" when it is a string, else empty.
QString messageType(const QJsonObject& msg);
// An integral JSON number, else nullopt; the relay reads numbers the same way.
using wire::readInt;

// A name as sent can be any length; layout of a huge one stalls the UI for
// seconds. Names are cut to this many UTF-16 code units on arrival: room for
// twelve of the longest emoji sequences.
inline constexpr qsizetype kMaxNameUnits = 256;
// `name` unchanged when within kMaxNameUnits, else cut at a character
// boundary (never inside a surrogate pair) with "…" appended, kMaxNameUnits
// units in all.
QString boundedName(const QString& name);

// The key members' pictures are known by: lowercase hex of the first 8 bytes
// of SHA-256 over the picture's base64 text.
QString avatarHash(const QString& base64);

// The pictures one room connection has received, by hash. A picture comes in
// full the first time a connection is sent its hash; later member objects
// carry the hash alone. Bounded: the least recently used go first.
class AvatarBook {
public:
    static constexpr int kMaxPictures = 64;
    static constexpr qsizetype kMaxChars = 24 << 20;

    void clear();
    // Keeps a picture that arrived in full, under its own hash.
    void remember(const QString& base64);
    // The picture for a member object: its "av" when present and matching its
    // "avh" (kept for later), else the kept picture for its "avh", else empty.
    QString resolve(const QJsonObject& member);
    int count() const { return static_cast<int>(pictures_.size()); }

private:
    void keep(const QString& hash, const QString& base64);
    std::vector<std::pair<QString, QString>> pictures_;  // (hash, base64), oldest use first
    qsizetype chars_ = 0;
};

struct MemberInfo {
    int id = 0;
    QString name = QStringLiteral("访客");
    QString av;
    int seat = wire::kNoSeat;
    bool muted = false;
    bool owner = false;
};
// Without a book, "av" is taken as sent (when it matches "avh", if any).
std::optional<MemberInfo> readMember(const QJsonValue& v);
std::optional<MemberInfo> readMember(const QJsonValue& v, AvatarBook& book);

struct Welcome {
    int id = -1;
    std::optional<int> cap;  // missing: keep the current capacity
    int seat = wire::kNoSeat;
    std::optional<QString> name;  // missing or empty: keep the current name
    std::optional<QString> av;    // missing or empty: keep the current picture
    bool owner = false;
    QList<MemberInfo> peers;  // members without an integer id are skipped
};
Welcome readWelcome(const QJsonObject& msg);
// A welcome opens a connection: the book is emptied, then fed.
Welcome readWelcome(const QJsonObject& msg, AvatarBook& book);

std::optional<MemberInfo> readJoin(const QJsonObject& msg);
std::optional<MemberInfo> readJoin(const QJsonObject& msg, AvatarBook& book);
std::optional<int> readLeave(const QJsonObject& msg);

struct PeerChange {
    int id = 0;
    std::optional<int> seat;
    std::optional<bool> muted;
};
std::optional<PeerChange> readPeer(const QJsonObject& msg);

struct SeatChange {
    int id = 0;
    int seat = wire::kNoSeat;
};
std::optional<SeatChange> readSeat(const QJsonObject& msg);

// "forced": the new forced-mute state when act is "mute", else nullopt.
std::optional<bool> readForced(const QJsonObject& msg);
int readSeated(const QJsonObject& msg);

struct Invite {
    QString link;
    int ttl = wire::kDefaultInviteTtl;
    int uses = wire::kDefaultInviteUses;  // 0 or less: unlimited
};
std::optional<Invite> readInvite(const QJsonObject& msg);

struct RoomError {
    QString msg;
    bool needLogin = false;
};
RoomError readError(const QJsonObject& msg);

// Whether a message of this type ends the user's presence in the room:
// "kicked", "dissolved", "closed", "no_quota", "error" and "signout". After
// one, the connection is not to be retried.
bool endsCall(const QString& type);

// The msg of "kicked", "dissolved", "closed", "no_quota" and "signout", with
// each type's default when missing.
QString endingText(const QJsonObject& msg);

// Writers.
QString heartbeatText();
QString dissolveText();
QString inviteRequestText(int ttl, int uses);
QString hostControlText(const QString& act, int id, std::optional<bool> v);
QString removalText(int id);

}  // namespace pl
