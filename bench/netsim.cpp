// The receive buffer on simulated networks: one member's frames reach the
// mixer at times a trace dictates (clock offsets, stalls, spikes, Wi-Fi-like
// bunching) while a simulated sound card takes 256-frame quanta at exactly
// 48 kHz, all in simulated time through the mixer's injectable clock.
//   build/bench/netsim [--quick]      (NETSIM_ONLY=TEXT: only the networks named with TEXT)
// Prints, for the fixed and the adaptive buffer side by side: audible gaps,
// skipped speech, mean and 95th-percentile latency, time to first sound, the
// swing of latency over the run and the time to recover after the last burst.
//
// The member "speaks" in spurts of 0.4-2.5 s with pauses of 0.15-1 s (5 ms
// edges). During speech the left channel holds 0.5 and the right channel
// 0.5 times a ramp that counts the sender's samples (period 2^22), so every
// played sample says which sent sample it is and how loud it was played,
// whatever the buffer did to it: a gap is a stretch played quieter than
// -2 dB inside one spurt, a skip is speech that never came out.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Mixer.h"

using namespace pl;

namespace {

constexpr int kRate = 48000;
constexpr int kQuantum = 256;
constexpr double kPeriod = 4194304.0;  // 87 s
constexpr double kOffset = kPeriod / 2;  // the ramp wraps mid-period, not at the start

double gNow = 0.0;
double simClock() {
    return gNow;
}

// Spurts of speech as [begin, end) in sender samples.
struct Speech {
    std::vector<std::pair<int64_t, int64_t>> spurts;

