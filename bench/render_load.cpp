// The render pass under load: sixteen members arriving at 96 kHz (each frame
// converted to 48 kHz on the writing thread), the render callback draining
// 256-frame blocks on its own thread and the refresh reading levels, all at
// their real pace.
//   build/bench/render_load [seconds]
// Prints the render's time per call (median, p99.9, worst) and how often and
// how long it waited for the mixer's lock. Run as root (or with an rtprio
// limit) to give the render thread real-time priority as in a real call.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Mixer.h"

using namespace pl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMembers = Mixer::kSlots;
constexpr int kInRate = 96000;
constexpr int kInFrames = kInRate / 50;  // 20 ms
constexpr int kBlock = 256;

// One second of a member's voice at 96 kHz, interleaved, a tone of its own.
std::vector<float> voice(int member) {
    std::vector<float> v(2 * kInRate);
    const double hz = 200.0 + 50.0 * member;
    for (int i = 0; i < kInRate; ++i)
        v[2 * i] = v[2 * i + 1] =
            static_cast<float>(0.1 * std::sin(2 * M_PI * hz * i / static_cast<double>(kInRate)));
    return v;
}

// The render runs at real-time priority, as a sound server's data thread
// does, where allowed; the writer stays an ordinary thread.
bool makeRealTime() {
    sched_param p{};
    p.sched_priority = 50;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Spread {
    double median, p999, worst;
};

Spread spread(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
        return v[std::min(i, v.size() - 1)];
    };
    return {at(0.5), at(0.999), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: render_load [seconds]\n");
        return 2;
    }
    Mixer mixer;
    std::vector<std::vector<float>> voices;
    for (int m = 0; m < kMembers; ++m) voices.push_back(voice(m));

    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<double> writes;  // µs per member frame: conversion + copy
    writes.reserve(static_cast<std::size_t>(seconds * 50 * kMembers) + 64);
    std::thread network([&] {
        for (int tick = 0;; ++tick) {
            const auto due = start + std::chrono::milliseconds(20) * tick;
            if (due >= end) break;
            std::this_thread::sleep_until(due);
            const std::size_t offset = 2 * static_cast<std::size_t>(tick % 50) * kInFrames;
            for (int m = 0; m < kMembers; ++m) {
                const auto t0 = Clock::now();
                mixer.incoming(m + 1, kInRate, voices[m].data() + offset, kInFrames);
                writes.push_back(micros(Clock::now() - t0));
            }
        }
    });

    std::atomic<bool> realTime{false};
    std::vector<double> renders;  // µs per call
    renders.reserve(static_cast<std::size_t>(seconds * 48000 / kBlock) + 64);
    std::thread render([&] {
        realTime = makeRealTime();
        std::vector<float> l(kBlock), r(kBlock);
        const auto block = std::chrono::nanoseconds(kBlock * 1'000'000'000LL / 48000);
        for (int b = 0;; ++b) {
            const auto due = start + block * b;
            if (due >= end) break;
            std::this_thread::sleep_until(due);
            const auto t0 = Clock::now();
            mixer.render(l.data(), r.data(), kBlock);
            renders.push_back(micros(Clock::now() - t0));
        }
    });

    int members = 0;
    for (auto t = start; t < end; t += std::chrono::milliseconds(400)) {
        std::this_thread::sleep_until(t);
        members = static_cast<int>(mixer.levels().size());  // the refresh
    }
    network.join();
    render.join();

    const Spread rs = spread(renders), ws = spread(writes);
    const Mixer::RenderWaits waits = mixer.renderWaits();
    std::printf("render against %d members at %d Hz written from another thread, %.1f s\n",
                kMembers, kInRate, seconds);
    std::printf("  render thread %s; members heard at the last refresh: %d\n",
                realTime ? "at real-time priority (SCHED_FIFO 50)" : "at normal priority", members);
    std::printf("  render, %zu calls of %d frames: median %.1f us, p99.9 %.1f us, worst %.1f us\n",
                renders.size(), kBlock, rs.median, rs.p999, rs.worst);
    std::printf("  render waited for the lock in %llu calls, longest %.1f us\n",
                static_cast<unsigned long long>(waits.count), waits.longestNs / 1000.0);
    std::printf("  writer, %zu member frames (96 -> 48 kHz + copy): median %.1f us, worst %.1f us\n",
                writes.size(), ws.median, ws.worst);
    return 0;
}
