#pragma once

#include <array>
#include <string_view>

// The text messages on the room connection: one JSON object each, whose
// string member "t" names its type. Plain character arrays, so both the
// client's and the relay's JSON code take them as they are.
namespace pl::wire {

namespace msg {

// Relay → client.
inline constexpr char kWelcome[] = "welcome";  // the room took this connection
inline constexpr char kJoin[] = "join";
inline constexpr char kLeave[] = "leave";
inline constexpr char kPeer[] = "peer";      // a member's seat or forced mute changed
inline constexpr char kSeat[] = "seat";      // a member moved to a seat, or off (-1)
inline constexpr char kForced[] = "forced";  // the owner force-muted or released you
inline constexpr char kUnseat[] = "unseat";  // the owner took you off your seat
inline constexpr char kSeated[] = "seated";  // the owner put you on a seat
inline constexpr char kKicked[] = "kicked";
inline constexpr char kDissolved[] = "dissolved";  // the owner ended the room
inline constexpr char kClosed[] = "closed";        // the owner stayed away too long
inline constexpr char kNoQuota[] = "no_quota";     // the owner's traffic ran out
inline constexpr char kError[] = "error";          // the join was refused
inline constexpr char kSignout[] = "signout";      // the account signed in elsewhere

// Client → relay.
inline constexpr char kPing[] = "ping";
inline constexpr char kControl[] = "ctl";  // a host control; its "act" below
inline constexpr char kKick[] = "kick";
inline constexpr char kClose[] = "close";  // the owner dissolves the room

// Both ways: an owner asks for an invite link, the relay answers with it.
inline constexpr char kInvite[] = "inv";

}  // namespace msg

// Values of "act" in a host control.
namespace act {
inline constexpr char kMute[] = "mute";  // with "v": true mutes, false releases
inline constexpr char kDown[] = "down";
inline constexpr char kUp[] = "up";
inline constexpr char kKick[] = "kick";
}  // namespace act

// After one of these the member is out of the room and does not reconnect.
inline constexpr std::array<std::string_view, 6> kEndingTypes = {
    msg::kKicked, msg::kDissolved, msg::kClosed, msg::kNoQuota, msg::kError, msg::kSignout,
};

}  // namespace pl::wire