    explicit Speech(double seconds, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> talk(0.4, 2.5), pause(0.15, 1.0);
        int64_t at = static_cast<int64_t>(0.0 * kRate);
        while (at < static_cast<int64_t>(seconds * kRate)) {
            const auto len = static_cast<int64_t>(talk(rng) * kRate);
            spurts.push_back({at, at + len});
            at += len + static_cast<int64_t>(pause(rng) * kRate);
        }
    }
    // Index of the spurt holding sample i, or -1.
    int spurtOf(int64_t i) const {
        auto it = std::upper_bound(spurts.begin(), spurts.end(), std::make_pair(i, INT64_MAX));
        if (it == spurts.begin()) return -1;
        --it;
        return i < it->second ? static_cast<int>(it - spurts.begin()) : -1;
    }
    float envelope(int64_t i) const {
        const int s = spurtOf(i);
        if (s < 0) return 0.0f;
        const auto [b, e] = spurts[static_cast<std::size_t>(s)];
        const double edge = 0.005 * kRate;
        return static_cast<float>(0.5 * std::min({1.0, (i - b + 1) / edge, (e - i) / edge}));
    }
};

struct Scenario {
    std::string name;
    double seconds;      // of sending
    double drift;        // sender clock: +0.001 runs 0.1 % fast
    double frameMs;
    // Fills the arrival time of each frame given its send times; returns
    // when the last disturbance ended (0: none).
    std::function<double(const std::vector<double>& sent, std::vector<double>& arrive)> network;
};

// Frames sent during [from, to) are held until `to` (and keep their order).
void hold(const std::vector<double>& sent, std::vector<double>& arrive, double from, double to) {
    for (std::size_t k = 0; k < sent.size(); ++k)
        if (sent[k] >= from && sent[k] < to) arrive[k] = std::max(arrive[k], to);
}

double clean(const std::vector<double>& sent, std::vector<double>& arrive) {
    for (std::size_t k = 0; k < sent.size(); ++k) arrive[k] = sent[k] + 0.002;
    return 0.0;
}

struct Result {
    int gaps = 0;
    double gapMs = 0, skippedMs = 0, meanMs = 0, p95Ms = 0, firstMs = -1, swingMs = 0;
    double recoverS = -1;  // -1: no disturbance; -2: not within the run
};

Result run(const Scenario& sc, Mixer::BufferMode mode) {
    const double sendRate = kRate * (1.0 + sc.drift);  // sender samples per receiver second
    const auto perFrame = static_cast<int64_t>(std::lround(sc.frameMs * kRate / 1000.0));
    const auto frames = static_cast<std::size_t>(sc.seconds * 1000.0 / sc.frameMs);
    const Speech speech(sc.seconds + 1.0, 7);

    std::vector<double> sent(frames), arrive(frames);
    for (std::size_t k = 0; k < frames; ++k)
        sent[k] = static_cast<double>(k + 1) * static_cast<double>(perFrame) / sendRate;
    const double calmFrom = sc.network(sent, arrive);
    for (std::size_t k = 1; k < frames; ++k) arrive[k] = std::max(arrive[k], arrive[k - 1]);

    gNow = 0.0;
    Mixer mixer(&simClock);
    mixer.setBufferMode(mode);
    std::vector<float> frame(2 * static_cast<std::size_t>(perFrame));
    std::vector<float> left(kQuantum), right(kQuantum);

    Result res;
    std::vector<double> lat;          // one per ms of clean output
    std::vector<double> latTime;
    int64_t lastIdx = -1, maxIdx = -1, quietFrom = -1, quietBeforeIdx = -1;
    int64_t outSample = 0, lastDecodedAt = 0;
    std::vector<bool> played(frames * static_cast<std::size_t>(perFrame) + 1);
    const double end = arrive.back() + 1.0;
    std::size_t next = 0;
    double tick = 0.0;
    while (tick < end) {
        while (next < frames && arrive[next] <= tick) {
            gNow = arrive[next];
            const int64_t first = static_cast<int64_t>(next) * perFrame;
            for (int64_t i = 0; i < perFrame; ++i) {
                const float env = speech.envelope(first + i);
                const double ramp = std::fmod(static_cast<double>(first + i) + kOffset, kPeriod) / kPeriod;
                frame[2 * i] = env;
                frame[2 * i + 1] = static_cast<float>(env * ramp);
            }
            mixer.incoming(1, kRate, frame.data(), static_cast<std::size_t>(perFrame));
            ++next;
        }
        gNow = tick;
        mixer.render(left.data(), right.data(), kQuantum);
        for (int j = 0; j < kQuantum; ++j, ++outSample) {
            const float l = left[j];
            if (l < 0.4f && quietFrom < 0) {
                quietFrom = outSample;
                quietBeforeIdx = lastIdx;
            }
            if (l < 1e-4f) continue;
            const double guess =
                lastIdx >= 0 ? static_cast<double>(lastIdx + (outSample - lastDecodedAt)) : 0.0;
            // The ramp's wrap is smeared by the converters: no reading near it.
            const double inWrap = std::fmod(guess + kOffset, kPeriod);
            if (inWrap < 500 || inWrap > kPeriod - 500) continue;
            const double inPeriod = static_cast<double>(right[j]) / l * kPeriod - kOffset;
            const int64_t idx =
                std::llround(std::round((guess - inPeriod) / kPeriod) * kPeriod + inPeriod);
            if (idx < 0 || idx >= static_cast<int64_t>(played.size())) continue;
            const double t = tick + j / static_cast<double>(kRate);
            if (lastIdx >= 0 && idx > lastIdx && idx - lastIdx <= 8)
                for (int64_t i = lastIdx + 1; i <= idx; ++i) played[static_cast<std::size_t>(i)] = true;
            played[static_cast<std::size_t>(idx)] = true;
            maxIdx = std::max(maxIdx, idx);
            lastIdx = idx;
            lastDecodedAt = outSample;
            if (l < 0.45f) continue;
            if (res.firstMs < 0) res.firstMs = (t - arrive[0]) * 1000.0;
            if (quietFrom >= 0) {
                if (quietBeforeIdx >= 0 && speech.spurtOf(quietBeforeIdx) >= 0 &&
                    speech.spurtOf(quietBeforeIdx) == speech.spurtOf(idx)) {
                    ++res.gaps;
                    res.gapMs += static_cast<double>(outSample - quietFrom) * 1000.0 / kRate;
                }
                quietFrom = -1;
            }
            if (outSample % 48 == 0 && l <= 0.55f) {
                lat.push_back((t - static_cast<double>(idx) / sendRate) * 1000.0);
                latTime.push_back(t);
            }
        }
        tick += static_cast<double>(kQuantum) / kRate;
    }

    // Speech never played, away from the ramp's wraps and the spurts' edges.
    int64_t skipped = 0;
    for (int64_t i = 0; i <= maxIdx; ++i) {
        const double inWrap = std::fmod(static_cast<double>(i) + kOffset, kPeriod);
        if (!played[static_cast<std::size_t>(i)] && speech.envelope(i) >= 0.05f && inWrap >= 500 &&
            inWrap <= kPeriod - 500)
            ++skipped;
    }
    res.skippedMs = static_cast<double>(skipped) * 1000.0 / kRate;
    if (!lat.empty()) {
        double sum = 0;
        for (double v : lat) sum += v;
        res.meanMs = sum / static_cast<double>(lat.size());
        std::vector<double> sorted = lat;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() * 95 / 100),
                         sorted.end());
        res.p95Ms = sorted[sorted.size() * 95 / 100];
        // Swing: the spread of one-second means after the first ten seconds.
        double lo = 1e9, hi = -1e9, acc = 0;
        int n = 0, second = 10;
        for (std::size_t i = 0; i < lat.size(); ++i) {
            if (latTime[i] < 10.0) continue;
            if (latTime[i] >= second + 1) {
                if (n > 0) lo = std::min(lo, acc / n), hi = std::max(hi, acc / n);
                acc = 0, n = 0;
                second = static_cast<int>(latTime[i]);
            }
            acc += lat[i], ++n;
        }
        res.swingMs = hi > lo ? hi - lo : 0;
        if (calmFrom > 0) {
            // Latency before the first disturbance (seconds 1-3) against the
            // 100 ms means after the last.
            double base = 0;
            int bn = 0;
            for (std::size_t i = 0; i < lat.size(); ++i)
                if (latTime[i] >= 1.0 && latTime[i] < 3.0) base += lat[i], ++bn;
            base /= std::max(bn, 1);
            res.recoverS = -2;
            for (std::size_t i = 0; i < lat.size(); ++i) {
                if (latTime[i] < calmFrom) continue;
                double m = 0;
                int c = 0;
                for (std::size_t j = i; j < lat.size() && latTime[j] < latTime[i] + 0.1; ++j) m += lat[j], ++c;
                if (m / c <= base + 10.0) {
                    res.recoverS = latTime[i] - calmFrom;
                    break;
                }
            }
        }
    }
    return res;
}

