/*
 * Renders the mixer into the output stream's buffers, applies the volume and moves the stream
 * between devices. start() looks up the node behind the shown name, then creates the stream if
 * needed and connects it. stop() disconnects but keeps the stream object, which the next start()
 * reuses.
 */
#include "Playback.h"

#include <pipewire/pipewire.h>

#include <algorithm>

#include "AudioBus.h"
#include "Devices.h"
#include "PwLoop.h"

namespace pl {

Playback::~Playback() = default;

void Playback::onProcess(pw_stream* stream) {
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    if (buf->n_datas < 1 || !buf->datas[0].data) {
        pw_stream_queue_buffer(stream, b);
        return;
    }
    uint32_t frames = buf->datas[0].maxsize / sizeof(float);
    if (b->requested) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
    auto* left = static_cast<float*>(buf->datas[0].data);
    // With a single plane, both pointers name the same memory, and the checks below keep that
    // plane from being handled twice.
    float* right =
        buf->n_datas >= 2 && buf->datas[1].data ? static_cast<float*>(buf->datas[1].data) : left;
    if (right != left) frames = std::min<uint32_t>(frames, buf->datas[1].maxsize / sizeof(float));
    bus_.mixer().render(left, right, frames);
    // Read once per buffer, so both channels get the same gain even if the slider moves meanwhile.
    const float vol = volume.load(std::memory_order_relaxed);
    if (vol != 1.0f) {
        for (uint32_t i = 0; i < frames; ++i) left[i] *= vol;
        // A shared plane must be scaled once: at volume 0.5 a second pass would leave 0.25.
        if (right != left)
            for (uint32_t i = 0; i < frames; ++i) right[i] *= vol;
    }
    for (uint32_t d = 0; d < std::min<uint32_t>(buf->n_datas, 2); ++d) {
        buf->datas[d].chunk->offset = 0;
        // Stride and size are in bytes of one plane: 480 frames make a size of 1920.
        buf->datas[d].chunk->stride = sizeof(float);
        buf->datas[d].chunk->size = frames * sizeof(float);
    }
    pw_stream_queue_buffer(stream, b);
}

void Playback::start(const std::string& outputName,
                     const std::function<void(const std::string&)>& log) {
    PwLoop& pw = PwLoop::get();
    std::string target;
    if (outputName != "__default__") {
        // The first device with this name wins; without a match the target stays empty and no
        // target is set below.
        for (const AudioDevice& d : audioDevices(false))
            if (d.name == outputName) {
                target = d.nodeName;
                if (log) log("out device -> " + d.name + " (" + std::to_string(d.id) + ")");
                break;
            }
    }

    // Held from creation through connecting, so the loop thread cannot run callbacks on a
    // half-configured stream.
    PwLoop::Lock lock(pw);
    if (!stream_) {
        stream_ = PwStream::create(pw,
                                   {"parlune-playback",
                                    {{PW_KEY_MEDIA_CATEGORY, "Playback"},
                                     {PW_KEY_MEDIA_ROLE, "Communication"},
                                     {PW_KEY_NODE_DESCRIPTION, "ParluneVoice"}}},
                                   *this);
        if (!stream_) throw AudioError("播放启动失败");
    }
    if (!target.empty()) stream_->setTarget(target);
    // Connecting again moves a running stream to the new target.
    const int rc = stream_->connect(PwStream::Direction::Playback, AudioBus::kOutRate, true);
    // Stored before the throw, so a failed reconnect of a running stream also reads as not
    // running.
    running_ = rc >= 0;
    if (rc < 0) throw AudioError("播放启动失败（" + std::to_string(rc) + "）");
}

void Playback::stop() {
    if (!stream_) return;  // never started: no sound server to ask (it may not exist)
    stream_->disconnect();
    running_ = false;
}

}  // namespace pl
