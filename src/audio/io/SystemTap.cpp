/*
 * Records other processes' playback by linking their output ports to a capture stream of our own.
 * The registry callbacks collect clients, ports and playing nodes in Graph, and reconcile()
 * compares these tables and makes the links still lacking. Since nodes, ports, process ids and our
 * own node id arrive separately, reconcile() runs again after several of these events and skips
 * what it cannot decide yet. Audio then flows from the stream's process callback into feeder_,
 * whose thread passes it to the bus. start() returns only when our node exists, and stop() takes
 * the graph down before the feeder.
 */
#include "SystemTap.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "AudioBus.h"
#include "PwLoop.h"
#include "PwStream.h"

namespace pl {

namespace {

constexpr const char* kNodeName = "parlune-system-capture";
constexpr const char* kTitle = "Vantre调音师·电脑声音";

// Gives an empty string for a missing dictionary or key, so callers can compare or parse the
// result without a null check.
const char* prop(const spa_dict* d, const char* key) {
    const char* v = d ? spa_dict_lookup(d, key) : nullptr;
    return v ? v : "";
}

// Accepts a whole decimal string only: "1234" gives 1234, while "12a" and an empty string give -1.
// Callers read a negative result as "not there".
long number(const char* s) {
    if (!s || !*s) return -1;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    return end && *end == '\0' ? v : -1;
}

}  // namespace

// What the registry has shown us, the links we made and our stream. Touched
// only on the loop thread or with the loop locked; freed with it locked.
struct SystemTap::Graph : PwStream::Listener {
    struct Node {
        Graph* graph = nullptr;
        uint32_t id = SPA_ID_INVALID;
        PwProxy proxy;
        spa_hook hook{};
        bool known = false;  // its info (with the full properties) has arrived
        long appPid = -1;
        // From the global's properties at first, replaced by the node's own info when that names a
        // client.
        uint32_t client = SPA_ID_INVALID;
        ~Node() {
            if (proxy) spa_hook_remove(&hook);  // before the proxy it listens to
        }
    };
    struct Port {
        uint32_t node = SPA_ID_INVALID;
        bool in = false;
        std::string channel;
    };

    Graph(SystemTap& tap, PwLoop& pw) : tap(tap), pw(pw) {}
    ~Graph() {
        // The lock ends with this body, before the members are destroyed, so release() has to
        // empty them here.
        PwLoop::Lock lock(pw);
        release();
    }

    SystemTap& tap;
    PwLoop& pw;
    std::unique_ptr<PwStream> stream;
    PwProxy registry;
    spa_hook registryHook{};
    // Set by onChanged() when the server has made our node; reconcile() does nothing before that.
    uint32_t ourNode = SPA_ID_INVALID;
    std::map<uint32_t, std::unique_ptr<Node>> players;  // Stream/Output/Audio nodes
    std::map<uint32_t, long> clientPids;
    std::map<uint32_t, Port> ports;
    // Holds the proxies of the links we made, and its keys keep link() from making the same link
    // twice.
    std::map<std::pair<uint32_t, uint32_t>, PwProxy> links;  // (out port, in port)

    // Which process a playing node belongs to, or -1 while that is unknown.
    long owner(const Node& n) const {
        if (!n.known) return -1;
        // The program's own pid wins over its client's: with 4321 here and 900 for the client, the
        // owner is 4321.
        if (n.appPid > 0) return n.appPid;
        auto c = clientPids.find(n.client);
        return c == clientPids.end() ? -1 : c->second;
    }

    void link(uint32_t outNode, uint32_t outPort, uint32_t inPort) {
        if (links.count({outPort, inPort})) return;
        // The properties are text and the dictionary stores only pointers, so these strings must
        // live until the create call below has returned.
        const std::string on = std::to_string(outNode), op = std::to_string(outPort),
                          in = std::to_string(ourNode), ip = std::to_string(inPort);
        spa_dict_item items[] = {
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_NODE, on.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, op.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_NODE, in.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, ip.c_str()),
        };
        spa_dict dict = SPA_DICT_INIT(items, 4);
        PwProxy proxy(static_cast<pw_proxy*>(pw_core_create_object(
            pw.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0)));
        // A failed attempt leaves no entry, so the next reconcile() tries this pair again.
        if (proxy) links[{outPort, inPort}] = std::move(proxy);
    }

