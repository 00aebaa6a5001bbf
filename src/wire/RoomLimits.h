#pragma once

#include <cstddef>

#include "FrameLayout.h"

// What the client asks of a room and what the relay allows: seats, capacity,
// the sizes of names, passwords and messages, invite terms.
namespace pl::wire {

// The "v" the join URL states.
inline constexpr int kProtocolVersion = 3;

// Seats 0 to 8; seat 0 is kept for the owner. A member without a seat listens.
inline constexpr int kSeatCount = 9;
inline constexpr int kOwnerSeat = 0;
inline constexpr int kNoSeat = -1;

// Members one room holds, as the join URL's "cap" asks.
inline constexpr int kMinCapacity = 2;
inline constexpr int kMaxCapacity = 20;

// Join URL values. Characters are user-perceived ones; units are UTF-16 code
// units.
inline constexpr int kMaxRoomNameChars = 64;
inline constexpr int kMaxPasswordUnits = 64;
inline constexpr int kMaxDeviceUnits = 64;
inline constexpr int kMaxGuestNameChars = 32;

// Members' pictures travel in room messages as base64 text, named by the
// lowercase hex of the first bytes of their SHA-256.
inline constexpr std::size_t kMaxAvatarBytes = 256 * 1024;
inline constexpr std::size_t kAvatarHashBytes = 8;
constexpr std::size_t base64Size(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// The largest message the relay takes from a member, text or frame.
inline constexpr std::size_t kMaxMemberMessageBytes = 256 * 1024;
static_assert(kMaxOutboundFrameBytes <= kMaxMemberMessageBytes);
// The largest message a client takes from the room. A welcome carries every
// member's picture; what a full room's pictures need, twice over, must fit.
inline constexpr std::size_t kMaxRoomMessageBytes = 16u << 20;
static_assert(2 * kMaxCapacity * base64Size(kMaxAvatarBytes) <= kMaxRoomMessageBytes);

// Invite requests: lifetime in seconds, uses (0 for unlimited). What a
// request or an answer leaves out takes the default; the relay holds a
// request to the bounds.
inline constexpr int kDefaultInviteTtl = 300;
inline constexpr int kDefaultInviteUses = 1;
inline constexpr int kMinInviteTtl = 60;
inline constexpr int kMaxInviteTtl = 7 * 24 * 3600;
inline constexpr int kMaxInviteUses = 1000;

}  // namespace pl::wire
