#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "FrameCodec.h"
#include "Sender.h"

using namespace pl;

namespace {

struct Sending : ::testing::Test {
    void SetUp() override {
        sender.setPacketSink([this](Sender::Packet f) { frames.emplace_back(f.begin(), f.end()); });
        sender.setLevelListener([this](float v) { levels.push_back(v); });
    }
    // One capture callback of n frames of a constant (or per-channel) value.
    void capture(int64_t n, float l, float r) {
        std::vector<float> L(static_cast<std::size_t>(n), l), R(static_cast<std::size_t>(n), r);
        sender.ingest(L.data(), R.data(), n);
    }
    std::vector<float> decode(const std::vector<uint8_t>& f, InboundFrame& h) {
        std::vector<uint8_t> in = {9, 0};
        in.insert(in.end(), f.begin(), f.end());
        std::vector<float> s;
        EXPECT_EQ(readInbound(in.data(), in.size(), s, h), ReadResult::Audio);
        return s;
    }

    std::vector<std::vector<uint8_t>> frames;
    std::vector<float> levels;
    std::vector<std::string> lines;
    Sender sender{[this](const std::string& l) { lines.push_back(l); }};
};

}  // namespace

TEST_F(Sending, FiftyPacketsASecondFromThousandFrameCallbacks) {
    capture(1024, 0.25f, -0.25f);
    EXPECT_EQ(frames.size(), 1u);  // 960 sent, 64 left over
    for (int i = 0; i < 46; ++i) capture(1024, 0.25f, -0.25f);  // 47 × 1024 = 48,128 frames
    EXPECT_EQ(frames.size(), 50u);
    InboundFrame h;
    const std::vector<float> s = decode(frames.back(), h);
    EXPECT_EQ(h.format, 1);
    EXPECT_EQ(h.sampleRate, 48000);
    EXPECT_EQ(h.frames, 960u);
    EXPECT_NEAR(s[0], 0.25f, 1e-6f);
    EXPECT_NEAR(s[1], -0.25f, 1e-6f);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(
        lines[0].rfind("ingest 进入 frames=1024 L0=0.25 R0=-0.25 采集率=48000Hz 发送率=48000Hz", 0),
        0u);
    EXPECT_EQ(lines[1], "ingest 凑满 960，开始发送");
}

// Shorter frames for lower latency: every packet holds one frame length of
// the send rate, and a ramp captured in odd-sized callbacks comes out whole,
// in order, with nothing lost or repeated between packets.
TEST(SendingShortFrames, EachLengthAndRateCutsTheRampIntoEqualPackets) {
    struct Case {
        int rateIndex, framesPerSecond;
        std::size_t samples;
    };
    const Case cases[] = {{1, 50, 960},  {1, 100, 480}, {1, 200, 240}, {1, 400, 120},
                          {2, 400, 240}, {0, 400, 110}, {1, 1000, 120}, {1, 10, 960}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rateIndex) + " / " + std::to_string(c.framesPerSecond));
        Sender sender;
        sender.configure(kFmtF32, c.rateIndex, c.framesPerSecond);
        const int rate = rateForIndex(c.rateIndex);
        sender.setCaptureRate(rate);  // no converter: the ramp arrives as sent
        std::vector<float> got;
        std::vector<std::size_t> sizes;
        std::set<const uint8_t*> buffers;
        sender.setPacketSink([&](Sender::Packet f) {
            buffers.insert(f.data());
            std::vector<uint8_t> in = {1, 0};
            in.insert(in.end(), f.begin(), f.end());
            std::vector<float> s;
            InboundFrame h;
            ASSERT_EQ(readInbound(in.data(), in.size(), s, h), ReadResult::Audio);
            EXPECT_EQ(h.sampleRate, rate);
            sizes.push_back(h.frames);
            for (std::size_t i = 0; i < h.frames; ++i) got.push_back(s[2 * i]);
        });
        std::vector<float> l(333), r(333, 0.0f);
        int next = 0;
        for (int cb = 0; cb < 60; ++cb) {
            for (float& v : l) v = float(++next) * 1e-5f;
            sender.ingest(l.data(), r.data(), static_cast<int64_t>(l.size()));
        }
        ASSERT_FALSE(sizes.empty());
        for (std::size_t n : sizes) EXPECT_EQ(n, c.samples);
        EXPECT_EQ(got.size(), sizes.size() * c.samples);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_FLOAT_EQ(got[i], float(i + 1) * 1e-5f) << "sample " << i;
        // One packet buffer carries them all: nothing is allocated per packet.
        EXPECT_EQ(buffers.size(), 1u);
        // Then silence: one packet's worth flushes what is left of the ramp,
        // and over the next 100 ms the level falls by 0.9 per 20 ms whatever
        // the frame length.
        std::vector<float> quiet(c.samples, 0.0f);
        sender.ingest(quiet.data(), quiet.data(), static_cast<int64_t>(quiet.size()));
        const float top = sender.level();
        ASSERT_GT(top, 0.1f);
        const std::size_t packets = std::size_t(rate / 10) / c.samples;
        quiet.assign(packets * c.samples, 0.0f);
        sender.ingest(quiet.data(), quiet.data(), static_cast<int64_t>(quiet.size()));
        const int fps = std::clamp(c.framesPerSecond, 50, 400);
        EXPECT_NEAR(sender.level(), top * std::pow(0.9, double(packets) * 50 / fps), 1e-4);
    }
}

