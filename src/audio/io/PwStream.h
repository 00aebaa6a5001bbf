#pragma once

#include <spa/utils/hook.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct pw_stream;
struct spa_pod;

namespace pl {

class PwLoop;

// One planar float stereo stream on the sound server, owned with its
// listener hook: made, connected and destroyed with the loop locked. It keeps
// what the server tells it (state, agreed format, node id) and wakes waiters
// on the loop's signal.
class PwStream {
public:
    // Hears the stream. onProcess runs on the real-time thread: no
    // allocation, logging or waiting there. onChanged runs on the loop thread
    // (loop locked) after every state or format change, with the stream.
    class Listener {
    public:
        virtual void onProcess(pw_stream* stream) = 0;
        virtual void onChanged(const PwStream&) {}

    protected:
        ~Listener() = default;
    };

    struct Setup {
        std::string name;  // the stream's and its node's name
        // Besides media type "Audio" and the node name, e.g.
        // {PW_KEY_MEDIA_CATEGORY, "Capture"}.
        std::vector<std::pair<const char*, std::string>> props;
    };

    enum class Direction { Capture, Playback };

    // nullptr when the stream cannot be made (errno says why).
    static std::unique_ptr<PwStream> create(PwLoop& pw, const Setup& setup, Listener& listener);
    // Disconnects (no process call after that), removes the hook, destroys.
    ~PwStream();
    PwStream(const PwStream&) = delete;
    PwStream& operator=(const PwStream&) = delete;

    // Offers planar float stereo at `rate` (0: the graph's own). Without
    // autoconnect only links made by hand reach the stream. Returns the
    // server's status (negative errno on failure).
    int connect(Direction direction, uint32_t rate, bool autoconnect);
    void disconnect();
    // The node to link to on the next connect.
    void setTarget(const std::string& nodeName);

    // Waits on the loop's signal, up to `timeout`, until `ready(*this)`
    // holds or the stream has failed; returns ready(*this). Takes the loop
    // lock itself: never call it with the lock held.
    bool waitFor(const std::function<bool(const PwStream&)>& ready,
                 std::chrono::milliseconds timeout);

    pw_stream* get() const { return stream_; }
    bool streaming() const { return streaming_.load(); }
    bool failed() const { return failed_.load(); }
    // The agreed format: 0 until the server has chosen one.
    uint32_t rate() const { return rate_.load(); }
    uint32_t channels() const { return channels_.load(); }
    // SPA_ID_INVALID until the server has made the node.
    uint32_t nodeId() const;

private:
    PwStream(PwLoop& pw, Listener& listener) : pw_(pw), listener_(listener) {}

    static void onProcess(void* data);
    static void onStateChanged(void* data, int from, int to, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);

    PwLoop& pw_;
    Listener& listener_;
    pw_stream* stream_ = nullptr;
    spa_hook hook_{};
    bool connected_ = false;
    bool closing_ = false;
    std::atomic<bool> streaming_{false};
    std::atomic<bool> failed_{false};
    std::atomic<uint32_t> rate_{0};
    std::atomic<uint32_t> channels_{0};
};

}  // namespace pl
