#include "InputProbe.h"

#include "PwLoop.h"

namespace pl {

InputProbe::InputProbe() {
    bus_.sender().setCanSend(false);  // metered only
}

void InputProbe::start(const std::string& inputName) {
    stop();
    bus_.sender().resetCapture();
    capture_.start(inputName, bus_.logger());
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
