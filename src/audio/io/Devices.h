#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pl {

struct AudioDevice {
    uint32_t id = 0;
    std::string name;      // what the user sees (the node's description)
    std::string nodeName;  // what streams target
};

// Input devices (Audio/Source…) or output devices (Audio/Sink) with at least
// one channel, in the order the server made them. Throws AudioError when no
// sound server answers.
std::vector<AudioDevice> audioDevices(bool input);

// node.name of every node in the graph (streams included), for diagnostics.
std::vector<std::string> nodeNames();

}  // namespace pl
