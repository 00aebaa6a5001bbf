#pragma once

#include <QString>

#include "LinkState.h"

namespace pl {

// The status text for a state of the room connection.
QString linkText(const LinkStatus& status);

// Whether this state takes the member out of the room: only a welcome on a
// new connection brings them back. Connecting decides nothing: it may be
// reported after the welcome it preceded has already been handled.
bool leavesRoom(LinkState state);

}  // namespace pl
