/*
 * Admits WebSocket connections to named rooms, runs each room's membership and host commands, and
 * ends rooms. A connection enters through accept, which either joins it at once or parks it under
 * a ticket until answered brings the relay's verdict; both ways meet in join. From then on the
 * socket's signals carry only a room name and a member id, looked up afresh each time, because
 * either may have gone. Departures pass through removeMember, and a room's end is marked by
 * scheduleClose and carried out by closeNow. A room outlives its owner's absence only as long as
 * its ownerGrace timer runs.
 */
#include "Rooms.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QWebSocket>
#include <algorithm>
#include <cmath>

#include "Front.h"
#include "Profile.h"
#include "Relay.h"
#include "RoomMessages.h"
#include "RoomsInternal.h"

namespace pls {

// A join waiting for the relay's answer, held in pending_ by raw pointer and freed in answered or
// the destructor. The socket can be destroyed during the wait; ws then reads as null, and answered
// must still settle what the relay counted for it.
struct Rooms::Pending {
    QPointer<QWebSocket> ws;
    JoinRequest req;
    // Answers that led to another ask or ran out of asks; answered stops when this reaches 3.
    int tries = 0;
};

namespace {

// Names an avatar on the wire: the first 8 bytes of SHA-256 over its base64
// text, in lowercase hex.
QString avatarHash(const QString& avB64) {
    // An empty picture gives an empty hash, which memberFor and join read as "no avatar".
    if (avB64.isEmpty()) return {};
    return QString::fromLatin1(QCryptographicHash::hash(avB64.toUtf8(), QCryptographicHash::Sha256)
                                   .left(wire::kAvatarHashBytes)
                                   .toHex());
}

}  // namespace

void sendJson(QWebSocket* ws, const QJsonObject& o, bool whole) {
    const QString text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    Front::sendText(ws, text, Front::kMaxUnsentBytes + (whole ? text.size() : 0));
}

void closeLater(QWebSocket* ws, QObject* owner, QWebSocketProtocol::CloseCode code) {
    if (!ws) return;
    // Cuts every signal into the owner first, so the close below does not come back through onGone
    // for a member that is already being removed.
    ws->disconnect(owner);
    // A socket that is already down will not emit disconnected again, so waiting for that signal
    // would leave the object behind.
    if (ws->state() == QAbstractSocket::UnconnectedState) {
        ws->deleteLater();
        return;
    }
    QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    // Gives the peer five seconds to finish the closing handshake. With ws as the context object,
    // the timer does nothing if the socket was freed sooner.
    QTimer::singleShot(5000, ws, [ws] {
        ws->abort();
        ws->deleteLater();
    });
    ws->close(code);
}

Rooms::Rooms(Relay& relay, int index, RelayConfig config, RelayCounters& counters,
             SharedPasswordThrottle& passwords, const std::vector<RestoredRoom>& restored,
             QObject* parent)
    : QObject(parent),
      relay_(relay),
      index_(index),
      config_(std::move(config)),
      counters_(counters),
      passwords_(passwords) {
    // Started before any room exists: lastSeen, the text limiter and the idle sweep all measure
    // time on this monotonic clock, so changes to the system time do not drop anyone.
    clock_.start();
    connect(&sweepTimer_, &QTimer::timeout, this, &Rooms::sweep);
    sweepTimer_.start(config_.sweepMs);
    connect(&reportTimer_, &QTimer::timeout, this, &Rooms::reportCharges);
    reportTimer_.start(config_.chargeReportMs);
    for (const RestoredRoom& r : restored) restoreRoom(r.saved, r.ownerRemaining);
}

// A room open when the service last stopped, or on a node that went away,
// waits for its members as for an owner who dropped: the owner's grace, then
// it closes.
Rooms::Room& Rooms::restoreRoom(const SavedRoom& saved, double ownerRemaining) {
    // The saved capacity is brought back into the permitted range, in case it was stored under
    // different limits or damaged.
    Room& room = addRoom(saved.name, std::clamp(saved.cap, wire::kMinCapacity, wire::kMaxCapacity),
                         saved.ownerId);
    room.pwHash = saved.pwHash;
    // Only the hash is available, so the first correct password goes through passwordMatches' slow
    // path.
    room.pwKnown = false;
    room.ownerGrace.start(config_.ownerGraceMs);
    // The relay's figure does not include bytes charged on this thread and not yet reported. With
    // 1000 left at the relay and 300 unsent here, the owner really has 700. join and setRemaining
    // subtract in the same way.
    budgets_[saved.ownerId].remaining = ownerRemaining - budgets_[saved.ownerId].unsent;
    countRooms();
    return room;
}

Rooms::~Rooms() {
    finish();
    // Frees only the waiting records. Their sockets are children of this object since accept, and
    // go with it.
    qDeleteAll(pending_);
}

QHash<qint64, double> Rooms::finish() {
    for (auto& [name, room] : rooms_)
        for (auto& [id, m] : room->members)
            if (m.ws) {
                // Without this, closing or deleting the socket could call onGone, which erases
                // from the very map this loop is walking.
                m.ws->disconnect(this);
                m.ws->close(QWebSocketProtocol::CloseCodeGoingAway);
                delete m.ws;
            }
    rooms_.clear();
    members_ = 0;
    countRooms();
    // Taking the amounts also zeroes them, so the destructor's own call to finish after an
    // explicit one finds no rooms and nothing left to report twice.
    QHash<qint64, double> unsent;
    for (auto it = budgets_.begin(); it != budgets_.end(); ++it)
        if (it->unsent > 0) {
            unsent.insert(it.key(), it->unsent);
            it->unsent = 0;
        }
    return unsent;
}

void Rooms::countRooms() {
    // Publishes totals, not differences, so it has to run after each change to rooms_ or members_;
    // addRoom leaves that to its callers. Relaxed order means a reader may briefly see a new room
    // count beside an old member count.
    counters_.rooms.store(static_cast<qint64>(rooms_.size()), std::memory_order_relaxed);
    counters_.members.store(members_, std::memory_order_relaxed);
}

void Rooms::refuse(QWebSocket* ws, const QString& msg, bool needLogin) {
    QJsonObject o{{"t", wire::msg::kError}, {"msg", msg}};
    if (needLogin) o.insert("need_login", true);
    sendJson(ws, o);
    // The error is queued before the close begins, so the client can learn the reason.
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
    // The record belongs to the receiving connection, so this call changes `to`. The first mention
    // of a picture carries both "avh" and "av"; a second mention to the same receiver, even
    // through another member with the same picture, carries "avh" alone.
    auto& sent = to.avatarsSent;
    if (std::find(sent.begin(), sent.end(), m.avh) == sent.end()) {
        o.insert("av", m.av);
        if (sent.size() >= std::size_t(wire::kMaxCapacity)) sent.pop_front();
        sent.push_back(m.avh);
    }
    return o;
}

void Rooms::accept(QWebSocket* ws, const QUrlQuery& query) {
    // Counts attempts: joins refused further down are included.
    RelayCounters::add(counters_.joins);
    // Ours from here, so whatever is left at shutdown goes with the rooms.
    ws->setParent(this);
    ws->setMaxAllowedIncomingMessageSize(wire::kMaxMemberMessageBytes);
    JoinRequest req = readJoinRequest(query);
    if (!req.error.isEmpty()) return refuse(ws, req.error);
    // A guest joining a room this thread has needs nobody else. Everything
    // else waits for the relay, in the order the joins came.
    if (req.uid.isEmpty() && req.token.isEmpty() && findRoom(req.room))
        return join(ws, req, nullptr);
    // Sockets do not travel to the relay; the ticket does, and comes back in the answer to find
    // this connection again.
    const quint64 ticket = nextTicket_++;
    pending_.insert(ticket, new Pending{ws, std::move(req), 0});
    // Gone before the answer: nothing else frees it.
    connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    ask(ticket);
}

void Rooms::ask(quint64 ticket) {
    // The ticket must still be in pending_, since the result is used unchecked. Both callers
    // ensure it: accept has just inserted it, and answered asks again before removing it.
    const Pending* p = pending_.value(ticket);
    relay_.ask(JoinAsk{index_, ticket, p->req.room, p->req.uid, p->req.token});
}

void Rooms::answered(const JoinAnswer& answer) {
    Pending* p = pending_.value(answer.ticket);
    if (!p) return;
    QWebSocket* ws = p->ws;
    // Copied, because the record is deleted before the request is used for the last time.
    const JoinRequest req = p->req;
    Room* room = findRoom(req.room);
    // The relay still counted a room that closed here meanwhile: its news of
    // the closing is ahead of a second ask.
    if (ws && !room && answer.account && !answer.mayCreate && answer.createError.isEmpty() &&
        !answer.restore && !answer.unavailable && ++p->tries < 3)
        return ask(answer.ticket);
    // Past this point the join is settled one way or the other. A repeated ask leaves the record
    // and its disconnect hook in place; with tries starting at 0, that happens at most twice,
    // making three asks in total.
    pending_.remove(answer.ticket);
    delete p;
    // A room the relay counted for this join that will not open after all.
    const bool unopened = answer.mayCreate || (answer.restore && !room);
    if (!ws) {
        // The client left while the relay was deciding. The name it counted is given back, or it
        // would go on counting a room that no thread has.
        if (unopened) relay_.roomClosing(req.room, false);
        return;
    }
    // From here the socket is freed by closeLater, either straight away on a refusal or when the
    // member is removed.
    disconnect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    if (answer.unavailable) return closeLater(ws, this, QWebSocketProtocol::CloseCodeGoingAway);
    if (!answer.error.isEmpty()) {
        if (unopened) relay_.roomClosing(req.room, false);
        return refuse(ws, answer.error, answer.needLogin);
    }
    join(ws, req, &answer);
}

void Rooms::join(QWebSocket* ws, const JoinRequest& req, const JoinAnswer* answer) {
    const std::optional<Account> account = answer ? answer->account : std::nullopt;
    Room* found = findRoom(req.room);
    if (found && found->closing && answer && answer->mayCreate) {
        // The relay has forgotten it already: make way for the new one.
        closeNow(req.room);
        found = nullptr;
    }
    if (!found && answer && answer->restore) {
        // A restored room counts as found, so whoever brought it back, the owner included, must
        // still give its password below.
        found = &restoreRoom(*answer->restore, answer->restoreRemaining);
    }
    if (!found) {
        if (!account) return refuse(ws, QStringLiteral("创建房间需要先登录账号"), true);
        // An account exists only when there is an answer, so answer is not null from here on.
        if (!answer->mayCreate)
            return refuse(ws, answer->createError.isEmpty()
                                  ? QStringLiteral("创建房间需要先登录账号")
                                  : answer->createError);
        Room& room = addRoom(req.room, req.cap, account->id);
        // pwKnown is true by default, so later joins to this room compare plain text and never
        // touch the hash.
        room.pw = req.pw;
        Budget& b = budgets_[account->id];
        // Set afresh from the relay, less what this thread still has to report; the owner may
        // already have a budget here from another room.
        b.remaining = answer->ownerRemaining - b.unsent;
        // Kept so a restarted service can take the room's members back; the
        // room works without it, so a failure here refuses nobody.
        room.pwHash = Store::makePasswordHash(req.pw, kRoomPasswordIterations);
        relay_.roomOpened(SavedRoom{room.name, room.pwHash, room.ownerAccount, room.cap});
        countRooms();
        found = &room;
    } else {
        // Checked before the password, so a throttled guesser learns nothing.
        const QHostAddress from = Front::clientOf(ws);
        if (const qint64 wait = passwords_.wait(req.room, from); wait > 0) {
            RelayCounters::add(counters_.passwordThrottled);
            // The wait is in milliseconds and is rounded up, so nobody is told to come back too
            // early: 61000 ms is shown as 2 minutes, and 1 ms as 1.
            const int minutes = static_cast<int>(std::ceil(double(wait) / 60000.0));
            return refuse(ws, QStringLiteral("口令错误次数太多，请 %1 分钟后再试").arg(minutes));
        }
        if (!passwordMatches(*found, req.pw)) {
            passwords_.failed(req.room, from);
            return refuse(ws, QStringLiteral("口令不对"));
        }
    }
    Room& room = *found;

    if (account) {
        // Done before the capacity check, so an account's stale connection gives up its place
        // first. In a full room of 8, the returning member's old entry goes, 7 remain, and the
        // join succeeds. Only members are removed here, so `room` stays valid.
        signOutLocal(account->id, req.dev, answer->signIn);
        relay_.signedIn(index_, account->id, req.dev, answer->signIn);
    }
    if (static_cast<int>(room.members.size()) >= room.cap)
        return refuse(ws, QStringLiteral("房间已满"));

    Member m;
    m.id = nextMemberId(room);
    m.ws = ws;
    // Null if the property is absent or holds another type; onBinary then skips this member when
    // it forwards audio.
    m.tls = qobject_cast<QSslSocket*>(ws->property("pl_socket").value<QObject*>());
    m.dev = req.dev;
    m.accountId = account ? account->id : 0;
    m.signIn = answer ? answer->signIn : 0;
    // Ownership follows the account, not who happened to open the room, so an owner returning to a
    // restored room gets it back.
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
    // A negative seat does not stop the join: the member is let in to listen, and onBinary rejects
    // its audio until it is seated.
    m.seat = pickSeat(m.owner, taken);
    // The grace may have been started moments ago by signOutLocal removing the owner's previous
    // connection, or earlier by a drop or a restore. Left running, it would close the room with
    // its owner inside.
    if (m.owner) room.ownerGrace.stop();

    // The newcomer is not in the map yet, so neither this list nor the join notice below includes
    // it. Building the list also notes in m which pictures the welcome carries.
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
                // The captured name and id are looked up on each message rather than holding
                // references, which would dangle once the member or room is gone. Removal cuts
                // these connections, so an old socket cannot speak for a later member with the
                // same name and id.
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
    // Moved in with its avatarsSent record, so the next notices to this connection do not repeat
    // pictures from the welcome.
    room.members.emplace(m.id, std::move(m));
    ++members_;
    countRooms();
}

Rooms::Room& Rooms::addRoom(const QString& name, int cap, qint64 ownerAccount) {
    auto room = std::make_unique<Room>();
    room->name = name;
    room->cap = cap;
    room->ownerAccount = ownerAccount;
    // Never reused within this object, unlike the name, so a delayed close can tell which room it
    // was meant for.
    room->serial = nextSerial_++;
    // Only prepared here; removeMember and restoreRoom start it.
    room->ownerGrace.setSingleShot(true);
    connect(&room->ownerGrace, &QTimer::timeout, this, [this, name] {
        scheduleClose(name, wire::msg::kClosed, QStringLiteral("房主已离开，房间已解散"));
    });
    // Would silently destroy a room already held under this name, members and all, so callers
    // first make sure there is none. The returned reference stays good while other rooms come and
    // go, because the map holds pointers.
    return *rooms_.insert_or_assign(name, std::move(room)).first->second;
}

bool Rooms::passwordMatches(Room& room, const QString& pw) {
    if (room.pwKnown) return room.pw == pw;
    // A wrong password leaves pwKnown false, so each further attempt pays for the hash again until
    // one is right.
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
        // Counts upwards instead of taking the lowest free id, so a host command aimed at someone
        // who has just left does not land on the next person to join. After kMaxMemberId comes 1;
        // 0 is never given out normally.
        const int id = room.nextId;
        room.nextId = room.nextId >= wire::kMaxMemberId ? 1 : room.nextId + 1;
        if (!room.members.count(id)) return id;
    }
    return 0;  // unreachable: a room holds at most kMaxCapacity members
}

