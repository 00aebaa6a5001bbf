// What tests of the room transport need to read its reported states.
#pragma once

#include <algorithm>
#include <ostream>
#include <vector>

#include "LinkState.h"

namespace pl {

// Names in failure messages instead of numbers.
inline void PrintTo(LinkState s, std::ostream* os) {
    switch (s) {
        case LinkState::Connecting: *os << "Connecting"; return;
        case LinkState::Connected: *os << "Connected"; return;
        case LinkState::Dropped: *os << "Dropped"; return;
        case LinkState::Closed: *os << "Closed"; return;
        case LinkState::Reconnecting: *os << "Reconnecting"; return;
    }
    *os << "LinkState(" << static_cast<int>(s) << ")";
}

inline void PrintTo(const LinkStatus& s, std::ostream* os) {
    PrintTo(s.state, os);
    if (s.attempt != 0) *os << "(attempt " << s.attempt << ", " << s.delaySeconds << " s)";
}

}  // namespace pl

namespace pltest {

inline std::vector<pl::LinkState> statesOf(const std::vector<pl::LinkStatus>& all) {
    std::vector<pl::LinkState> out;
    for (const pl::LinkStatus& s : all) out.push_back(s.state);
    return out;
}

inline int countOf(const std::vector<pl::LinkStatus>& all, pl::LinkState state) {
    return static_cast<int>(std::count_if(all.begin(), all.end(),
                                          [&](const pl::LinkStatus& s) { return s.state == state; }));
}

// The drops among the states, in order.
inline std::vector<pl::LinkStatus> dropsOf(const std::vector<pl::LinkStatus>& all) {
    std::vector<pl::LinkStatus> out;
    for (const pl::LinkStatus& s : all)
        if (s.state == pl::LinkState::Dropped) out.push_back(s);
    return out;
}

}  // namespace pltest
