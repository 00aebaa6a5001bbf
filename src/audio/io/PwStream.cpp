/*
 * Wraps one pw_stream and its callbacks. create() makes the stream and hooks the callbacks, and
 * connect() offers a format; from then on the callbacks store state and format in atomics, tell
 * the listener and signal the loop, so that waitFor() tests its condition again. Process calls go
 * straight to the listener without taking the loop lock. The methods nest their locks (connect()
 * calls disconnect() while holding one), so PwLoop::Lock has to be re-entrant.
 */
#include "PwStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "PwFormat.h"
#include "PwLoop.h"

namespace pl {

std::unique_ptr<PwStream> PwStream::create(PwLoop& pw, const Setup& setup, Listener& listener) {
    // The hook keeps a pointer to this table, so it must outlive the streams: one static table
    // serves them all.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &PwStream::onProcess;
        e.param_changed = &PwStream::onParamChanged;
        // The header only forward-declares the PipeWire types, so onStateChanged takes its states
        // as int; this lambda has the exact callback signature and converts.
        e.state_changed = [](void* d, pw_stream_state from, pw_stream_state to, const char* error) {
            onStateChanged(d, from, to, error);
        };
        return e;
    }();
    std::unique_ptr<PwStream> s(new PwStream(pw, listener));
    PwLoop::Lock lock(pw);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME,
                                             setup.name.c_str(), nullptr);
    if (!props) return nullptr;
    for (const auto& [key, value] : setup.props) pw_properties_set(props, key, value.c_str());
    // The stream takes the properties, also when it fails.
    s->stream_ = pw_stream_new(pw.core(), setup.name.c_str(), props);
    if (!s->stream_) return nullptr;
    pw_stream_add_listener(s->stream_, &s->hook_, &events, s.get());
    return s;
}

PwStream::~PwStream() {
    if (!stream_) return;  // create() failed: nothing was made
    PwLoop::Lock lock(pw_);
    closing_ = true;  // the owner may be half torn down: tell it nothing more
    // Disconnecting takes the node off the real-time thread, so no process
    // call can still be running when the hook goes.
    pw_stream_disconnect(stream_);
    spa_hook_remove(&hook_);
    pw_stream_destroy(stream_);
}

int PwStream::connect(Direction direction, uint32_t rate, bool autoconnect) {
    PwLoop::Lock lock(pw_);
    if (connected_) disconnect();
    // Cleared after the old connection has ended, so a waiter cannot take the previous format or
    // failure for the new one.
    rate_ = 0;
    channels_ = 0;
    failed_ = false;
    // The format pod is built inside this buffer and params points into it, so it has to live
    // until pw_stream_connect returns.
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {stereoF32Planar(&builder, rate)};
    int flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
    if (autoconnect) flags |= PW_STREAM_FLAG_AUTOCONNECT;
    const int rc = pw_stream_connect(
        stream_, direction == Direction::Capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
        PW_ID_ANY, static_cast<pw_stream_flags>(flags), params, 1);
    connected_ = rc >= 0;
    return rc;
}

void PwStream::disconnect() {
    PwLoop::Lock lock(pw_);
    pw_stream_disconnect(stream_);
    connected_ = false;
    streaming_ = false;
}

void PwStream::setTarget(const std::string& nodeName) {
    PwLoop::Lock lock(pw_);
    spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_TARGET_OBJECT, nodeName.c_str());
    spa_dict dict = SPA_DICT_INIT(&item, 1);
    pw_stream_update_properties(stream_, &dict);
}

bool PwStream::waitFor(const std::function<bool(const PwStream&)>& ready,
                       std::chrono::milliseconds timeout) {
    PwLoop::Lock lock(pw_);
    // A failure ends the wait early, but ready() is asked once more: a failed stream gives false
    // unless the condition holds anyway.
    return pw_.waitFor([&] { return failed_ || ready(*this); }, timeout) && ready(*this);
}

uint32_t PwStream::nodeId() const {
    PwLoop::Lock lock(pw_);
    return pw_stream_get_node_id(stream_);
}

void PwStream::onProcess(void* data) {
    auto* self = static_cast<PwStream*>(data);
    self->listener_.onProcess(self->stream_);
}

void PwStream::onStateChanged(void* data, int, int to, const char*) {
    auto* self = static_cast<PwStream*>(data);
    self->streaming_ = to == PW_STREAM_STATE_STREAMING;
    if (to == PW_STREAM_STATE_ERROR) self->failed_ = true;
    if (!self->closing_) self->listener_.onChanged(*self);
    // Signalled after the listener has run, so a waiter also sees what onChanged() set, such as
    // SystemTap's node id.
    self->pw_.signal();
}

void PwStream::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PwStream*>(data);
    // A null param means the format was cleared; the last agreed rate and channels then stay until
    // connect() resets them.
    if (!param || id != SPA_PARAM_Format) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    self->channels_ = info.channels;
    self->rate_ = info.rate;
    self->listener_.onChanged(*self);
    self->pw_.signal();
}

}  // namespace pl
