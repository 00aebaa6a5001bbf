#include "Capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "AudioBus.h"
#include "Devices.h"
#include "PwFormat.h"
#include "PwLoop.h"

namespace pl {

Capture::~Capture() {
    stop();
}

void Capture::onProcess(void* data) {
    auto* self = static_cast<Capture*>(data);
    self->feeder_.takeBuffer(self->stream_);
}

void Capture::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Capture*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    self->channels_ = info.channels;
    self->rate_ = info.rate;
}

void Capture::onStateChanged(void* data, int, int state, const char*) {
    static_cast<Capture*>(data)->streaming_ = state == PW_STREAM_STATE_STREAMING;
}

void Capture::start(const std::string& inputName, const Log& log) {
    stop();
    std::optional<AudioDevice> match;
    if (inputName != "__default__") {
        for (const AudioDevice& d : audioDevices(true))
            if (d.name == inputName) {
                match = d;
                break;
            }
    }
    // The default input is a choice, not a failed lookup: say so plainly.
    if (log) {
        if (inputName == "__default__")
            log("使用系统默认输入");
        else if (!match)
            log("设备未找到：\"" + inputName + "\"，改用系统默认输入");
    }
    const std::string target = match ? match->nodeName : std::string();

    PwLoop& pw = PwLoop::get();
    rate_ = 0;
    {
        PwLoop::Lock lock(pw);
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                 "Capture", PW_KEY_MEDIA_ROLE, "Communication",
                                                 PW_KEY_NODE_NAME, "parlune-capture", nullptr);
        if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = &Capture::onProcess;
            e.param_changed = &Capture::onParamChanged;
            e.state_changed = [](void* d, pw_stream_state from, pw_stream_state to,
                                 const char* error) { onStateChanged(d, from, to, error); };
            return e;
        }();
        stream_ = pw_stream_new(pw.core(), "parlune-capture", props);
        if (!stream_) throw AudioError("输入采集启动失败");
        auto* hook = new spa_hook{};
        hook_ = hook;
        pw_stream_add_listener(stream_, hook, &events, this);

        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1] = {stereoF32Planar(&builder, 0)};
        const int rc = pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        // The device is chosen by asking the stream for it: that request's
        // status is what the match line reports.
        if (match && log)
            log("设备匹配 \"" + match->name + "\" id=" + std::to_string(match->id) +
                " setCurrent=" + std::to_string(rc));
        if (rc < 0) {
            pw_stream_destroy(stream_);
            stream_ = nullptr;
            delete hook;
            hook_ = nullptr;
            throw AudioError("输入采集启动失败（" + std::to_string(rc) + "）");
        }
    }
    // The rate is the negotiated one: wait for the format and the first
    // audio (a few quanta once linked).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((rate_ == 0 || !streaming_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t rate = rate_ ? rate_.load() : AudioBus::kOutRate;
    bus_.sender().setCaptureRate(rate);
    bus_.sender().resetCapture();
    if (log) {
        const int64_t sendRate = bus_.sender().sendRate();
        char line[200];
        if (rate_)
            std::snprintf(line, sizeof line, " fmt=%.1fHz ch=%u 发送率=%lldHz", double(rate),
                          channels_.load(), static_cast<long long>(sendRate));
        else  // not linked (yet): say so rather than print a format nobody agreed
            std::snprintf(line, sizeof line, " fmt=未协商（暂按 %lldHz） 发送率=%lldHz",
                          static_cast<long long>(rate), static_cast<long long>(sendRate));
        log("输入采集: " + inputName + line);
    }
    feeder_.start(bus_);
    if (log) log(std::string("输入采集已启动 running=") + (running() ? "true" : "false"));
}

void Capture::stop() {
    if (stream_) {
        PwLoop::Lock lock(PwLoop::get());
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        delete static_cast<spa_hook*>(hook_);
        hook_ = nullptr;
    }
    feeder_.stop();
    streaming_ = false;
}

}  // namespace pl
