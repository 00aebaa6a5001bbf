#include "Capture.h"

#include <pipewire/keys.h>

#include <cstdio>
#include <optional>

#include "AudioBus.h"
#include "Devices.h"
#include "PwLoop.h"

namespace pl {

Capture::~Capture() {
    stop();
}

void Capture::onProcess(pw_stream* stream) {
    feeder_.takeBuffer(stream);
}

void Capture::onChanged(const PwStream& s) {
    streaming_ = s.streaming();
    rate_ = s.rate();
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

    PwLoop& pw = PwLoop::get();
    rate_ = 0;
    PwStream::Setup setup{"parlune-capture",
                          {{PW_KEY_MEDIA_CATEGORY, "Capture"},
                           {PW_KEY_MEDIA_ROLE, "Communication"}}};
    if (match) setup.props.emplace_back(PW_KEY_TARGET_OBJECT, match->nodeName);
    int rc;
    {
        // Locked across create and connect so no event is missed in between.
        PwLoop::Lock lock(pw);
        stream_ = PwStream::create(pw, setup, *this);
        if (!stream_) throw AudioError("输入采集启动失败");
        rc = stream_->connect(PwStream::Direction::Capture, 0, true);
    }
    // The device is chosen by asking the stream for it: that request's
    // status is what the match line reports.
    if (match && log)
        log("设备匹配 \"" + match->name + "\" id=" + std::to_string(match->id) +
            " setCurrent=" + std::to_string(rc));
    if (rc < 0) {
        stream_.reset();
        throw AudioError("输入采集启动失败（" + std::to_string(rc) + "）");
    }
    // The rate is the negotiated one: wait for the format and the first
    // audio (a few quanta once linked).
    stream_->waitFor([](const PwStream& s) { return s.rate() != 0 && s.streaming(); }, kLinkWait);
    const uint32_t agreed = stream_->rate();
    const int64_t rate = agreed ? agreed : AudioBus::kOutRate;
    bus_.sender().setCaptureRate(rate);
    bus_.sender().resetCapture();
    if (log) {
        const int64_t sendRate = bus_.sender().sendRate();
        char line[200];
        if (agreed)
            std::snprintf(line, sizeof line, " fmt=%.1fHz ch=%u 发送率=%lldHz", double(rate),
                          stream_->channels(), static_cast<long long>(sendRate));
        else  // not linked (yet): say so rather than print a format nobody agreed
            std::snprintf(line, sizeof line, " fmt=未协商（暂按 %lldHz） 发送率=%lldHz",
                          static_cast<long long>(rate), static_cast<long long>(sendRate));
        log("输入采集: " + inputName + line);
    }
    feeder_.start(bus_);
    if (log) log(std::string("输入采集已启动 running=") + (running() ? "true" : "false"));
}

void Capture::stop() {
    stream_.reset();
    feeder_.stop();
    streaming_ = false;
}

}  // namespace pl
