#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "RoomLimits.h"

namespace pls {

// What users choose for their account: passwords, nicknames and avatars.

inline constexpr int kPasswordMinChars = 6;    // user-perceived characters
inline constexpr int kPasswordMaxChars = 128;  // bounds the hashing work

inline constexpr int kNickMaxChars = 12;  // user-perceived characters
// Decoded PNG. Room messages carry members' pictures, so the rooms' limit.
inline constexpr qsizetype kAvatarMaxBytes = qsizetype(pl::wire::kMaxAvatarBytes);
inline constexpr int kAvatarMaxSide = 1024;  // pixels, checked before decoding

// The preset avatars the service ships: 128 x 128 PNGs as standard base64,
// drawn once on first use. The order is fixed; "p<i>" picks entry i.
const QStringList& presetAvatars();

// A user text saying what is wrong with a password being set, or empty if
// nothing; `changing` words it for a password change ("新密码…").
QString passwordProblem(const QString& password, bool changing);

// A display name may spend at most this many UTF-16 code units per character
// it is allowed. The longest emoji sequences in use (a couple with skin tones,
// a subdivision flag) take about 15 units, so any name within its character
// limit fits; what it refuses is stacks of combining marks, which cost every
// client's text layout dearly (one "character" can carry thousands of units).
inline constexpr int kNameUnitsPerChar = 16;

// What is wrong with a display name (nickname, room name, guest name).
enum class NameFault {
    None,
    Empty,
    Invalid,  // broken UTF-16 (a lone surrogate)
    Control,  // control, format (other than emoji joiners) or line-break characters
    TooLong,  // over maxChars characters or maxChars * kNameUnitsPerChar code units
};
NameFault nameFault(const QString& name, int maxChars);

// For names that are shortened rather than refused: trimmed, control and
// format characters (other than emoji joiners) and lone surrogates dropped,
// then cut at a character boundary to fit both limits of nameFault.
QString tidyName(const QString& name, int maxChars);

// Trims the nickname and checks it: 1..12 user-perceived characters within
// the code-unit bound, no control or format characters. nullopt with *why (a
// user text) otherwise.
std::optional<QString> checkNick(const QString& nick, QString* why);

// Checks an uploaded avatar: standard base64 of a PNG of at most 256 KB that
// decodes. Returns the base64 re-encoded canonically (padding, no white
// space), or nullopt with *why (a user text).
std::optional<QString> checkAvatar(const QString& b64, QString* why);

// "p<digits>" to a preset index; nullopt when malformed or out of range.
std::optional<int> presetIndex(const QString& p);

}  // namespace pls
