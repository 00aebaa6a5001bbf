#include "Playback.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>

#include "AudioBus.h"
#include "Devices.h"
#include "PwFormat.h"
#include "PwLoop.h"

namespace pl {

namespace {
const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    return e;
}();
}  // namespace

Playback::~Playback() {
    if (!stream_) return;
    PwLoop::Lock lock(PwLoop::get());
    pw_stream_destroy(stream_);
    delete static_cast<spa_hook*>(hook_);
}

void Playback::onProcess(void* data) {
    auto* self = static_cast<Playback*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    if (buf->n_datas < 1 || !buf->datas[0].data) {
        pw_stream_queue_buffer(self->stream_, b);
        return;
    }
    uint32_t frames = buf->datas[0].maxsize / sizeof(float);
    if (b->requested) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
    auto* left = static_cast<float*>(buf->datas[0].data);
    float* right =
        buf->n_datas >= 2 && buf->datas[1].data ? static_cast<float*>(buf->datas[1].data) : left;
    if (right != left) frames = std::min<uint32_t>(frames, buf->datas[1].maxsize / sizeof(float));
    self->bus_.mixer().render(left, right, frames);
    const float vol = self->volume.load(std::memory_order_relaxed);
    if (vol != 1.0f) {
        for (uint32_t i = 0; i < frames; ++i) left[i] *= vol;
        if (right != left)
            for (uint32_t i = 0; i < frames; ++i) right[i] *= vol;
    }
    for (uint32_t d = 0; d < std::min<uint32_t>(buf->n_datas, 2); ++d) {
        buf->datas[d].chunk->offset = 0;
        buf->datas[d].chunk->stride = sizeof(float);
        buf->datas[d].chunk->size = frames * sizeof(float);
    }
    pw_stream_queue_buffer(self->stream_, b);
}

void Playback::start(const std::string& outputName,
                     const std::function<void(const std::string&)>& log) {
    PwLoop& pw = PwLoop::get();
    std::string target;
    if (outputName != "__default__") {
        for (const AudioDevice& d : audioDevices(false))
            if (d.name == outputName) {
                target = d.nodeName;
                if (log) log("out device -> " + d.name + " (" + std::to_string(d.id) + ")");
                break;
            }
    }

    PwLoop::Lock lock(pw);
    if (stream_ && running_) {
        // Moving to another device: reconnect with the new target.
        pw_stream_disconnect(stream_);
        running_ = false;
    }
    if (!stream_) {
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                              PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_NAME,
                              "parlune-playback", PW_KEY_NODE_DESCRIPTION, "ParluneVoice", nullptr);
        static pw_stream_events events = [] {
            pw_stream_events e = kEvents;
            e.process = &Playback::onProcess;
            return e;
        }();
        stream_ = pw_stream_new(pw.core(), "parlune-playback", props);
        if (!stream_) throw AudioError("播放启动失败");
        auto* hook = new spa_hook{};
        hook_ = hook;
        pw_stream_add_listener(stream_, hook, &events, this);
    }
    if (!target.empty()) {
        spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_TARGET_OBJECT, target.c_str());
        spa_dict dict = SPA_DICT_INIT(&item, 1);
        pw_stream_update_properties(stream_, &dict);
    }

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {stereoF32Planar(&builder, AudioBus::kOutRate)};
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    if (rc < 0) throw AudioError("播放启动失败（" + std::to_string(rc) + "）");
    running_ = true;
}

void Playback::stop() {
    if (!stream_) return;  // never started: no sound server to ask (it may not exist)
    PwLoop& pw = PwLoop::get();
    PwLoop::Lock lock(pw);
    if (stream_ && running_) pw_stream_disconnect(stream_);
    running_ = false;
}

}  // namespace pl
