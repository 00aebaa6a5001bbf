#pragma once

#include <QJsonObject>
#include <QString>
#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "RoomProtocol.h"

namespace pl {

// One member of the room as this client knows it. Our own entry is there
// too (id == RoomModel::me()).
struct RoomMember {
    // Listed by the room (welcome or join). A member only heard of through a
    // seat or mute change is not: it is not counted online and shows as a guest.
    bool listed = false;
    QString name;    // as the room sent it; empty for our own entry
    QString avatar;  // base64 picture text, or empty
    int seat = wire::kNoSeat;
    bool muted = false;  // force-muted by the owner
    bool owner = false;
};

// What one room message meant for the user, for the controller to show.
struct RoomEvent {
    enum Kind {
        None,        // nothing to show (also: members changed)
        Welcomed,    // this connection joined the room
        Left,        // a member left (`member`)
        SeatMine,    // we moved to a seat or off it ("seat" about us)
        Forced,      // the owner force-muted or released us
        Unseated,    // the owner took us off our seat
        Seated,      // the owner put us on a seat
        Invite,      // an invite link arrived
        Kicked,
        Refused,     // "error": the join was refused
        SignedOut,
        Ended,       // dissolved, closed for absence, or out of quota
    };
    Kind kind = None;
    int member = -1;  // Left: who
    bool on = false;  // Forced: muted now; SeatMine: seated now
    QString text;     // the service's text for endings and refusals
    bool needLogin = false;  // Refused: a new room needs an account
    std::optional<Welcome> welcome;
    std::optional<pl::Invite> invite;
};

// The room's members in one map, kept up to date by the room's messages.
class RoomModel {
public:
    // Applies one message from the room and says what it meant.
    RoomEvent apply(const QJsonObject& msg);
    // The call ended: nobody is known any more.
    void clear();

    // Our member id, or -1 outside a room. Read from the transport thread.
    int me() const { return me_.load(); }
    int mySeat() const { return mySeat_; }
    bool forcedMute() const { return forced_; }
    int capacity() const { return capacity_; }
    bool iOwn() const;
    // Whether our voice may go out: seated and not force-muted.
    bool maySend() const { return mySeat_ >= 0 && !forced_; }

    const std::map<int, RoomMember>& members() const { return members_; }
    const RoomMember* find(int id) const;
    // Other members the room has listed.
    int listedPeers() const;
    // Other listed members an owner may remove (not owners themselves), by id.
    std::vector<std::pair<int, QString>> removable() const;

private:
    void add(const MemberInfo& m);

    std::map<int, RoomMember> members_;
    std::atomic<int> me_{-1};
    int mySeat_ = wire::kNoSeat;
    bool forced_ = false;
    int capacity_ = wire::kMaxCapacity;  // what the join asks for
    // Pictures this connection has been sent, by hash; emptied by each welcome.
    AvatarBook avatars_;
};

}  // namespace pl