TEST_F(Sending, MutedOrOffSeatSendsNothingButStillMeters) {
    for (auto mute : {true, false}) {
        frames.clear();
        levels.clear();
        sender.setTalkMode(mute ? Sender::TalkMode::Mute : Sender::TalkMode::Free);
        sender.setCanSend(mute);  // the other way of not being allowed to speak
        capture(960 * 3, 0.5f, 0.5f);
        EXPECT_TRUE(frames.empty());
        EXPECT_EQ(levels.size(), 3u);
    }
}

TEST_F(Sending, LevelDecaysByPointNinePerPacketAndGainApplies) {
    sender.setGain(2.0f);
    capture(960, 0.3f, 0.1f);
    capture(960 * 2, 0.0f, 0.0f);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_FLOAT_EQ(levels[0], 0.6f);
    EXPECT_FLOAT_EQ(levels[1], 0.54f);
    EXPECT_FLOAT_EQ(levels[2], 0.486f);
    EXPECT_FLOAT_EQ(sender.level(), 0.486f);  // what a meter reads
    sender.setGain(10.0f);
    capture(960, 0.5f, 0.5f);
    EXPECT_EQ(levels.back(), 1.0f);  // reported level is capped
    EXPECT_EQ(sender.level(), 1.0f);
    sender.resetCapture();
    EXPECT_EQ(sender.level(), 0.0f);
    InboundFrame h;
    const std::vector<float> s = decode(frames.back(), h);
    EXPECT_NEAR(s[0], 8388607.0f / 8388608.0f, 1e-6f);  // clamped by the 24-bit writer
}

TEST_F(Sending, NonFiniteSamplesAreSentAsSilence) {
    sender.configure(2, 1);
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> L(960, std::nanf("")), R(960, inf);
    L[5] = 0.5f;
    sender.ingest(L.data(), R.data(), 960);
    ASSERT_EQ(frames.size(), 1u);
    InboundFrame h;
    const std::vector<float> s = decode(frames[0], h);
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], i == 10 ? 0.5f : 0.0f) << i;
}

