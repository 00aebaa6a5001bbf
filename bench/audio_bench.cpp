// Audio core figures: the resampler on the client's four rate pairs beside
// the direct formula and an outside anchor (soxr, high quality), the frame
// codec against memcpy, and the mixer's render pass with every slot playing.
// Ends with a summary per rate pair: ns per output frame of ours and soxr HQ
// and their ratio, the speed-up over the direct formula, and the largest
// difference from it.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Mixer.h"
#include "DirectResampler.h"
#include "FrameCodec.h"
#include "SincResampler.h"

using namespace pl;

namespace {

// Returns interleaved stereo, left then right, so the vector holds 2 * frames floats: 440 Hz on
// the left, 1000 Hz on the right, both peaking at 0.5. Different tones keep the channels
// distinguishable.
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
    // The rate flag divides the frame count by the measured time and the invert flag turns that
    // over, so despite its name the stored value is seconds per frame. 960 frames in 4.8 us give
    // 5e-9, which Summary multiplies by 1e9 to get 5 ns.
    state.counters["ns_per_frame"] =
        benchmark::Counter(outFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The four rate pairs the client converts: peers at 44.1 or 96 kHz played at
// 48 kHz; a 48 kHz device sent at 44.1 or 96 kHz. Each call converts 20 ms.
#define CLIENT_PAIRS Args({44100, 48000})->Args({96000, 48000})->Args({48000, 44100})->Args({48000, 96000})

void BM_Resampler(benchmark::State& state) {
    const int64_t in = state.range(0), outRate = state.range(1);
    const std::vector<float> x = tone(static_cast<std::size_t>(in / 50), in);
    // Built once, outside the timed loop: the figure covers process() on a running stream, not the
    // set-up.
    SincResampler rs(in, outRate);
    std::vector<float> out;
    double frames = 0;
    for (auto _ : state) {
        out.clear();
        // The length passed is in floats, both channels counted, not in frames: 20 ms at 44.1 kHz
        // is 882 frames, so 1764.
        rs.process(x.data(), x.size(), out);
        benchmark::DoNotOptimize(out.data());
        frames += static_cast<double>(out.size() / 2);
    }
    perFrame(state, frames);
}

// The same limited to AVX2, the widest most desktop CPUs have.
void BM_ResamplerAvx2(benchmark::State& state) {
    // The limit is static, so it outlives this call. It is set before BM_Resampler constructs its
    // converter and raised again afterwards, or the benchmarks that follow would run capped too.
    SincResampler::limitSimd(SincResampler::Simd::Avx2);
    BM_Resampler(state);
    SincResampler::limitSimd(SincResampler::Simd::Avx512);
}

void BM_DirectFormula(benchmark::State& state) {
    const int64_t in = state.range(0), outRate = state.range(1);
    const std::vector<float> x = tone(static_cast<std::size_t>(in / 50), in);
    pltest::DirectResampler rs(in, outRate);
    double frames = 0;
    for (auto _ : state) {
        // The direct resampler returns a new vector each call, so its figure includes that
        // allocation, while BM_Resampler reuses one buffer.
        auto out = rs.process(x);
        benchmark::DoNotOptimize(out.data());
        frames += static_cast<double>(out.size() / 2);
    }
    perFrame(state, frames);
}

void BM_Soxr(benchmark::State& state) {
    const int64_t in = state.range(0), outRate = state.range(1);
    const std::size_t chunk = static_cast<std::size_t>(in / 50);
    const std::vector<float> x = tone(chunk, in);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_t sx = soxr_create(static_cast<double>(in), static_cast<double>(outRate), 2, &err, &io,
                            &q, nullptr);
    if (err) {
        state.SkipWithError(err);
        return;
    }
    // Room for the longest output in frames, times two channels. The integer division rounds down,
    // hence the + 1: 48000 to 96000 gives 960 * 3 + 64 = 2944 frames, 44100 to 48000 gives 882 * 2
    // + 64 = 1828.
    std::vector<float> out(2 * (chunk * static_cast<std::size_t>(outRate / in + 1) + 64));
    double frames = 0;
    for (auto _ : state) {
        size_t done = 0;
        // soxr counts frames per channel, not floats, hence chunk and out.size() / 2. It may hold
        // samples back at first, so the frames are counted from what it reports as done.
        soxr_process(sx, x.data(), chunk, nullptr, out.data(), out.size() / 2, &done);
        benchmark::DoNotOptimize(out.data());
        frames += static_cast<double>(done);
    }
    soxr_delete(sx);
    perFrame(state, frames);
}

// Largest difference from the direct formula over two seconds of two tones
// plus noise near full scale, fed in 20 ms calls.
double directError(int64_t in, int64_t outRate) {
    SincResampler fast(in, outRate);
    pltest::DirectResampler ref(in, outRate);
    const std::size_t chunk = static_cast<std::size_t>(in / 50);
    // 100 chunks of 20 ms make the two seconds; x holds 2 * 100 * chunk floats.
    std::vector<float> x = tone(100 * chunk, in), got;
    uint32_t noise = 12345;
    for (float& v : x) {
        // A fixed seed and unsigned wrap-around give the same noise on every run, so the error
        // figure can be compared between runs.
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Divided by 2^24 they lie in [0, 1), so the noise
        // added runs from -0.2 to just under 0.2.
        v += 0.4f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
    }
    double worst = 0;
    for (std::size_t c = 0; c < 100; ++c) {
        // Offsets are in floats: at 44.1 kHz chunk is 882, so the second call takes floats 1764 up
        // to 3528. Both converters keep their state from call to call.
        const std::vector<float> part(x.begin() + static_cast<std::ptrdiff_t>(2 * c * chunk),
                                      x.begin() + static_cast<std::ptrdiff_t>(2 * (c + 1) * chunk));
        got.clear();
        fast.process(part.data(), part.size(), got);
        const std::vector<float> want = ref.process(part);
        // With differing lengths the samples no longer pair up, so the result is infinite, which
        // stands out in the summary, rather than a difference of unrelated samples.
        if (got.size() != want.size()) return INFINITY;
        for (std::size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    return worst;
}

void BM_PackI24(benchmark::State& state) {
    const std::vector<float> x = tone(960, 48000);
    std::vector<float> l(960), r(960);
    // The packer takes the channels as separate arrays, so the interleaved tone is split before
    // timing starts.
    for (int i = 0; i < 960; ++i) {
        l[i] = x[2 * i];
        r[i] = x[2 * i + 1];
    }
    std::vector<uint8_t> out;
    // Reserved ahead and only cleared in the loop, to keep buffer growth out of the timing.
    out.reserve(kPackReserve);
    for (auto _ : state) {
        out.clear();
        packFrameInto(out, l.data(), r.data(), kFmtI24, 960, 1);
        benchmark::DoNotOptimize(out.data());
    }
    // A fixed size, not read from out: 960 frames * 2 channels * 3 bytes = 5760, plus 2. It has to
    // change along with the frame length or the format.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 5762);
}

void BM_ReadI24(benchmark::State& state) {
    const std::vector<float> x = tone(960, 48000);
    std::vector<float> l(960), r(960);
    for (int i = 0; i < 960; ++i) {
        l[i] = x[2 * i];
        r[i] = x[2 * i + 1];
    }
    // An inbound message has two bytes ahead of the packed frame, so the vector starts with them
    // before the packer is called.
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
    // 5764 bytes is the 5762 of BM_PackI24 plus the two leading bytes of BM_ReadI24, so the copy
    // moves as much as one inbound message.
    std::vector<uint8_t> a(5764, 7), b(5764);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        // Makes the compiler treat memory as read and written here, so it can't drop the repeated
        // identical copies.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 5764);
}

// The render pass alone: the writes that keep every slot playing run between
// the timed calls.
// Second argument 1: the mix node is live and a recording is under way, so
// every block is also handed on (the queue is drained between timed calls).
void BM_Render16Slots(benchmark::State& state) {
    Mixer mixer;
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const bool tapped = state.range(1) != 0;
    std::vector<float> tl(pl::RoomTap::kMaxBlock), tr(pl::RoomTap::kMaxBlock);
    if (tapped) {
        mixer.tap().setNodeLive(true);
        mixer.tap().arm();
    }
    const std::vector<float> x = tone(n, 48000);
    // Fills each slot with at least kStartFrames + n frames, in steps of n, so there is a block to
    // spare beyond the start level before the first render.
    for (int id = 0; id < Mixer::kSlots; ++id)
        for (std::size_t have = 0; have < static_cast<std::size_t>(Mixer::kStartFrames) + n; have += n)
            mixer.incoming(id, 48000, x.data(), n);
    std::vector<float> l(n), r(n);
    double frames = 0, seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        mixer.render(l.data(), r.data(), n);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(l.data());
        // Puts back the n frames per slot that the render asked for, so the buffers neither run
        // dry nor grow over a long run.
        for (int id = 0; id < Mixer::kSlots; ++id) mixer.incoming(id, 48000, x.data(), n);
        if (tapped) {
            mixer.tap().pullNode(tl.data(), tr.data(), n);
            pl::RoomTap::Block b;
            // The block tells how many frames to take from each queue and, one bit per slot, which
            // members have audio in it: heard = 5 means slots 0 and 2 only.
            while (mixer.tap().popBlock(b)) {
                mixer.tap().popMix(tl.data(), tr.data(), b.frames);
                mixer.tap().popOwn(tl.data(), tr.data(), b.frames);
                for (int s = 0; s < pl::RoomTap::kSlots; ++s)
                    if (b.heard & (1u << s)) mixer.tap().popMember(s, tl.data(), tr.data(), b.frames);
            }
        }
        const double s = std::chrono::duration<double>(t1 - t0).count();
        // The benchmark is registered with manual time, so this is the only time the library
        // counts; the refill and the drain stay out.
        state.SetIterationTime(s);
        seconds += s;
        frames += static_cast<double>(n);
    }
    state.counters["ns_per_frame"] = benchmark::Counter(seconds / frames);  // seconds, as perFrame
}

// Collects ns per output frame for the summary: the median when the run has
// repetitions, else the one figure.
class Summary : public benchmark::ConsoleReporter {
public:
    // Still prints the usual console output, then notes the figures main() looks up once all
    // benchmarks have run.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("ns_per_frame");
            if (it == run.counters.end()) continue;
            // The run name carries no aggregate suffix, so single runs and their median share a
            // key such as BM_Resampler/44100/48000.
            const std::string name = run.run_name.str();
            // Without a median the latest single run stands. A median replaces it, and later
            // single runs of that name can't overwrite it.
            if (run.run_type == Run::RT_Iteration && !median.count(name))
                ns[name] = it->second.value * 1e9;
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                ns[name] = median[name] = it->second.value * 1e9;
        }
    }
    // Gives 0 for a benchmark that didn't run, for example one filtered out on the command line;
    // main() tests for that.
    double get(const std::string& name) const {
        auto it = ns.find(name);
        return it == ns.end() ? 0.0 : it->second;
    }

private:
    // ns holds the figure to show, in nanoseconds; median also marks the names whose figure is
    // final.
    std::map<std::string, double> ns, median;
};

}  // namespace

