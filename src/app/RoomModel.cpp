/*
 * Turns room messages into a map of members and a few facts about ourselves: id, seat, force-mute
 * and capacity. apply() reads one message, changes that state and returns a RoomEvent saying what
 * to show; a type it does not know changes nothing and gives None. A welcome rebuilds the map and
 * later messages patch single entries, so our own id is known only from the welcome on. The
 * queries at the end read the same state.
 */
#include "RoomModel.h"

#include <algorithm>

#include "RoomMessages.h"

namespace pl {

namespace {

using namespace wire::msg;

bool is(const QString& type, const char* name) { return type == QLatin1String(name); }

}  // namespace

// A repeated join overwrites name, picture, seat and mute, and marks as listed an entry that a
// seat or peer message had already made.
void RoomModel::add(const MemberInfo& m) {
    RoomMember& member = members_[m.id];
    member.listed = true;
    member.name = m.name;
    member.avatar = m.av;
    member.seat = m.seat;
    member.muted = m.muted;
    // Ownership is only ever given; a rejoin does not take it away.
    member.owner = member.owner || m.owner;
}

RoomEvent RoomModel::apply(const QJsonObject& msg) {
    const QString t = messageType(msg);
    RoomEvent e;
    if (is(t, kWelcome)) {
        Welcome w = readWelcome(msg, avatars_);
        members_.clear();
        me_ = w.id;
        if (w.cap) capacity_ = *w.cap;
        mySeat_ = w.seat;
        forced_ = false;
        // Our own entry is filled in here without a name or the listed flag.
        RoomMember& self = members_[w.id];
        self.seat = w.seat;
        self.avatar = w.av.value_or(QString());
        self.owner = w.owner;
        for (const MemberInfo& m : w.peers) add(m);
        e.kind = RoomEvent::Welcomed;
        // Moved last, because the loop above still reads w.peers.
        e.welcome = std::move(w);
    } else if (is(t, kJoin)) {
        if (auto m = readJoin(msg, avatars_)) add(*m);
    } else if (is(t, kLeave)) {
        if (auto id = readLeave(msg)) {
            // An id that is not in the map still gives a Left event.
            members_.erase(*id);
            e.kind = RoomEvent::Left;
            e.member = *id;
        }
    } else if (is(t, kPeer)) {
        if (auto p = readPeer(msg)) {
            // operator[] makes an entry for an id no join has named; its listed stays false, so
            // listedPeers() and removable() pass over it.
            RoomMember& m = members_[p->id];
            if (p->seat) m.seat = *p->seat;
            if (p->muted) m.muted = *p->muted;
        }
    } else if (is(t, kSeat)) {
        if (auto s = readSeat(msg)) {
            members_[s->id].seat = s->seat;
            if (s->id == me()) {
                mySeat_ = s->seat;
                // Sitting down lifts the force-mute. Leaving the seat keeps it, but maySend() is
                // false then anyway.
                if (s->seat >= 0) forced_ = false;
                e.kind = RoomEvent::SeatMine;
                e.on = s->seat >= 0;
            }
        }
    } else if (is(t, kForced)) {
        if (auto v = readForced(msg)) {
            forced_ = *v;
            e.kind = RoomEvent::Forced;
            e.on = *v;
        }
    } else if (is(t, kUnseat)) {
        mySeat_ = wire::kNoSeat;
        forced_ = false;
        e.kind = RoomEvent::Unseated;
    } else if (is(t, kSeated)) {
        mySeat_ = readSeated(msg);
        forced_ = false;
        e.kind = RoomEvent::Seated;
    } else if (is(t, kInvite)) {
        if ((e.invite = readInvite(msg))) e.kind = RoomEvent::Invite;
    } else if (is(t, kKicked)) {
        e.kind = RoomEvent::Kicked;
        e.text = endingText(msg);
    } else if (is(t, kError)) {
        const RoomError err = readError(msg);
        e.kind = RoomEvent::Refused;
        e.text = err.msg;
        e.needLogin = err.needLogin;
    } else if (is(t, kSignout)) {
        e.kind = RoomEvent::SignedOut;
        e.text = endingText(msg);
    } else if (is(t, kDissolved) || is(t, kClosed) || is(t, kNoQuota)) {
        e.kind = RoomEvent::Ended;
        e.text = endingText(msg);
    }
    // After any of these we are no longer in the room.
    if (e.kind == RoomEvent::Kicked || e.kind == RoomEvent::SignedOut ||
        e.kind == RoomEvent::Ended)
        clear();
    return e;
}

// The capacity and the picture book are kept.
void RoomModel::clear() {
    members_.clear();
    me_ = -1;
    mySeat_ = wire::kNoSeat;
    forced_ = false;
}

const RoomMember* RoomModel::find(int id) const {
    const auto it = members_.find(id);
    return it == members_.end() ? nullptr : &it->second;
}

bool RoomModel::iOwn() const {
    const RoomMember* self = find(me());
    return self && self->owner;
}

int RoomModel::listedPeers() const {
    const int self = me();
    return static_cast<int>(std::count_if(members_.begin(), members_.end(), [&](const auto& m) {
        return m.first != self && m.second.listed;
    }));
}

std::vector<std::pair<int, QString>> RoomModel::removable() const {
    std::vector<std::pair<int, QString>> out;
    for (const auto& [id, m] : members_)
        if (id != me() && m.listed && !m.owner) out.emplace_back(id, m.name);
    return out;
}

}  // namespace pl
