// Mouth-to-ear latency of a call between two `parlune` processes on one
// PipeWire graph (run under scripts/with-pipewire): clicks are played into
// client A's microphone; a two-channel probe records what A's microphone
// delivers (left) and what client B's speaker plays (right) in one
// sample-aligned stream. Prints the median and 95th percentile delay over the
// clicks and the design floor for the same settings.

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "AudioGraph.h"
#include "ClientProcess.h"

namespace {

constexpr int RATE = 48000;
constexpr int CLICKS = 24;
constexpr double SPACING_S = 1.037;  // not a multiple of the 20 ms frame
constexpr double FRAME_MS = 20, START_THRESHOLD_MS = 40;

// 48 kHz stereo 16-bit clicks: 1 ms bursts of a 3 kHz tone.
std::string writeClicks(const std::string& path) {
    const int total = static_cast<int>((CLICKS + 1.5) * SPACING_S * RATE);
    std::vector<int16_t> pcm(2 * static_cast<size_t>(total), 0);
    for (int c = 0; c < CLICKS; ++c) {
        const int at = static_cast<int>((c + 1) * SPACING_S * RATE);
        for (int i = 0; i < 48; ++i) {
            const auto v = static_cast<int16_t>(26000 * std::sin(2 * M_PI * 3000 * i / RATE));
            pcm[2 * (at + i)] = pcm[2 * (at + i) + 1] = v;
        }
    }
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(2),
        u32(RATE), u32(RATE * 4), u16(4), u16(16), f.write("data", 4), u32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    return path;
}

// Sample positions where a channel wakes from silence.
std::vector<long> onsets(const std::vector<float>& rec, int channel, float threshold) {
    std::vector<long> out;
    long quietSince = 0;
    for (long i = 0; 2 * i + 1 < static_cast<long>(rec.size()); ++i) {
        if (std::fabs(rec[2 * i + channel]) > threshold) {
            if (i - quietSince > RATE / 3) out.push_back(i);
            quietSince = i;
        }
    }
    return out;
}

bool run(const char* cmd) {
    return std::system(cmd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qputenv("PL_SERVICE_BIN", PL_SERVICE_BIN);
    const QString quantum = qEnvironmentVariable("PIPEWIRE_LATENCY", "256/48000");
    qputenv("PIPEWIRE_LATENCY", quantum.toUtf8());

    pltest::ServiceProcess svc;
    if (!svc.start() || !svc.addUser("alice", "secret1")) return std::puts("service failed"), 1;
    pltest::ClientProcess a("A", "PL Mic", "PL Speaker"), b("B", "PL Mic 2", "PL Speaker 2");
    if (!a.start(svc, {"PL_USER=alice", "PL_PASS=secret1", "PL_AUTO=1", "PL_ROOM=lat",
                       "PL_PW=pw"}) ||
        !a.waitLog("status 通话中"))
        return std::puts("client A did not start its call"), 1;
    if (!b.start(svc, {"PL_ROOM=lat", "PL_PW=pw", "PL_START=1"}) || !b.waitLog("status 通话中"))
        return std::puts("client B did not join"), 1;
    pltest::waitUntil([] { return false; }, 1500);  // both jitter buffers settle

    if (!run("pw-link pl_mic:capture_FL pl_probe:playback_FL") ||
        !run("pw-link pl_speaker2:monitor_FL pl_probe:playback_FR"))
        return std::puts("could not link the probe"), 1;
    pltest::SinkRecorder probe("pl_probe", "probe.raw");
    probe.start();
    pltest::waitUntil([] { return false; }, 500);
    const pid_t player = pltest::play(writeClicks(pltest::env("XDG_RUNTIME_DIR") + "/clicks.wav"),
                                      pltest::env("PL_PW_MIC_FEED"));
    pltest::waitUntil([] { return false; }, static_cast<int>((CLICKS + 2) * SPACING_S * 1000));
    pltest::end(player);
    const std::vector<float> rec = probe.stop();

    const std::vector<long> sent = onsets(rec, 0, 0.2f), heard = onsets(rec, 1, 0.2f);
    std::vector<double> ms;
    for (long s : sent) {
        const auto h = std::lower_bound(heard.begin(), heard.end(), s);
        if (h != heard.end() && *h - s < RATE / 2) ms.push_back((*h - s) * 1000.0 / RATE);
    }
    if (ms.size() < 20) {
        std::printf("only %zu of %zu clicks were heard\n", ms.size(), sent.size());
        return 1;
    }
    std::printf("  per click, in order:");
    for (double v : ms) std::printf(" %.0f", v);
    std::printf("\n");
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p95 = ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.95))];
    const double q = quantum.section('/', 0, 0).toDouble() * 1000.0 /
                     std::max(1.0, quantum.section('/', 1, 1).toDouble());
    // A's capture hands over whole quanta; B's playback renders a quantum ahead.
    const double floor = FRAME_MS + START_THRESHOLD_MS + 2 * q;
    std::printf("mouth-to-ear over %zu clicks (24-bit, 48 kHz, quantum %s = %.1f ms)\n", ms.size(),
                quantum.toUtf8().constData(), q);
    std::printf("  median %.1f ms   p95 %.1f ms   min %.1f ms   max %.1f ms\n", median, p95,
                ms.front(), ms.back());
    std::printf("  design floor %.1f ms (20 ms frame + 40 ms start threshold + 2 quanta)\n", floor);
    std::printf("  median minus floor: %+.1f ms\n", median - floor);
    return 0;
}