// Function name and arguments form the key main() rebuilds, so renaming one of these four means
// changing the lookup there.
BENCHMARK(BM_Resampler)->CLIENT_PAIRS;
BENCHMARK(BM_ResamplerAvx2)->CLIENT_PAIRS;
BENCHMARK(BM_Soxr)->CLIENT_PAIRS;
BENCHMARK(BM_DirectFormula)->CLIENT_PAIRS;
BENCHMARK(BM_PackI24);
BENCHMARK(BM_ReadI24);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Render16Slots)->Args({256, 0})->Args({256, 1})->UseManualTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Summary rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Has to match CLIENT_PAIRS: a pair that wasn't benchmarked finds no figure and gets no row.
    const std::pair<int64_t, int64_t> pairs[] = {
        {44100, 48000}, {96000, 48000}, {48000, 44100}, {48000, 96000}};
    bool header = false;
    for (const auto& [in, outRate] : pairs) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "/%lld/%lld", static_cast<long long>(in),
                      static_cast<long long>(outRate));
        const std::string args = buf;
        const double ours = rep.get("BM_Resampler" + args), sx = rep.get("BM_Soxr" + args),
                     direct = rep.get("BM_DirectFormula" + args),
                     avx2 = rep.get("BM_ResamplerAvx2" + args);
        // Without our own figure there is nothing to compare, so the row is left out; the header
        // waits for the first row that is printed.
        if (ours <= 0) continue;
        if (!header) {
            std::printf("\nResampler, ns per output frame (medians where repeated):\n");
            std::printf("  %-14s %8s %9s %12s %8s %10s %14s %9s\n", "pair", "ours", "soxr HQ",
                        "ours/soxr", "direct", "speed-up", "max |err|", "ours AVX2");
            header = true;
        }
        std::snprintf(buf, sizeof buf, "%lld->%lld", static_cast<long long>(in),
                      static_cast<long long>(outRate));
        const std::string pair = buf;
        // Columns whose benchmark didn't run show 0, and the ratios are guarded likewise. With
        // ours at 5 ns and direct at 500 the speed-up reads 100x. directError runs here, after all
        // timing, and only for rows printed.
        std::printf("  %-14s %8.2f %9.2f %12.2f %8.0f %9.0fx %14.2e %9.2f\n", pair.c_str(), ours,
                    sx, sx > 0 ? ours / sx : 0.0, direct, direct > 0 ? direct / ours : 0.0,
                    directError(in, outRate), avx2);
    }
    benchmark::Shutdown();
    return 0;
}