void Rooms::signOut(qint64 accountId, const QString& dev, qint64 signIn) {
    signOutLocal(accountId, dev, signIn);
}

void Rooms::signOutLocal(qint64 accountId, const QString& dev, qint64 signIn) {
    for (auto& [name, room] : rooms_) {
        std::vector<int> gone;
        // Strictly older sign-ins only: when number 12 arrives, a connection from number 9 goes
        // and one from 12 stays. The ids are gathered first because removeMember erases from this
        // map.
        for (auto& [id, m] : room->members)
            if (m.accountId == accountId && m.signIn < signIn) gone.push_back(id);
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
    // Updated before the rate limit and the parsing, so even a dropped or malformed message proves
    // the connection is alive. That is all a ping is for.
    m.lastSeen = clock_.elapsed();
    if (!m.texts.take(1, m.lastSeen)) {
        RelayCounters::add(counters_.rateDropped);
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) return;
    const QJsonObject msg = doc.object();
    const QString t = msg.value("t").toString();
    if (t == wire::msg::kPing) return;
    if (t == wire::msg::kControl || t == wire::msg::kKick || t == wire::msg::kInvite ||
        t == wire::msg::kClose) {
        // Commands from anyone but the owner, or in a room already ending, are ignored without a
        // reply.
        if (m.owner && !room.closing) hostControl(room, m, msg);
        return;
    }
    // Unknown types are ignored, as the client ignores ours.
}

void Rooms::hostControl(Room& room, Member& from, const QJsonObject& msg) {
    const QString t = msg.value("t").toString();
    if (t == wire::msg::kClose) {
        // The actual closing waits for the event loop, so `room` and `from` outlive this call.
        scheduleClose(room.name, wire::msg::kDissolved, QStringLiteral("房主已解散房间"));
        return;
    }
    if (t == wire::msg::kInvite) {
        const InviteAsk ask = readInviteAsk(msg);
        // The link comes back later through inviteMade. room.pw is filled in even for a restored
        // room, since the owner had to pass passwordMatches to be here.
        relay_.inviteWanted(index_, room.name, room.pw, from.id, ask.ttl, ask.uses);
        return;
    }
    const std::optional<int> targetId = wire::readInt(msg.value("id"));
    // Hosts cannot act on themselves. An id that is missing or not a whole number is dropped here,
    // and one that has already left just below.
    if (!targetId || *targetId == from.id) return;
    auto ti = room.members.find(*targetId);
    if (ti == room.members.end()) return;
    Member& target = ti->second;
    const QString act =
        t == wire::msg::kKick ? QString::fromLatin1(wire::act::kKick) : msg.value("act").toString();

    if (act == wire::act::kMute) {
        // A bare "mute" (no value) mutes; only an explicit false releases.
        const bool v = msg.value("v").toBool(true);
        // The flag is what silences the member, as onBinary checks it for each frame; the messages
        // only let the clients show it.
        target.muted = v;
        sendJson(target.ws,
                 QJsonObject{{"t", wire::msg::kForced}, {"act", wire::act::kMute}, {"v", v}});
        broadcast(room, QJsonObject{{"t", wire::msg::kPeer}, {"id", target.id}, {"muted", v}});
    } else if (act == wire::act::kDown) {
        // Already off a seat: nothing to change, so nobody is notified.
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
        // Seated as an ordinary member, whatever the target is. With no seat free the request
        // lapses without a message.
        const int seat = pickSeat(false, taken);
        if (seat < 0) return;
        target.seat = seat;
        sendJson(target.ws, QJsonObject{{"t", wire::msg::kSeated}, {"seat", seat}});
        broadcast(room, QJsonObject{{"t", wire::msg::kSeat}, {"id", target.id}, {"seat", seat}});
    } else if (act == wire::act::kKick) {
        // Another connection of the owner's account cannot be kicked.
        if (target.owner) return;
        sendJson(target.ws, QJsonObject{{"t", wire::msg::kKicked},
                                        {"msg", QStringLiteral("你被房主移出了房间")}});
        // Ends the life of `target`, so nothing may use it afterwards.
        removeMember(room, target.id, true);
    }
}

void Rooms::inviteMade(const QString& roomName, int memberId, const QString& link, int ttl,
                       int uses) {
    // The room or the asker may have gone while the link was being made; the link is then dropped,
    // and it is never sent to anyone else.
    Room* room = findRoom(roomName);
    if (!room) return;
    auto it = room->members.find(memberId);
    if (it == room->members.end()) return;
    sendJson(it->second.ws,
             QJsonObject{{"t", wire::msg::kInvite}, {"link", link}, {"ttl", ttl}, {"uses", uses}});
}

void Rooms::broadcast(Room& room, const QJsonObject& msg) {
    for (auto& [id, o] : room.members) sendJson(o.ws, msg);
}

void Rooms::removeMember(Room& room, int memberId, bool announce) {
    auto it = room.members.find(memberId);
    if (it == room.members.end()) return;
    const bool wasOwner = it->second.owner;
    // Taken out before the erase destroys the member, as closeLater needs the socket afterwards.
    // The erase also keeps the leave notice from going to the one leaving. Callers walking
    // room.members must collect ids first.
    QPointer<QWebSocket> ws = it->second.ws;
    room.members.erase(it);
    --members_;
    countRooms();
    closeLater(ws, this, QWebSocketProtocol::CloseCodeNormal);
    if (announce) broadcast(room, QJsonObject{{"t", wire::msg::kLeave}, {"id", memberId}});
    if (wasOwner) {
        // Another connection may still hold ownership, and then the room carries on without a
        // countdown.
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
    // The first ending wins: a later call neither changes the message nor tells the relay twice.
    if (!r || r->closing) return;
    // Takes effect at once, before the room is gone: audio and host commands stop while the
    // members wait for the close.
    r->closing = true;
    r->endType = QString::fromLatin1(type);
    r->endMsg = msg;
    // An ended room is not brought back by a restart, and no longer counts
    // towards its owner's rooms.
    relay_.roomClosing(roomName, true);
    // Deferred: callers are often inside one of the room's own handlers.
    QTimer::singleShot(0, this, [this, roomName, serial = r->serial] {
        // By the time this runs, join may have closed the room and opened a new one under the same
        // name; the serial keeps the new one open.
        if (const Room* now = findRoom(roomName); now && now->serial == serial) closeNow(roomName);
    });
}

void Rooms::closeNow(const QString& roomName) {
    auto it = rooms_.find(roomName);
    if (it == rooms_.end()) return;
    // Taken out of the map before anyone is told, so no lookup can reach a half-closed room; it is
    // destroyed, timer included, on return. Both callers act only on a room marked closing, so
    // endType and endMsg are already set.
    std::unique_ptr<Room> room = std::move(it->second);
    rooms_.erase(it);
    // Subtracted in one go, because these members do not pass through removeMember and no leave
    // notices are sent.
    members_ -= static_cast<int>(room->members.size());
    countRooms();
    for (auto& [id, m] : room->members) {
        sendJson(m.ws, QJsonObject{{"t", room->endType}, {"msg", room->endMsg}});
        closeLater(m.ws, this, QWebSocketProtocol::CloseCodeNormal);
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