    // Links every output port of other processes' playing streams to our
    // input ports of the same channel; a mono or unnamed channel feeds both.
    void reconcile() {
        // Nothing is lost by returning early: ports and players stay in their tables, and
        // onChanged() calls this again once the id is known.
        if (ourNode == SPA_ID_INVALID) return;
        std::vector<std::pair<uint32_t, const std::string*>> ours;
        for (const auto& [id, p] : ports)
            if (p.node == ourNode && p.in) ours.emplace_back(id, &p.channel);
        if (ours.empty()) return;
        const long self = static_cast<long>(::getpid());
        for (const auto& [portId, p] : ports) {
            if (p.in) continue;
            auto n = players.find(p.node);
            if (n == players.end() || p.node == ourNode) continue;
            const long pid = owner(*n->second);
            // Unknown owners are skipped, not linked on a guess, since the stream might be our own
            // playback. onNodeInfo() comes back here when the node's properties arrive.
            if (pid < 0 || pid == self) continue;
            bool matched = false;
            for (const auto& [inId, ch] : ours)
                if (*ch == p.channel) {
                    link(p.node, portId, inId);
                    matched = true;
                }
            // With our ports FL and FR present, an FL output is linked to FL alone, while a MONO
            // output matches neither and is linked to both.
            if (!matched)
                for (const auto& [inId, ch] : ours) link(p.node, portId, inId);
        }
    }

    void dropPort(uint32_t id) {
        ports.erase(id);
        // A port can be at either end of a link. Without this, a later port given the same id
        // would find the old key in link() and stay unlinked.
        std::erase_if(links,
                      [id](const auto& l) { return l.first.first == id || l.first.second == id; });
    }

    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto* n = static_cast<Node*>(data);
        // An info event may report other changes only; the pid and client read earlier then stay
        // as they are.
        if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
        // Streams made through the pulse server carry the real program's pid
        // here; their client's pid would be the pulse server's.
        n->appPid = number(prop(info->props, PW_KEY_APP_PROCESS_ID));
        const long client = number(prop(info->props, PW_KEY_CLIENT_ID));
        if (client >= 0) n->client = static_cast<uint32_t>(client);
        // Set before reconcile(), because owner() answers -1 for a node that is not yet known.
        n->known = true;
        n->graph->reconcile();
    }

    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                         const spa_dict* props) {
        auto* g = static_cast<Graph*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
            const long pid = number(prop(props, PW_KEY_SEC_PID));
            if (pid > 0) g->clientPids[id] = pid;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            const long node = number(prop(props, PW_KEY_NODE_ID));
            // A port that names no node cannot be matched to a player or to us, so it is not
            // stored.
            if (node < 0) return;
            g->ports[id] = {static_cast<uint32_t>(node),
                            std::strcmp(prop(props, PW_KEY_PORT_DIRECTION), "in") == 0,
                            prop(props, PW_KEY_AUDIO_CHANNEL)};
            g->reconcile();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 &&
                   std::strcmp(prop(props, PW_KEY_MEDIA_CLASS), "Stream/Output/Audio") == 0) {
            // The global's properties may lack the program's pid: read the
            // node's own before deciding whose it is.
            PwProxy proxy(static_cast<pw_proxy*>(pw_registry_bind(
                reinterpret_cast<pw_registry*>(g->registry.get()), id, PW_TYPE_INTERFACE_Node,
                PW_VERSION_NODE, 0)));
            if (!proxy) return;
            // On the heap because the listener keeps both the hook's address and this pointer;
            // moving the unique_ptr into the map leaves them valid.
            auto n = std::make_unique<Node>();
            n->graph = g;
            n->id = id;
            // A missing client id gives -1, which as uint32_t is 0xffffffff, the value of
            // SPA_ID_INVALID.
            n->client = static_cast<uint32_t>(number(prop(props, PW_KEY_CLIENT_ID)));
            static const pw_node_events events = [] {
                pw_node_events e{};
                e.version = PW_VERSION_NODE_EVENTS;
                e.info = &Graph::onNodeInfo;
                return e;
            }();
            pw_node_add_listener(reinterpret_cast<pw_node*>(proxy.get()), &n->hook, &events,
                                 n.get());
            n->proxy = std::move(proxy);
            g->players[id] = std::move(n);
        }
    }

    // The event carries only an id, not its type, so the id is looked for in each table; at most
    // one kind of object holds it at a time.
    static void onGlobalRemove(void* data, uint32_t id) {
        auto* g = static_cast<Graph*>(data);
        g->clientPids.erase(id);
        if (g->ports.count(id)) g->dropPort(id);
        g->players.erase(id);
    }

    // Our node appears once the server has made it: link what plays.
    void onChanged(const PwStream& s) override {
        const uint32_t id = pw_stream_get_node_id(s.get());
        // Runs on every state or format change, so the id is compared first and the links are
        // worked out only when it is new.
        if (id != SPA_ID_INVALID && id != ourNode) {
            ourNode = id;
            reconcile();
        }
    }

    void onProcess(pw_stream* s) override {
        tap.feeder_.takeBuffer(s);
    }

    // Everything made on the loop, in reverse (loop locked).
    void release() {
        // Links go first, while the ports they join still exist; the stream goes last, after the
        // registry hook that could ask for new links.
        links.clear();
        players.clear();
        if (registry) {
            spa_hook_remove(&registryHook);
            registry.reset();
        }
        ports.clear();
        clientPids.clear();
        stream.reset();
        ourNode = SPA_ID_INVALID;
    }
};

