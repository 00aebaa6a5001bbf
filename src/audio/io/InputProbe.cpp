#include "InputProbe.h"

#include "PwLoop.h"

namespace pl {

InputProbe::InputProbe() {
    bus_.canSend = false;  // metered only
    bus_.onLevel = [this](float peak) { level_.store(peak, std::memory_order_relaxed); };
}

void InputProbe::start(const std::string& inputName) {
    stop();
    level_ = 0.0f;
    bus_.resetCapture();
    capture_.start(inputName, bus_.log);
    // No format came: nothing was there to capture from.
    if (capture_.rate() <= 0) {
        capture_.stop();
        throw AudioError("没有可用的输入设备", "format");
    }
}

void InputProbe::stop() {
    capture_.stop();
}

}  // namespace pl
