#include "Rooms.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QWebSocket>
#include <algorithm>
#include <cmath>
#include <deque>

#include "Front.h"
#include "Profile.h"
#include "RoomMessages.h"
#include "Store.h"

namespace pls {

struct Rooms::Member {
    int id = 0;
    QPointer<QWebSocket> ws;
    QString name, av, dev;
    QString avh;  // short hash of av, empty without an avatar
    // Avatar hashes whose picture this connection has been sent, so it gets
    // each picture once; a room's worth, oldest forgotten first (forgetting
    // only means sending a picture again).
    std::deque<QString> avatarsSent;
    SendBudget budget;
    // Controls and pings come from people and timers, a few a second at most;
    // a flood would turn into a broadcast (or invite rows) per message.
    TokenBucket texts{20, 60};
    int seat = wire::kNoSeat;
    bool muted = false;
    bool owner = false;
    qint64 accountId = 0;
    qint64 lastSeen = 0;
};

struct Rooms::Room {
    QString name;
    // The password as members type it. A room brought back from the store
    // knows only its hash until a member proves the password.
    QString pw, pwHash;
    bool pwKnown = true;
    int cap = wire::kMaxCapacity;
    qint64 ownerAccount = 0;
    std::map<int, Member> members;
    int nextId = 1;
    QTimer ownerGrace;
    bool closing = false;
};

namespace {

// `whole`: the message may exceed the usual unsent limit by its own size. For
// a welcome, the first message on a connection, which carries the pictures of
// everyone in the room (up to a room's worth of 256 KB avatars).
void sendJson(QWebSocket* ws, const QJsonObject& o, bool whole = false) {
    const QString text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    Front::sendText(ws, text, Front::kMaxUnsentBytes + (whole ? text.size() : 0));
}

// Names an avatar on the wire: the first 8 bytes of SHA-256 over its base64
// text, in lowercase hex.
QString avatarHash(const QString& avB64) {
    if (avB64.isEmpty()) return {};
    return QString::fromLatin1(QCryptographicHash::hash(avB64.toUtf8(), QCryptographicHash::Sha256)
                                   .left(wire::kAvatarHashBytes)
                                   .toHex());
}

// Closes politely and frees the socket once the close is done (or given up),
// so what was just sent still reaches the client.
void closeLater(QWebSocket* ws, QObject* owner, QWebSocketProtocol::CloseCode code) {
    if (!ws) return;
    ws->disconnect(owner);
    if (ws->state() == QAbstractSocket::UnconnectedState) {
        ws->deleteLater();
        return;
    }
    QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    QTimer::singleShot(5000, ws, [ws] {
        ws->abort();
        ws->deleteLater();
    });
    ws->close(code);
}

}  // namespace

Rooms::Rooms(Store& store, RelayConfig config, QObject* parent)
    : QObject(parent), store_(store), config_(std::move(config)) {
    clock_.start();
    connect(&sweepTimer_, &QTimer::timeout, this, &Rooms::sweep);
    sweepTimer_.start(config_.sweepMs);
    connect(&flushTimer_, &QTimer::timeout, this, &Rooms::flushCharges);
    flushTimer_.start(config_.chargeFlushMs);
    // The rooms open when the service last stopped wait for their members as
    // for an owner who dropped: the owner's grace, then they close.
    for (const SavedRoom& saved : store_.savedRooms()) {
        Room& room =
            addRoom(saved.name, std::clamp(saved.cap, wire::kMinCapacity, wire::kMaxCapacity),
                    saved.ownerId);
        room.pwHash = saved.pwHash;
        room.pwKnown = false;
        room.ownerGrace.start(config_.ownerGraceMs);
    }
}

Rooms::~Rooms() {
    flushCharges();
    for (auto& [name, room] : rooms_)
        for (auto& [id, m] : room->members)
            if (m.ws) {
                m.ws->disconnect(this);
                m.ws->close(QWebSocketProtocol::CloseCodeGoingAway);
                delete m.ws;
            }
}

void Rooms::refuse(QWebSocket* ws, const QString& msg, bool needLogin) {
    QJsonObject o{{"t", wire::msg::kError}, {"msg", msg}};
    if (needLogin) o.insert("need_login", true);
    sendJson(ws, o);
    closeLater(ws, this, QWebSocketProtocol::CloseCodePolicyViolated);
}

// A member as `to` sees it: the avatar picture goes with the first mention of
// it to that connection, later mentions carry only its hash.
QJsonObject Rooms::memberFor(Member& to, const Member& m) {
    QJsonObject o{
        {"id", m.id}, {"name", m.name}, {"seat", m.seat}, {"muted", m.muted}, {"owner", m.owner}};
    if (m.avh.isEmpty()) {
        o.insert("av", m.av);
        return o;
    }
    o.insert("avh", m.avh);
    auto& sent = to.avatarsSent;
    if (std::find(sent.begin(), sent.end(), m.avh) == sent.end()) {
        o.insert("av", m.av);
        if (sent.size() >= std::size_t(wire::kMaxCapacity)) sent.pop_front();
        sent.push_back(m.avh);
    }
    return o;
}

int Rooms::roomsOwnedBy(qint64 accountId) const {
    return static_cast<int>(std::count_if(rooms_.begin(), rooms_.end(), [accountId](const auto& e) {
        return e.second->ownerAccount == accountId && !e.second->closing;
    }));
}

void Rooms::accept(QWebSocket* ws, const QUrlQuery& query) {
    ++stats_.joins;
    ws->setMaxAllowedIncomingMessageSize(wire::kMaxMemberMessageBytes);
    const JoinRequest req = readJoinRequest(query);
    if (!req.error.isEmpty()) return refuse(ws, req.error);

    std::optional<Account> account;
    if (!req.uid.isEmpty() || !req.token.isEmpty()) {
        account = store_.accountForToken(req.token);
        if (!account || account->name != req.uid)
            return refuse(ws, QStringLiteral("登录已失效，请重新登录"), true);
    }

    auto it = rooms_.find(req.room);
    if (it == rooms_.end()) {
        if (!account) return refuse(ws, QStringLiteral("创建房间需要先登录账号"), true);
        // Traffic not yet saved counts too.
        const auto pending = charges_.constFind(account->id);
        const double used =
            pending != charges_.cend() ? pending->used + pending->pending : account->used;
        if (used >= account->quota) return refuse(ws, QStringLiteral("流量已用完，请先充值"));
        if (roomsOwnedBy(account->id) >= config_.maxRoomsPerAccount)
            return refuse(ws, QStringLiteral("每个账号最多同时开 %1 个房间，请先解散不用的房间")
                                  .arg(config_.maxRoomsPerAccount));
        Room& room = addRoom(req.room, req.cap, account->id);
        room.pw = req.pw;
        // Kept so a restarted service can take the room's members back; the
        // room works without it, so a failure here refuses nobody.
        room.pwHash = Store::makePasswordHash(req.pw, kRoomPasswordIterations);
        if (!room.pwHash.isEmpty())
            store_.saveRoom(SavedRoom{room.name, room.pwHash, room.ownerAccount, room.cap});
        it = rooms_.find(req.room);
    } else {
        // Checked before the password, so a throttled guesser learns nothing.
        const QHostAddress from = ws->peerAddress();
        const qint64 now = clock_.elapsed();
        if (const qint64 wait = passwords_.wait(req.room, from, now); wait > 0) {
            ++stats_.passwordThrottled;
            const int minutes = static_cast<int>(std::ceil(double(wait) / 60000.0));
            return refuse(ws, QStringLiteral("口令错误次数太多，请 %1 分钟后再试").arg(minutes));
        }
        if (!passwordMatches(*it->second, req.pw)) {
            passwords_.failed(req.room, from, now);
            return refuse(ws, QStringLiteral("口令不对"));
        }
    }
    Room& room = *it->second;

    if (account) signOutOlder(account->id, req.dev);
    if (static_cast<int>(room.members.size()) >= room.cap)
        return refuse(ws, QStringLiteral("房间已满"));

    Member m;
    m.id = nextMemberId(room);
    m.ws = ws;
    m.dev = req.dev;
    m.accountId = account ? account->id : 0;
    m.owner = account && account->id == room.ownerAccount;
    // Bounded here too: names saved before their limits were checked.
    m.name = !req.name.isEmpty()
                 ? req.name
                 : tidyName(account ? (account->nick.isEmpty() ? account->name : account->nick)
                                    : QString(),
                            wire::kMaxGuestNameChars);
    if (m.name.isEmpty()) m.name = guestNickname(QRandomGenerator::global()->generate());
    m.av = account ? account->avatarB64 : QString();
    m.avh = avatarHash(m.av);
    m.lastSeen = clock_.elapsed();
    std::vector<int> taken;
    for (const auto& [id, other] : room.members)
        if (other.seat >= 0) taken.push_back(other.seat);
    m.seat = pickSeat(m.owner, taken);
    if (m.owner) room.ownerGrace.stop();

    QJsonArray peers;
    for (const auto& [id, o] : room.members) peers.append(memberFor(m, o));
    QJsonObject welcome{{"t", wire::msg::kWelcome}, {"id", m.id},     {"cap", room.cap},
                        {"seat", m.seat},           {"name", m.name}, {"av", m.av},
                        {"owner", m.owner},         {"peers", peers}};
    if (!m.avh.isEmpty()) welcome.insert("avh", m.avh);
    sendJson(ws, welcome, true);
    // A member dropped here for not reading is removed later, from the event
    // loop, so this loop is not disturbed.
    for (auto& [id, o] : room.members)
        sendJson(o.ws, QJsonObject{{"t", wire::msg::kJoin}, {"peer", memberFor(o, m)}});

    const QString roomName = room.name;
    const int memberId = m.id;
    connect(ws, &QWebSocket::textMessageReceived, this,
            [this, roomName, memberId](const QString& t) {
                if (Room* r = findRoom(roomName))
                    if (auto mi = r->members.find(memberId); mi != r->members.end())
                        onText(*r, mi->second, t);
            });
    connect(ws, &QWebSocket::binaryMessageReceived, this,
            [this, roomName, memberId](const QByteArray& b) {
                if (Room* r = findRoom(roomName))
                    if (auto mi = r->members.find(memberId); mi != r->members.end())
                        onBinary(*r, mi->second, b);
            });
    connect(ws, &QWebSocket::disconnected, this,
            [this, roomName, memberId] { onGone(roomName, memberId); });
    room.members.emplace(m.id, std::move(m));
}

Rooms::Room& Rooms::addRoom(const QString& name, int cap, qint64 ownerAccount) {
    auto room = std::make_unique<Room>();
    room->name = name;
    room->cap = cap;
    room->ownerAccount = ownerAccount;
    room->ownerGrace.setSingleShot(true);
    connect(&room->ownerGrace, &QTimer::timeout, this, [this, name] {
        scheduleClose(name, wire::msg::kClosed, QStringLiteral("房主已离开，房间已解散"));
    });
    return *rooms_.insert_or_assign(name, std::move(room)).first->second;
}

bool Rooms::passwordMatches(Room& room, const QString& pw) {
    if (room.pwKnown) return room.pw == pw;
    if (!Store::verifyPassword(room.pwHash, pw)) return false;
    room.pw = pw;  // later joins and invites need no hashing
    room.pwKnown = true;
    return true;
}

Rooms::Room* Rooms::findRoom(const QString& name) {
    auto it = rooms_.find(name);
    return it == rooms_.end() ? nullptr : it->second.get();
}

int Rooms::nextMemberId(Room& room) {
    // Ids are 16-bit on the wire; skip ids still in use after a wrap.
    for (int tries = 0; tries < wire::kMaxMemberId; ++tries) {
        const int id = room.nextId;
        room.nextId = room.nextId >= wire::kMaxMemberId ? 1 : room.nextId + 1;
        if (!room.members.count(id)) return id;
    }
    return 0;  // unreachable: a room holds at most kMaxCapacity members
}

void Rooms::signOutOlder(qint64 accountId, const QString& dev) {
    for (auto& [name, room] : rooms_) {
        std::vector<int> gone;
        for (auto& [id, m] : room->members)
            if (m.accountId == accountId) gone.push_back(id);
        for (int id : gone) {
            Member& m = room->members.at(id);
            // The same computer coming back replaces its stale connection quietly.
            if (m.dev != dev)
                sendJson(m.ws,
                         QJsonObject{{"t", wire::msg::kSignout},
                                     {"msg", QStringLiteral("账号在另一处登录了，本机已退出")}});
            removeMember(*room, id, true);
        }
    }
}

void Rooms::onText(Room& room, Member& m, const QString& text) {
    m.lastSeen = clock_.elapsed();
    if (!m.texts.take(1, m.lastSeen)) {
        ++stats_.rateDropped;
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) return;
    const QJsonObject msg = doc.object();
    const QString t = msg.value("t").toString();
    if (t == wire::msg::kPing) return;
    if (t == wire::msg::kControl || t == wire::msg::kKick || t == wire::msg::kInvite ||
        t == wire::msg::kClose) {
        if (m.owner && !room.closing) hostControl(room, m, msg);
        return;
    }
    // Unknown types are ignored, as the client ignores ours.
}

void Rooms::onBinary(Room& room, Member& m, const QByteArray& frame) {
    m.lastSeen = clock_.elapsed();
    // Only a seated member who is not force-muted is heard, whatever the
    // client believes; and only well-formed frames are passed on.
    if (room.closing || m.seat < 0 || m.muted || !validOutboundFrame(frame)) {
        ++stats_.rejected;
        return;
    }
    // Over its budget: dropped before anyone is sent (or charged for) it.
    if (!m.budget.admit(frame.size(), clock_.elapsed())) {
        ++stats_.rateDropped;
        return;
    }
    constexpr auto kIdBytes = static_cast<qsizetype>(wire::kSenderIdBytes);
    QByteArray& out = forward_;
    out.resize(frame.size() + kIdBytes);
    out[0] = static_cast<char>(m.id & 0xff);
    out[1] = static_cast<char>((m.id >> 8) & 0xff);
    std::copy(frame.cbegin(), frame.cend(), out.begin() + kIdBytes);

    // About one second of this room's audio may wait for a receiver; beyond
    // that its copies are dropped rather than queued without bound. A second
    // is counted in this frame's own length: short frames come more often.
    int senders = 0;
    for (const auto& [id, o] : room.members)
        if (o.seat >= 0 && !o.muted) ++senders;
    const qint64 samples =
        (frame.size() - qint64(wire::kOutboundHeader)) /
        wire::bytesPerSampleFrame(static_cast<uint8_t>(frame[0]));
    const qint64 perSecond = std::clamp<qint64>(
        wire::rateForIndex(static_cast<uint8_t>(frame[1])) / std::max<qint64>(samples, 1),
                           wire::kFramesPerSecond, wire::kMaxFramesPerSecond);
    const qint64 limit =
        std::max<qint64>(64 * 1024, perSecond * out.size() * std::max(senders, 1));

    qint64 bytes = 0;
    for (auto& [id, o] : room.members) {
        if (id == m.id || !o.ws || Front::isDropping(o.ws)) continue;
        if (Front::queuedBytes(o.ws) > limit) {
            ++stats_.slowDropped;
            continue;
        }
        o.ws->sendBinaryMessage(out);
        ++stats_.forwarded;
        bytes += out.size();
    }
    if (bytes) charge(room, bytes);
}

void Rooms::hostControl(Room& room, Member& from, const QJsonObject& msg) {
    const QString t = msg.value("t").toString();
    if (t == wire::msg::kClose) {
        scheduleClose(room.name, wire::msg::kDissolved, QStringLiteral("房主已解散房间"));
        return;
    }
    if (t == wire::msg::kInvite) {
        const InviteAsk ask = readInviteAsk(msg);
        const QString code = store_.addInvite(room.name, room.pw, ask.ttl, ask.uses);
        if (code.isEmpty()) return;
        sendJson(from.ws, QJsonObject{{"t", wire::msg::kInvite},
                                      {"link", "https://" + config_.publicHost + "/i/" + code},
                                      {"ttl", ask.ttl},
                                      {"uses", ask.uses}});
        return;
    }
    const std::optional<int> targetId = wire::readInt(msg.value("id"));
    if (!targetId || *targetId == from.id) return;
    auto ti = room.members.find(*targetId);
    if (ti == room.members.end()) return;
    Member& target = ti->second;
    const QString act =
        t == wire::msg::kKick ? QString::fromLatin1(wire::act::kKick) : msg.value("act").toString();

    if (act == wire::act::kMute) {
        // A bare "mute" (no value) mutes; only an explicit false releases.
        const bool v = msg.value("v").toBool(true);
        target.muted = v;
        sendJson(target.ws,
                 QJsonObject{{"t", wire::msg::kForced}, {"act", wire::act::kMute}, {"v", v}});
        broadcast(room, QJsonObject{{"t", wire::msg::kPeer}, {"id", target.id}, {"muted", v}});
    } else if (act == wire::act::kDown) {
        if (target.seat < 0) return;
        target.seat = wire::kNoSeat;
        sendJson(target.ws, QJsonObject{{"t", wire::msg::kUnseat}});
        broadcast(room,
                  QJsonObject{{"t", wire::msg::kSeat}, {"id", target.id}, {"seat", wire::kNoSeat}});
    } else if (act == wire::act::kUp) {
        if (target.seat >= 0) return;
        std::vector<int> taken;
        for (const auto& [id, o] : room.members)
            if (o.seat >= 0) taken.push_back(o.seat);
        const int seat = pickSeat(false, taken);
        if (seat < 0) return;
        target.seat = seat;
        sendJson(target.ws, QJsonObject{{"t", wire::msg::kSeated}, {"seat", seat}});
        broadcast(room, QJsonObject{{"t", wire::msg::kSeat}, {"id", target.id}, {"seat", seat}});
    } else if (act == wire::act::kKick) {
        if (target.owner) return;
        sendJson(target.ws, QJsonObject{{"t", wire::msg::kKicked},
                                        {"msg", QStringLiteral("你被房主移出了房间")}});
        removeMember(room, target.id, true);
    }
}

void Rooms::broadcast(Room& room, const QJsonObject& msg) {
    for (auto& [id, o] : room.members) sendJson(o.ws, msg);
}

void Rooms::removeMember(Room& room, int memberId, bool announce) {
    auto it = room.members.find(memberId);
    if (it == room.members.end()) return;
    const bool wasOwner = it->second.owner;
    QPointer<QWebSocket> ws = it->second.ws;
    room.members.erase(it);
    closeLater(ws, this, QWebSocketProtocol::CloseCodeNormal);
    if (announce) broadcast(room, QJsonObject{{"t", wire::msg::kLeave}, {"id", memberId}});
    if (wasOwner) {
        const bool ownerStays = std::any_of(room.members.begin(), room.members.end(),
                                            [](const auto& e) { return e.second.owner; });
        if (!ownerStays && !room.closing) room.ownerGrace.start(config_.ownerGraceMs);
    }
}

void Rooms::onGone(const QString& roomName, int memberId) {
    if (Room* r = findRoom(roomName)) removeMember(*r, memberId, true);
}

void Rooms::scheduleClose(const QString& roomName, const char* type, const QString& msg) {
    Room* r = findRoom(roomName);
    if (!r || r->closing) return;
    r->closing = true;
    // An ended room is not brought back by a restart.
    store_.forgetRoom(roomName);
    const QString kind = QString::fromLatin1(type);
    // Deferred: callers are often inside one of the room's own handlers.
    QTimer::singleShot(0, this, [this, roomName, kind, msg] {
        auto it = rooms_.find(roomName);
        if (it == rooms_.end()) return;
        std::unique_ptr<Room> room = std::move(it->second);
        rooms_.erase(it);
        for (auto& [id, m] : room->members) {
            sendJson(m.ws, QJsonObject{{"t", kind}, {"msg", msg}});
            closeLater(m.ws, this, QWebSocketProtocol::CloseCodeNormal);
        }
    });
}

void Rooms::charge(Room& room, qint64 bytes) {
    auto it = charges_.find(room.ownerAccount);
    if (it == charges_.end()) {
        const std::optional<Account> a = store_.accountById(room.ownerAccount);
        Charge c;
        if (a) {
            c.quota = a->quota;
            c.used = a->used;
        }
        it = charges_.insert(room.ownerAccount, c);
    }
    it->pending += static_cast<double>(bytes);
    if (it->used + it->pending >= it->quota)
        scheduleClose(room.name, wire::msg::kNoQuota, QStringLiteral("房主流量已用完，房间已关闭"));
}

void Rooms::flushCharges() {
    for (auto it = charges_.begin(); it != charges_.end(); ++it) {
        if (it->pending > 0) {
            store_.addUsed(it.key(), it->pending);
            it->pending = 0;
        }
        // Picks up quota changes made meanwhile (recharges, the admin tool).
        if (const std::optional<Account> a = store_.accountById(it.key())) {
            it->quota = a->quota;
            it->used = a->used;
        }
    }
}

void Rooms::sweep() {
    const qint64 now = clock_.elapsed();
    for (auto& [name, room] : rooms_) {
        std::vector<int> idle;
        for (const auto& [id, m] : room->members)
            if (now - m.lastSeen > config_.idleMs) idle.push_back(id);
        for (int id : idle) removeMember(*room, id, true);
    }
}

}  // namespace pls