SystemTap::SystemTap() = default;

SystemTap::~SystemTap() {
    // Needed although the members clean up after themselves: feeder_ is declared after graph_ and
    // would be destroyed first, while the process callback could still push into it.
    stop();
}

void SystemTap::start(AudioBus& bus, const Log& log) {
    stop();
    PwLoop& pw = PwLoop::get();
    // Freed (loop locked) by its destructor on every failure below.
    auto graph = std::make_unique<Graph>(*this, pw);
    {
        // This scope ends before waitFor() below, which must not be called with the lock held; the
        // loop thread needs the lock free to deliver the events.
        PwLoop::Lock lock(pw);
        graph->stream = PwStream::create(pw,
                                         {kNodeName,
                                          {{PW_KEY_MEDIA_CATEGORY, "Capture"},
                                           {PW_KEY_NODE_DESCRIPTION, kTitle},
                                           {PW_KEY_MEDIA_NAME, kTitle},
                                           {PW_KEY_NODE_AUTOCONNECT, "false"}}},
                                         *graph);
        if (!graph->stream) {
            // Falls back to EIO when errno is 0, so the code in the exception is always negative.
            const int rc = -(errno ? errno : EIO);
            throw AudioError("系统声音直采不可用（" + std::to_string(rc) + "）", "tap", rc);
        }
        // No autoconnect: only the links made below may feed this stream.
        int rc = graph->stream->connect(PwStream::Direction::Capture, AudioBus::kOutRate, false);
        if (rc < 0) throw AudioError("系统声音直采不可用（" + std::to_string(rc) + "）", "tap", rc);
        graph->registry.reset(
            reinterpret_cast<pw_proxy*>(pw_core_get_registry(pw.core(), PW_VERSION_REGISTRY, 0)));
        if (!graph->registry) {
            rc = -(errno ? errno : EIO);
            throw AudioError("系统声音读取失败（" + std::to_string(rc) + "）", "tap", rc);
        }
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Graph::onGlobal;
            e.global_remove = &Graph::onGlobalRemove;
            return e;
        }();
        // Objects that already exist are announced through this listener as well, so programs
        // playing before start() are found too. The callbacks wait until the lock is released.
        rc = pw_registry_add_listener(reinterpret_cast<pw_registry*>(graph->registry.get()),
                                      &graph->registryHook, &registryEvents, graph.get());
        if (rc < 0) throw AudioError("系统声音读取失败（" + std::to_string(rc) + "）", "tap", rc);
    }
    // Wait until the server has made our node, so a failure shows here.
    Graph& g = *graph;
    // The condition is ourNode, which onChanged() sets on the loop thread just before PwStream
    // signals. A stream error or the timeout gives false, and the throw then frees the graph.
    if (!g.stream->waitFor([&g](const PwStream&) { return g.ourNode != SPA_ID_INVALID; },
                           kNodeWait))
        throw AudioError("系统声音直采不可用（" + std::to_string(-EIO) + "）", "tap", -EIO);

    bus_ = &bus;
    graph_ = std::move(graph);
    // The sender is set up while no send thread is running, so ingest() cannot be called from
    // there halfway through.
    bus.sender().setCaptureRate(AudioBus::kOutRate);
    bus.sender().resetCapture();
    // Starts by emptying the ring, so audio pushed while we waited for the node is discarded and
    // not sent late.
    feeder_.start(bus);
    running_ = true;
    if (log) log("输入采集: 电脑声音直采（PipeWire）48kHz 发送率=" + std::to_string(bus.sender().sendRate()) + "Hz");
}

void SystemTap::stop() {
    // The graph goes first: once its stream is gone no callback can push, so the ring stays empty
    // after feeder_.stop() has drained it.
    graph_.reset();
    feeder_.stop();
    running_ = false;
}

}  // namespace pl
