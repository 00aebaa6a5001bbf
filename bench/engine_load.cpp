// CPU cost of a running audio engine: eight members arriving at 44.1 kHz in
// 24-bit frames (decoded, converted to 48 kHz, mixed, played) plus our own
// capture and send, on a real PipeWire graph. Run under scripts/with-pipewire:
//   scripts/with-pipewire build/bench/engine_load [seconds]
// Prints the process's CPU time as a percentage of one core.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "AudioEngine.h"
#include "FrameCodec.h"

using namespace pl;
using Clock = std::chrono::steady_clock;

namespace {
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    AudioBus bus;
    AudioEngine engine(bus);
    std::atomic<long> sent{0};
    bus.sender().setPacketSink([&](Sender::Packet) { sent++; });
    try {
        engine.start("__default__", "__default__");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine start failed: %s (run under scripts/with-pipewire)\n", e.what());
        return 1;
    }

    // Eight members' outbound frames, 24-bit at 44.1 kHz, as the service forwards them.
    constexpr int kMembers = 8, kFrames = 882;
    std::vector<std::vector<uint8_t>> inbound;
    for (int m = 0; m < kMembers; ++m) {
        std::vector<float> l(kFrames), r(kFrames);
        for (int i = 0; i < kFrames; ++i)
            l[i] = r[i] = 0.2f * static_cast<float>(std::sin(0.05 * (m + 1) * i));
        std::vector<uint8_t> msg = {static_cast<uint8_t>(m + 1), 0};
        packFrameInto(msg, l.data(), r.data(), kFmtI24, kFrames, 0);
        inbound.push_back(std::move(msg));
    }

    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    std::vector<float> samples;
    long frames = 0;
    for (int tick = 0; tick * 0.02 < seconds; ++tick) {
        for (const auto& msg : inbound) {  // the transport thread's work per frame
            InboundFrame h;
            if (readInbound(msg.data(), msg.size(), samples, h) == ReadResult::Audio)
                bus.mixer().incoming(h.sender, h.sampleRate, samples.data(), h.frames);
            ++frames;
        }
        (void)bus.mixer().levels();  // the 0.4 s refresh, here every 20 ms: an upper bound
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (tick + 1)));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    engine.stop();

    std::printf("engine load: %d members at 44.1 kHz 24-bit + own capture/send, %.1f s\n", kMembers, wall);
    std::printf("  frames received %ld (%.0f/s), frames sent %ld (%.0f/s)\n", frames, frames / wall,
                sent.load(), sent.load() / wall);
    std::printf("  process CPU %.3f s = %.2f %% of one core\n", cpu, 100.0 * cpu / wall);
    return 0;
}
