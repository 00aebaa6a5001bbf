/*
 * Maps each link state to its status text and to whether it ends membership of the room. The
 * switches have no default, so a compiler that warns about unhandled enum values can point out a
 * newly added state.
 */
#include "LinkTexts.h"

namespace pl {

QString linkText(const LinkStatus& status) {
    switch (status.state) {
        case LinkState::Connecting:
            return QStringLiteral("连接中…");
        case LinkState::Connected:
            return QStringLiteral("已连接");
        case LinkState::Dropped:
        case LinkState::Closed:
            return QStringLiteral("已断开");
        case LinkState::Reconnecting:
            return QStringLiteral("重连中…");
    }
    return QStringLiteral("已断开");  // not reached: every state is named above
}

bool leavesRoom(LinkState state) {
    switch (state) {
        case LinkState::Dropped:
        case LinkState::Closed:
        case LinkState::Reconnecting:
            return true;
        case LinkState::Connecting:
        case LinkState::Connected:
            return false;
    }
    return true;
}

}  // namespace pl