TEST_F(Sending, RateIndexClampsAndTheConverterFollows) {
    struct Case {
        int64_t index;
        int64_t rate;
        std::size_t frames;
        bool converter;
    } cases[] = {
        {2, 96000, 1920, true}, {1, 48000, 960, false}, {7, 96000, 1920, true},
        {-1, 44100, 882, true}, {0, 44100, 882, true},
    };
    for (const auto& c : cases) {
        sender.setSampleRate(c.index);
        frames.clear();
        capture(4800, 0.5f, 0.5f);  // 100 ms at the capture rate
        EXPECT_EQ(sender.sendRate(), c.rate);
        EXPECT_EQ(sender.converting(), c.converter);
        ASSERT_FALSE(frames.empty()) << c.index;
        InboundFrame h;
        const std::vector<float> s = decode(frames.back(), h);
        EXPECT_EQ(h.sampleRate, c.rate);
        EXPECT_EQ(h.frames, c.frames);
        EXPECT_NEAR(s[2 * (c.frames / 2)], 0.5f, 1e-4f);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "采样率切换 → 96000Hz，重采样=48000->96000"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "采样率切换 → 48000Hz，重采样=关"),
              lines.end());
}

TEST_F(Sending, CaptureRateOtherThanTheSendRateGoesThroughTheConverter) {
    sender.setCaptureRate(44100);
    EXPECT_EQ(sender.captureRate(), 44100);
    ASSERT_TRUE(sender.converting());
    for (int i = 0; i < 10; ++i) capture(441, 0.5f, 0.5f);  // 100 ms at 44.1 kHz
    // 4,410 input frames → 4,800 − 32 held back at 48 kHz → four whole packets.
    EXPECT_EQ(frames.size(), 4u);
    sender.setCaptureRate(48000);
    EXPECT_FALSE(sender.converting());
}

// A new call brings its format and rate; the capture of the call before may
// have run at another rate, but the new one reports its own once it starts.
TEST_F(Sending, ConfigureSetsFormatAndRateForANewCall) {
    sender.setCaptureRate(44100);
    sender.configure(3, 2);
    EXPECT_EQ(sender.captureRate(), 48000);
    EXPECT_EQ(sender.sendRate(), 96000);
    EXPECT_EQ(lines.back(), "采样率切换 → 96000Hz，重采样=48000->96000");
    capture(4800, 0.5f, 0.5f);
    ASSERT_FALSE(frames.empty());
    InboundFrame h;
    decode(frames.back(), h);
    EXPECT_EQ(h.format, 3);
    EXPECT_EQ(h.sampleRate, 96000);
    EXPECT_EQ(h.frames, 1920u);
}

// The hand-over to the connection runs outside the settings lock; a change that
// lands right then must not leave packets of the old length under the new rate.
TEST_F(Sending, ASettingsChangeDuringTheHandOverNeverMixesOldAndNew) {
    struct Case {
        const char* what;
        std::function<void(Sender&)> change;
        int64_t rateAfter;
    } cases[] = {
        {"rate up", [](Sender& b) { b.setSampleRate(2); }, 96000},
        {"rate down", [](Sender& b) { b.setSampleRate(0); }, 44100},
        {"a new call", [](Sender& b) { b.configure(1, 0); }, 44100},
    };
    for (const auto& c : cases) {
        Sender b;
        std::vector<std::vector<uint8_t>> sent;
        b.setPacketSink([&](Sender::Packet f) {
            sent.emplace_back(f.begin(), f.end());
            if (sent.size() == 1) c.change(b);  // while the first packet is being handed over
        });
        std::vector<float> L(4800, 0.25f), R(4800, -0.25f);
        b.ingest(L.data(), R.data(), 4800);  // five packets' worth at 48 kHz
        b.ingest(L.data(), R.data(), 4800);
        ASSERT_GE(sent.size(), 2u) << c.what;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            InboundFrame h;
            decode(sent[i], h);
            EXPECT_EQ(h.frames, static_cast<std::size_t>(samplesPerFrame(h.sampleRate)))
                << c.what << ", packet " << i << " at " << h.sampleRate << " Hz";
        }
        InboundFrame last;
        decode(sent.back(), last);
        EXPECT_EQ(last.sampleRate, c.rateAfter) << c.what;
    }
}