std::string recovery(double s) {
    if (s == -1) return "–";
    if (s == -2) return "never";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const char* only = std::getenv("NETSIM_ONLY");
    const double longRun = quick ? 300.0 : 1800.0;

    std::vector<Scenario> scenarios;
    scenarios.push_back({"clean, 20 ms frames", 60, 0, 20, clean});
    scenarios.push_back({"clean, 5 ms frames", 60, 0, 5, clean});
    for (double d : {0.001, -0.001, 0.005, -0.005}) {
        char name[64];
        std::snprintf(name, sizeof name, "sender clock %+.1f %%, %.0f min", d * 100, longRun / 60);
        scenarios.push_back({name, longRun, d, 20, clean});
    }
    // Stalls of 150 ms every 4 s for a minute, then 30 s of calm.
    scenarios.push_back({"150 ms stall every 4 s", 90, 0, 20, [](auto& sent, auto& arrive) {
                             clean(sent, arrive);
                             double last = 0;
                             for (double t = 4.0; t <= 60.0; t += 4.0) hold(sent, arrive, t, t + 0.150), last = t + 0.150;
                             return last;
                         }});
    // Spikes of 50-300 ms at random, 0.5 per second, for a minute.
    scenarios.push_back({"spikes 50-300 ms, 0.5/s", 90, 0, 20, [](auto& sent, auto& arrive) {
                             clean(sent, arrive);
                             std::mt19937 rng(11);
                             std::exponential_distribution<double> gap(0.5);
                             std::uniform_real_distribution<double> len(0.050, 0.300);
                             double last = 0;
                             for (double t = 3.0 + gap(rng); t < 60.0; t += gap(rng)) {
                                 const double l = len(rng);
                                 hold(sent, arrive, t, t + l);
                                 last = t + l;
                             }
                             return last;
                         }});
    // Wi-Fi-like: every 102.4 ms beacon interval the link sleeps for 0-40 ms
    // and hands over what it held at once; 2 % of frames are retried and
    // come 20-80 ms late (holding back those behind them). For a minute.
    scenarios.push_back({"Wi-Fi-like bunching", 90, 0, 20, [](auto& sent, auto& arrive) {
                             clean(sent, arrive);
                             std::mt19937 rng(5);
                             std::uniform_real_distribution<double> sleep(0.0, 0.040), retry(0.020, 0.080), u(0, 1);
                             double last = 0;
                             for (double t = 3.0; t < 60.0; t += 0.1024) hold(sent, arrive, t, t + sleep(rng)), last = t + 0.1024;
                             for (std::size_t k = 0; k < sent.size(); ++k)
                                 if (sent[k] > 3.0 && sent[k] < 60.0 && u(rng) < 0.02) arrive[k] += retry(rng);
                             return last;
                         }});

    std::printf("%-30s %-6s %6s %9s %9s %8s %8s %8s %8s %9s\n", "network", "buffer", "gaps", "gap ms",
                "skip ms", "mean ms", "p95 ms", "first ms", "swing ms", "recover");
    for (const Scenario& sc : scenarios) {
        if (only && sc.name.find(only) == std::string::npos) continue;
        for (auto mode : {Mixer::BufferMode::Fixed, Mixer::BufferMode::Auto}) {
            const Result r = run(sc, mode);
            std::printf("%-30s %-6s %6d %9.0f %9.0f %8.1f %8.1f %8.1f %8.1f %9s\n", sc.name.c_str(),
                        mode == Mixer::BufferMode::Fixed ? "fixed" : "auto", r.gaps, r.gapMs, r.skippedMs,
                        r.meanMs, r.p95Ms, r.firstMs, r.swingMs, recovery(r.recoverS).c_str());
            std::fflush(stdout);
        }
    }
}
