/*
 * Takes a snapshot of the sound server's graph and filters it into device lists. A scan registers
 * a temporary registry listener, whose callback sorts nodes and ports into a Listing, and waits
 * for a server round trip before reading it. Nothing is cached, so each query scans again.
 */
#include "Devices.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "PwLoop.h"

namespace pl {

namespace {

struct NodeSeen {
    std::string mediaClass, description, name;
};

struct Listing {
    std::map<uint32_t, NodeSeen> nodes;
    std::map<uint32_t, int> inPorts, outPorts;  // by node id
};

// Turns a missing dictionary or key into "", so callers can build strings and compare without null
// checks.
const char* prop(const spa_dict* d, const char* key) {
    const char* v = d ? spa_dict_lookup(d, key) : nullptr;
    return v ? v : "";
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
    auto* l = static_cast<Listing*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        NodeSeen n{prop(props, PW_KEY_MEDIA_CLASS), prop(props, PW_KEY_NODE_DESCRIPTION),
                   prop(props, PW_KEY_NODE_NAME)};
        if (n.description.empty()) n.description = n.name;
        l->nodes[id] = n;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        // Ports are counted under their node's id, in a map apart from the nodes, so a port may be
        // announced before its node.
        const uint32_t node =
            static_cast<uint32_t>(std::strtoul(prop(props, PW_KEY_NODE_ID), nullptr, 10));
        const bool in = std::strcmp(prop(props, PW_KEY_PORT_DIRECTION), "in") == 0;
        (in ? l->inPorts : l->outPorts)[node]++;
    }
}

}  // namespace

namespace {
Listing scan() {
    PwLoop& pw = PwLoop::get();
    Listing listing;
    {
        PwLoop::Lock lock(pw);
        // Declared after the lock, so the proxy is destroyed first, while the loop is still
        // locked.
        PwProxy registry(
            reinterpret_cast<pw_proxy*>(pw_core_get_registry(pw.core(), PW_VERSION_REGISTRY, 0)));
        if (!registry) throw AudioError("声音设备读取失败");
        spa_hook hook{};
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = onGlobal;
        pw_registry_add_listener(reinterpret_cast<pw_registry*>(registry.get()), &hook, &events,
                                 &listing);
        // The server announces existing objects before it answers the sync, so the listing is
        // filled when this returns. If the sync times out, the listing holds just what had
        // arrived.
        pw.sync();
        spa_hook_remove(&hook);
    }
    return listing;
}
}  // namespace

std::vector<std::string> nodeNames() {
    std::vector<std::string> out;
    for (const auto& [id, n] : scan().nodes) out.push_back(n.name);
    return out;
}

std::vector<AudioDevice> audioDevices(bool input) {
    Listing listing = scan();
    std::vector<AudioDevice> out;
    for (const auto& [id, n] : listing.nodes) {
        // Input matches by prefix, so "Audio/Source/Virtual" counts too; output needs exactly
        // "Audio/Sink".
        const bool match =
            input ? n.mediaClass.rfind("Audio/Source", 0) == 0 : n.mediaClass == "Audio/Sink";
        // A sink plays through its input ports, a source offers output ports.
        const int channels = input ? listing.outPorts[id] : listing.inPorts[id];
        if (match && channels > 0) out.push_back({id, n.description, n.name});
    }
    return out;  // std::map: ascending ids, the order the server made them
}

}  // namespace pl
