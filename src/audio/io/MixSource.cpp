/*
 * Publishes the room's sound as a graph node and fills its buffers from the room tap. start()
 * marks the tap live around making the connection, the process callback then pulls frames per
 * buffer, and stop() undoes both. The stream pointer doubles as the "already started" flag.
 */
#include "MixSource.h"

#include <pipewire/pipewire.h>

#include <algorithm>

#include "AudioBus.h"
#include "Devices.h"
#include "PwLoop.h"
#include "RoomTap.h"

namespace pl {

MixSource::~MixSource() { stop(); }

void MixSource::onProcess(pw_stream* stream) {
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    // A buffer without both channels is still queued back; keeping it would drain the stream's
    // pool.
    if (buf->n_datas < 2 || !buf->datas[0].data || !buf->datas[1].data) {
        pw_stream_queue_buffer(stream, b);
        return;
    }
    // Planar data holds one float per frame in each plane, and the smaller plane sets the limit:
    // 8192 and 4096 bytes give 1024 frames. A request for 480 lowers that to 480; a request of 0
    // means no preference.
    uint32_t frames = std::min(buf->datas[0].maxsize, buf->datas[1].maxsize) / sizeof(float);
    if (b->requested) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
    tap_.pullNode(static_cast<float*>(buf->datas[0].data), static_cast<float*>(buf->datas[1].data),
                  frames);
    for (uint32_t d = 0; d < 2; ++d) {
        buf->datas[d].chunk->offset = 0;
        buf->datas[d].chunk->stride = sizeof(float);
        buf->datas[d].chunk->size = frames * sizeof(float);
    }
    pw_stream_queue_buffer(stream, b);
}

void MixSource::start(const std::function<void(const std::string&)>& log) {
    if (stream_) return;
    PwLoop& pw = PwLoop::get();
    // A stream of class "Audio/Source" shows up as a source with output
    // ports that capture streams link to. Nobody links it on its own:
    // it waits to be captured.
    stream_ = PwStream::create(pw,
                               {kNodeName,
                                {{PW_KEY_MEDIA_CLASS, "Audio/Source"},
                                 {PW_KEY_NODE_DESCRIPTION, kDescription},
                                 {PW_KEY_MEDIA_ROLE, "Communication"}}},
                               *this);
    if (!stream_) throw AudioError("直播混音启动失败");
    // Set before connecting, because the callback may pull from the tap as soon as the stream is
    // connected. A failed connect takes it back and drops the stream, so a later start() can try
    // again.
    tap_.setNodeLive(true);
    const int rc = stream_->connect(PwStream::Direction::Playback, AudioBus::kOutRate, false);
    if (rc < 0) {
        tap_.setNodeLive(false);
        stream_.reset();
        throw AudioError("直播混音启动失败（" + std::to_string(rc) + "）");
    }
    running_ = true;
    if (log) log(std::string("直播混音已启动 node=") + kNodeName);
}

void MixSource::stop() {
    if (!stream_) return;
    tap_.setNodeLive(false);
    stream_.reset();  // the node leaves the graph with its stream
    running_ = false;
}

}  // namespace pl
