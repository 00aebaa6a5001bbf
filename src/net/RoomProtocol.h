#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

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
// An integral JSON number, else nullopt.
std::optional<int> readInt(const QJsonValue& v);

struct MemberInfo {
    int id = 0;
    QString name = QStringLiteral("访客");
    QString av;
    int seat = -1;
    bool muted = false;
    bool owner = false;
};
std::optional<MemberInfo> readMember(const QJsonValue& v);

struct Welcome {
    int id = -1;
    std::optional<int> cap;  // missing: keep the current capacity
    int seat = -1;
    std::optional<QString> name;  // missing or empty: keep the current name
    std::optional<QString> av;    // missing or empty: keep the current picture
    bool owner = false;
    QList<MemberInfo> peers;  // members without an integer id are skipped
};
Welcome readWelcome(const QJsonObject& msg);

std::optional<MemberInfo> readJoin(const QJsonObject& msg);
std::optional<int> readLeave(const QJsonObject& msg);

struct PeerChange {
    int id = 0;
    std::optional<int> seat;
    std::optional<bool> muted;
};
std::optional<PeerChange> readPeer(const QJsonObject& msg);

struct SeatChange {
    int id = 0;
    int seat = -1;
};
std::optional<SeatChange> readSeat(const QJsonObject& msg);

// "forced": the new forced-mute state when act is "mute", else nullopt.
std::optional<bool> readForced(const QJsonObject& msg);
int readSeated(const QJsonObject& msg);

struct Invite {
    QString link;
    int ttl = 300;
    int uses = 1;  // 0 or less: unlimited
};
std::optional<Invite> readInvite(const QJsonObject& msg);

struct RoomError {
    QString msg;
    bool needLogin = false;
};
RoomError readError(const QJsonObject& msg);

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
