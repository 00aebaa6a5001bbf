#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "DirectResampler.h"
#include "SincResampler.h"

using pl::SincResampler;
using pltest::DirectResampler;

namespace {

// Full-scale test signal: two tones plus noise, different on each channel.
std::vector<float> signal(std::size_t frames, uint64_t& t, std::mt19937& rng) {
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i, ++t) {
        const double x = static_cast<double>(t);
        v[2 * i] = static_cast<float>(0.5 * std::sin(x * 0.0713) + noise(rng));
        v[2 * i + 1] = static_cast<float>(0.6 * std::sin(x * 0.4219) + noise(rng));
    }
    return v;
}

struct Pair {
    int64_t in, out;
};
const Pair kClientPairs[] = {{44100, 48000}, {96000, 48000}, {48000, 44100}, {48000, 96000}};

// Feeds both converters the same stream in chunks of varying size (odd sizes
// included) and checks counts, positions and samples call by call.
void compareStreams(int64_t in, int64_t out, double seconds, double skipSeconds = 0,
                    double bound = 1e-6) {
    SincResampler fast(in, out);
    DirectResampler ref(in, out);
    std::mt19937 rng(static_cast<unsigned>(in * 7 + out));
    std::uniform_int_distribution<int> chunk(1, 2 * static_cast<int>(in / 50));
    uint64_t t = 0;
    double maxErr = 0;
    const auto total = static_cast<uint64_t>(seconds * static_cast<double>(in));
    const auto skip = static_cast<uint64_t>(skipSeconds * static_cast<double>(in));
    std::vector<float> got;
    while (t < total) {
        const bool compute = t >= skip;
        std::vector<float> x = signal(static_cast<std::size_t>(chunk(rng)), t, rng);
        if (rng() % 7 == 0) x.push_back(0.9f);  // an unpaired trailing value
        got.clear();
        fast.process(x.data(), x.size(), got);
        const std::vector<float> want = ref.process(x, compute);
        ASSERT_EQ(got.size(), want.size()) << "at input frame " << t;
        ASSERT_EQ(fast.pos(), ref.pos) << "at input frame " << t;
        ASSERT_EQ(fast.history(), ref.bl.size());
        if (!compute) continue;
        for (std::size_t i = 0; i < got.size(); ++i)
            maxErr = std::max(maxErr, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    EXPECT_LT(maxErr, bound) << in << "->" << out;
}

}  // namespace

TEST(SincResampler, RatioAndCutoffOfTheClientsRatePairs) {
    struct Case {
        int64_t in, out;
        double ratio, fc;
    } cases[] = {
        {44100, 48000, 0.91875, 0.48},
        {96000, 48000, 2.0, 0.24},
        {48000, 44100, 48000.0 / 44100.0, 0.441},
        {48000, 96000, 0.5, 0.48},
    };
    for (const auto& c : cases) {
        SincResampler r(c.in, c.out);
        EXPECT_DOUBLE_EQ(r.ratio(), c.ratio);
        EXPECT_NEAR(r.cutoff(), c.fc, 1e-12);
    }
}

TEST(SincResampler, EqualRatesPassTheInputThrough) {
    SincResampler r(48000, 48000);
    const std::vector<float> x = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(r.process(x), x);
    EXPECT_EQ(r.history(), 0u);
    EXPECT_TRUE(r.process({}).empty());
}

TEST(SincResampler, FrameCountsAndPositionOverTwentyMillisecondCalls) {
    struct Case {
        int64_t in, out;
        std::size_t chunk, first, later;
        double pos;
        double posTol;
    } cases[] = {
        {44100, 48000, 882, 926, 960, 32.7625, 1e-6},
        {96000, 48000, 1920, 944, 960, 32.0, 0.0},
    };
    for (const auto& c : cases) {
        SincResampler r(c.in, c.out);
        const std::vector<float> x(2 * c.chunk, 0.25f);
        EXPECT_EQ(r.process(x).size(), 2 * c.first);
        for (int call = 0; call < 20; ++call) EXPECT_EQ(r.process(x).size(), 2 * c.later);
        EXPECT_EQ(r.history(), 64u);
        EXPECT_NEAR(r.pos(), c.pos, c.posTol);
    }
}

TEST(SincResampler, ConstantInputComesOutUnchangedFromTheFirstSample) {
    for (const auto& p : kClientPairs) {
        SincResampler r(p.in, p.out);
        const std::vector<float> x(2 * 700, 0.5f);
        for (int call = 0; call < 3; ++call)
            for (float v : r.process(x)) ASSERT_NEAR(v, 0.5f, 1e-6f) << p.in << "->" << p.out;
    }
}

TEST(SincResampler, OddTrailingValueIsDropped) {
    SincResampler a(44100, 48000), b(44100, 48000);
    std::vector<float> x(2 * 300);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.01 * i));
    std::vector<float> odd = x;
    odd.push_back(1.0f);
    EXPECT_EQ(a.process(odd), b.process(x));
    EXPECT_EQ(a.history(), b.history());
    EXPECT_EQ(a.process(x), b.process(x));
}

