// Audio core figures: the resampler against the direct formula and an outside
// anchor (soxr, high quality), the frame codec against memcpy, and the mixer's
// render pass with every slot playing. Prints a summary with the speed-up of
// the resampler over the direct formula at the end.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AudioBus.h"
#include "DirectResampler.h"
#include "FrameCodec.h"
#include "SincResampler.h"

using namespace pl;

namespace {

std::vector<float> tone(std::size_t frames, int64_t rate) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(rate);
        v[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
        v[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * t));
    }
    return v;
}

// ns per output frame, as a counter the summary reads back.
void perFrame(benchmark::State& state, double outFrames) {
    state.counters["ns_per_frame"] =
        benchmark::Counter(outFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Resampler(benchmark::State& state) {
    const int64_t in = state.range(0);
    const std::size_t chunk = static_cast<std::size_t>(in / 50);
    const std::vector<float> x = tone(chunk, in);
    SincResampler rs(in, 48000);
    std::vector<float> out;
    double frames = 0;
    for (auto _ : state) {
        out.clear();
        rs.process(x.data(), x.size(), out);
        benchmark::DoNotOptimize(out.data());
        frames += static_cast<double>(out.size() / 2);
    }
    perFrame(state, frames);
}

void BM_DirectFormula(benchmark::State& state) {
    const int64_t in = state.range(0);
    const std::vector<float> x = tone(static_cast<std::size_t>(in / 50), in);
    pltest::DirectResampler rs(in, 48000);
    double frames = 0;
    for (auto _ : state) {
        auto out = rs.process(x);
        benchmark::DoNotOptimize(out.data());
        frames += static_cast<double>(out.size() / 2);
    }
    perFrame(state, frames);
}

void BM_Soxr(benchmark::State& state) {
    const int64_t in = state.range(0);
    const std::size_t chunk = static_cast<std::size_t>(in / 50);
    const std::vector<float> x = tone(chunk, in);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_t sx = soxr_create(static_cast<double>(in), 48000.0, 2, &err, &io, &q, nullptr);
    if (err) {
        state.SkipWithError(err);
        return;
    }
    std::vector<float> out(2 * (chunk * 48000 / static_cast<std::size_t>(in) + 64));
    double frames = 0;
    for (auto _ : state) {
        size_t done = 0;
        soxr_process(sx, x.data(), chunk, nullptr, out.data(), out.size() / 2, &done);
        benchmark::DoNotOptimize(out.data());
        frames += static_cast<double>(done);
    }
    soxr_delete(sx);
    perFrame(state, frames);
}

void BM_PackI24(benchmark::State& state) {
    const std::vector<float> x = tone(960, 48000);
    std::vector<float> l(960), r(960);
    for (int i = 0; i < 960; ++i) {
        l[i] = x[2 * i];
        r[i] = x[2 * i + 1];
    }
    std::vector<uint8_t> out;
    out.reserve(kPackReserve);
    for (auto _ : state) {
        out.clear();
        packFrameInto(out, l.data(), r.data(), kFmtI24, 960, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 5762);
}

void BM_ReadI24(benchmark::State& state) {
    const std::vector<float> x = tone(960, 48000);
    std::vector<float> l(960), r(960);
    for (int i = 0; i < 960; ++i) {
        l[i] = x[2 * i];
        r[i] = x[2 * i + 1];
    }
    std::vector<uint8_t> msg = {1, 0};
    packFrameInto(msg, l.data(), r.data(), kFmtI24, 960, 1);
    std::vector<float> samples;
    InboundFrame f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(readInbound(msg.data(), msg.size(), samples, f));
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(msg.size()));
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> a(5764, 7), b(5764);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 5764);
}

void BM_Render16Slots(benchmark::State& state) {
    AudioBus bus;
    const std::vector<float> x = tone(1920, 48000);
    for (int id = 0; id < AudioBus::kSlots; ++id) bus.incoming(id, 48000, x.data(), 1920);
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<float> l(n), r(n);
    double frames = 0;
    for (auto _ : state) {
        bus.render(l.data(), r.data(), n);
        benchmark::DoNotOptimize(l.data());
        // Keep every slot playing without timing the writes: pretend the
        // network delivered more (the ring's contents are reused as they are).
        for (Source& s : bus.sources)
            if (s.w - static_cast<int64_t>(s.rp) < 2048) s.w += 8192;
        frames += static_cast<double>(n);
    }
    perFrame(state, frames);
}

// Collects ns per output frame for the summary.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("ns_per_frame");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                ns[run.benchmark_name()] = it->second.value * 1e9;
        }
    }
    std::map<std::string, double> ns;
};

}  // namespace

BENCHMARK(BM_Resampler)->Arg(44100)->Arg(96000);
BENCHMARK(BM_DirectFormula)->Arg(44100)->Arg(96000);
BENCHMARK(BM_Soxr)->Arg(44100)->Arg(96000);
BENCHMARK(BM_PackI24);
BENCHMARK(BM_ReadI24);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Render16Slots)->Arg(256);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Summary rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nResampler, ns per output frame (summary):\n");
    for (const char* rate : {"44100", "96000"}) {
        auto get = [&](const std::string& name) {
            auto it = rep.ns.find(name + "/" + rate);
            return it == rep.ns.end() ? 0.0 : it->second;
        };
        const double fast = get("BM_Resampler"), direct = get("BM_DirectFormula"),
                     sx = get("BM_Soxr");
        if (fast > 0 && direct > 0)
            std::printf(
                "  %s->48000: kernel %.1f ns, direct %.1f ns, speed-up %.1fx, soxr HQ %.1f ns\n",
                rate, fast, direct, direct / fast, sx);
    }
    benchmark::Shutdown();
    return 0;
}
