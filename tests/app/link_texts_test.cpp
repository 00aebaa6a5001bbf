// What the application shows for each state of the room connection, and
// which states take the member out of the room.
#include <gtest/gtest.h>

#include "LinkTexts.h"

namespace pl {
namespace {

TEST(LinkTexts, EveryStateHasItsStatusTextAndRoomDecision) {
    struct Case {
        LinkStatus status;
        const char* text;
        bool leaves;
    };
    const Case cases[] = {
        {{LinkState::Connecting}, "连接中…", false},
        {{LinkState::Connected}, "已连接", false},
        // A drop reads the same whether an attempt follows or not.
        {{LinkState::Dropped, 3, 2.8}, "已断开", true},
        {{LinkState::Dropped}, "已断开", true},
        {{LinkState::Closed}, "已断开", true},
        {{LinkState::Reconnecting, 1, 1.1}, "重连中…", true},
        {{LinkState::Reconnecting, 10, 5.0}, "重连中…", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(linkText(c.status), QString::fromUtf8(c.text));
        EXPECT_EQ(leavesRoom(c.status.state), c.leaves);
    }
}

}  // namespace
}  // namespace pl
