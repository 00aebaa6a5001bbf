#pragma once

#include <string>

#include "AudioBus.h"
#include "Capture.h"

namespace pl {

// The input test: its own capture of one device (or the default input),
// metered and sent nowhere. Independent of the call's engine.
class InputProbe {
public:
    InputProbe();
    ~InputProbe() { stop(); }

    // "__default__" or an unknown name tests the default input. Throws
    // AudioError when nothing can be captured.
    void start(const std::string& inputName);
    void stop();
    bool running() const { return capture_.running(); }
    // Latest peak, 0..1 (written on the send thread, read anywhere).
    float level() const { return bus_.sender().level(); }

private:
    AudioBus bus_;
    Capture capture_{bus_};
};

}  // namespace pl