TEST(SincResampler, MatchesDirectEvaluationOnEveryClientRatePair) {
    for (const auto& p : kClientPairs) compareStreams(p.in, p.out, 20.0);
}

TEST(SincResampler, EveryInstructionSetMatchesDirectEvaluation) {
    // The CPU's best path is covered above; the narrower ones are what other
    // machines run.
    using Simd = SincResampler::Simd;
    for (Simd level : {Simd::Scalar, Simd::Avx2, Simd::Avx512}) {
        if (level > SincResampler::cpuSimd()) continue;
        SincResampler::limitSimd(level);
        ASSERT_EQ(SincResampler::simd(), level);
        for (const auto& p : kClientPairs) compareStreams(p.in, p.out, 1.0);
        compareStreams(48000, 96100, 0.5);
        compareStreams(44100, 47999, 0.2);
    }
    SincResampler::limitSimd(Simd::Avx512);
    EXPECT_EQ(SincResampler::simd(), SincResampler::cpuSimd());
}

TEST(SincResampler, MatchesDirectEvaluationAHairOffTheClientsRatios) {
    // Not exactly two: the general loop, with two outputs per input window
    // when going up.
    compareStreams(48000, 96100, 3.0);
    compareStreams(48000, 95900, 3.0);
    compareStreams(96100, 48000, 3.0);
    compareStreams(44100, 48010, 3.0);
}

TEST(SincResampler, MatchesDirectEvaluationOnUncachedRatePairs) {
    // Pairs whose phase cycle is too long to cache, and a small odd one.
    compareStreams(44100, 47999, 0.5);
    compareStreams(8000, 48000, 2.0);
    compareStreams(192000, 48000, 1.0);
}

TEST(SincResampler, StaysExactAfterLongRunningPositionDrift) {
    // The double position drifts away from the rational phase: after 12
    // minutes by about 7e-7 samples. Weights still made for the rational
    // phase are then off by up to 9e-7 (and leave 1e-6 a few minutes later);
    // rebuilt weights stay within two float steps of the direct result.
    compareStreams(44100, 48000, 12 * 60.0, 12 * 60.0 - 20.0, 2.5e-7);
    compareStreams(48000, 44100, 12 * 60.0, 12 * 60.0 - 20.0, 2.5e-7);
}

TEST(SincResampler, ResetStartsOverLikeANewConverter) {
    for (const Pair& p : kClientPairs) {
        std::mt19937 rng(7);
        uint64_t t = 0;
        SincResampler used(p.in, p.out);
        for (int i = 0; i < 5; ++i)
            used.process(signal(static_cast<std::size_t>(p.in / 50), t, rng));
        used.reset();
        const std::vector<float> next = signal(static_cast<std::size_t>(p.in / 50), t, rng);
        SincResampler fresh(p.in, p.out);
        EXPECT_EQ(used.process(next), fresh.process(next)) << p.in << "->" << p.out;
        EXPECT_EQ(used.pos(), fresh.pos());
    }
}
