/*
 * Checks the byte layout of audio packets in both directions: AudioBus::pack writes a two-byte
 * header (format code, rate index) and interleaved stereo samples, and readInbound parses the same
 * bytes behind a two-byte sender id into floats. The writer tests compare exact bytes and sizes,
 * the reader tests feed hand-built messages, and the round trip joins the two by putting a sender
 * id in front of packed output. The tests share only the small byte-building helpers and keep no
 * state between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "AudioBus.h"
#include "FrameCodec.h"

using namespace pl;

namespace {

using Bytes = std::vector<uint8_t>;

// Sample bytes of a one-frame outbound packet whose left and right are both x.
Bytes sampleBytes(float x, int fmt) {
    const Bytes frame = AudioBus::pack(&x, &x, fmt, 1, 1);
    // With one frame, the bytes after the two-byte header are one left and one right sample of
    // equal width, so half of them is one sample in whatever format was asked for.
    const std::size_t half = (frame.size() - 2) / 2;
    return Bytes(frame.begin() + 2, frame.begin() + 2 + static_cast<std::ptrdiff_t>(half));
}

// The sender id goes low byte first, so 0x1234 becomes 34 12. Nothing is checked here, which lets
// the cases pass unknown codes and cut-off payloads.
Bytes inbound(int sender, int fmt, int rateIdx, const Bytes& payload) {
    Bytes b(4 + payload.size());
    b[0] = static_cast<uint8_t>(sender & 0xff);
    b[1] = static_cast<uint8_t>(sender >> 8);
    b[2] = static_cast<uint8_t>(fmt);
    b[3] = static_cast<uint8_t>(rateIdx);
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return b;
}

}  // namespace

// Expected bytes are little-endian. In 24-bit, -1.0 scales by 8388607 to 0x800001, while -1.5 is
// clamped to 0x800000, one step lower. In 16-bit, -1.0 already gives -32768, and NaN or infinity
// becomes zero instead of a full-scale click.
TEST(FrameWriter, IntegerSamplesAreClampedAndRoundedAsOnTheWire) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x;
        int fmt;
        Bytes bytes;
    } cases[] = {
        {1.0f, 1, {0xFF, 0xFF, 0x7F}},
        {-1.0f, 1, {0x01, 0x00, 0x80}},
        {0.5f, 1, {0x00, 0x00, 0x40}},
        {0.0f, 1, {0x00, 0x00, 0x00}},
        {1.5f, 1, {0xFF, 0xFF, 0x7F}},
        {-1.5f, 1, {0x00, 0x00, 0x80}},
        {0.5f, 0, {0xFF, 0x3F}},
        {-0.5f, 0, {0x01, 0xC0}},
        {-1.0f, 0, {0x00, 0x80}},
        {1.0f, 0, {0xFF, 0x7F}},
        {nan, 0, {0x00, 0x00}},
        {INFINITY, 0, {0x00, 0x00}},
        {2.0f, 0, {0xFF, 0x7F}},
        {-3.0f, 0, {0x00, 0x80}},
        // 24-bit rounds to nearest, where 16-bit truncates
        {static_cast<float>(0.75 / 8388607.0), 1, {0x01, 0x00, 0x00}},
        {static_cast<float>(-0.75 / 8388607.0), 1, {0xFF, 0xFF, 0xFF}},
        {static_cast<float>(0.25 / 8388607.0), 1, {0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sampleBytes(c.x, c.fmt), c.bytes) << "x=" << c.x << " fmt=" << c.fmt;
}

// 0.99999 * 32767 is about 32766.67: truncation gives 32766 where rounding would give 32767. The
// negative side mirrors it.
TEST(FrameWriter, I16TruncatesTowardZero) {
    EXPECT_EQ(AudioBus::i16(0.5f), 16383);
    EXPECT_EQ(AudioBus::i16(-0.5f), -16383);
    EXPECT_EQ(AudioBus::i16(0.99999f), 32766);
    EXPECT_EQ(AudioBus::i16(-0.99999f), -32766);
}

TEST(FrameWriter, FloatFormatsAreUnclampedAndUnknownCodesWriteDoubles) {
    const float l[2] = {1.5f, -0.25f};
    const float r[2] = {-2.0f, 0.125f};
    for (int fmt : {2, 3, 9}) {
        const Bytes f = AudioBus::pack(l, r, fmt, 2, 2);
        // The header keeps the code as passed, even 9, although the samples are then written as
        // doubles.
        ASSERT_EQ(f[0], fmt);
        ASSERT_EQ(f[1], 2);
        if (fmt == 2) {
            ASSERT_EQ(f.size(), 2u + 2 * 8);
            float v[4];
            // The samples start at offset 2, which is not aligned for float or double, so they are
            // copied out rather than read through a cast pointer.
            std::memcpy(v, f.data() + 2, sizeof v);
            EXPECT_EQ(v[0], 1.5f);
            EXPECT_EQ(v[1], -2.0f);
            EXPECT_EQ(v[2], -0.25f);
            EXPECT_EQ(v[3], 0.125f);
        } else {
            ASSERT_EQ(f.size(), 2u + 2 * 16);
            double v[4];
            std::memcpy(v, f.data() + 2, sizeof v);
            EXPECT_EQ(v[0], 1.5);
            EXPECT_EQ(v[1], -2.0);
            EXPECT_EQ(v[2], -0.25);
            EXPECT_EQ(v[3], 0.125);
        }
    }
}

TEST(FrameWriter, TwentyMillisecondFramesAtEachRate) {
    EXPECT_EQ(samplesPerFrame(44100), 882);
    EXPECT_EQ(samplesPerFrame(48000), 960);
    EXPECT_EQ(samplesPerFrame(96000), 1920);
    // 20 ms at 20 Hz is less than one sample; the result is still at least 1, so a frame is never
    // empty.
    EXPECT_EQ(samplesPerFrame(20), 1);
    std::vector<float> z(1920, 0.1f);
    // 2 header bytes + 960 frames * 2 channels * 3 bytes = 5762.
    EXPECT_EQ(AudioBus::pack(z.data(), z.data(), 1, samplesPerFrame(48000), 1).size(), 5762u);
    EXPECT_EQ(AudioBus::pack(z.data(), z.data(), 3, samplesPerFrame(96000), 2).size(), 30722u);
    // Doubles at 96 kHz make the largest packet tested here, and it has to fit in the reserve.
    EXPECT_LE(30722u, kPackReserve);
    EXPECT_EQ(AudioBus::pack(z.data(), z.data(), 0, samplesPerFrame(44100), 0).size(),
              2u + 882 * 4);
}

// Under four bytes there is no full header and the message is ignored. With a header but less than
// one whole stereo frame the result is Empty, yet sender and rate are still filled in. Rate
// indexes outside 0 to 2 read as 48000, and leftover bytes are dropped: 13 bytes at 6 per 24-bit
// frame give 2 frames.
TEST(FrameReader, LengthsAndHeaders) {
    struct Case {
        Bytes msg;
        ReadResult result;
        int sender;
        int rate;
        std::size_t frames;
    } cases[] = {
        {{}, ReadResult::Ignored, 0, 0, 0},
        {{1, 2, 3}, ReadResult::Ignored, 0, 0, 0},
        {inbound(7, 1, 1, {}), ReadResult::Empty, 7, 48000, 0},
        {inbound(7, 0, 1, {1, 2, 3}), ReadResult::Empty, 7, 48000, 0},
        {inbound(0x1234, 0, 0, {0, 0, 0, 0}), ReadResult::Audio, 0x1234, 44100, 1},
        {inbound(65535, 2, 2, Bytes(16)), ReadResult::Audio, 65535, 96000, 2},
        {inbound(3, 1, 5, Bytes(13)), ReadResult::Audio, 3, 48000, 2},  // last byte ignored
        {inbound(3, 7, 1, Bytes(20)), ReadResult::Audio, 3, 48000, 1},  // code 7 → doubles
        {inbound(3, 255, 255, Bytes(15)), ReadResult::Empty, 3, 48000, 0},
    };
    for (const auto& c : cases) {
        std::vector<float> s;
        InboundFrame f;
        EXPECT_EQ(readInbound(c.msg.data(), c.msg.size(), s, f), c.result) << c.msg.size();
        // The zeros in the ignored rows are never compared, so the header fields are left open for
        // that result.
        if (c.result == ReadResult::Ignored) continue;
        EXPECT_EQ(f.sender, c.sender);
        EXPECT_EQ(f.sampleRate, c.rate);
        EXPECT_EQ(f.frames, c.frames);
        if (c.result == ReadResult::Audio) {
            EXPECT_EQ(s.size(), 2 * c.frames);
        }
    }
}

TEST(FrameReader, RoundTripsEveryFormatWithTheAsymmetricIntegerScales) {
    const float l[5] = {1.0f, -1.0f, 0.5f, 0.0f, -0.123456f};
    const float r[5] = {-1.0f, 1.0f, -0.5f, 0.25f, 0.654321f};
    for (int fmt = 0; fmt <= 3; ++fmt) {
        for (int rate = 0; rate <= 2; ++rate) {
            Bytes out = AudioBus::pack(l, r, fmt, 5, rate);
            // Sender 42, low byte first; the packed header then lands in bytes 2 and 3, where the
            // reader expects format and rate.
            Bytes in = {0x2A, 0x00};
            in.insert(in.end(), out.begin(), out.end());
            std::vector<float> s;
            InboundFrame f;
            ASSERT_EQ(readInbound(in.data(), in.size(), s, f), ReadResult::Audio);
            EXPECT_EQ(f.sender, 42);
            EXPECT_EQ(f.format, fmt);
            EXPECT_EQ(f.sampleRate, rateForIndex(rate));
            ASSERT_EQ(f.frames, 5u);
            // The integer formats may be off by about one step, from rounding or truncation plus
            // the differing scales. Both float formats must come back exactly, hence zero.
            const double tol = fmt == 0 ? 1.0 / 32767 : fmt == 1 ? 1.0 / 8388607 : 0.0;
            for (int i = 0; i < 5; ++i) {
                EXPECT_NEAR(s[2 * i], l[i], tol) << fmt;
                EXPECT_NEAR(s[2 * i + 1], r[i], tol) << fmt;
            }
            // Writing scales by 32767 but reading divides by 32768, so 1.0 returns slightly low.
            // In 16-bit, -1.0 is written as -32768 and survives exactly; in 24-bit it is written
            // as -8388607 and does not.
            if (fmt == 0) {
                EXPECT_EQ(s[0], 32767.0f / 32768.0f);
                EXPECT_EQ(s[1], -1.0f);
            } else if (fmt == 1) {
                EXPECT_EQ(s[0], 8388607.0f / 8388608.0f);
                EXPECT_EQ(s[1], -8388607.0f / 8388608.0f);
            }
        }
    }
}

TEST(FrameReader, NonFiniteFloatSamplesPlayAsSilence) {
    const float l[2] = {NAN, 0.5f};
    const float r[2] = {INFINITY, -INFINITY};
    for (int fmt : {2, 3}) {
        Bytes out = AudioBus::pack(l, r, fmt, 2, 1);
        Bytes in = {1, 0};
        in.insert(in.end(), out.begin(), out.end());
        std::vector<float> s;
        InboundFrame f;
        ASSERT_EQ(readInbound(in.data(), in.size(), s, f), ReadResult::Audio);
        // Each bad sample is silenced alone: the finite 0.5 between them is kept.
        EXPECT_EQ(s, (std::vector<float>{0.0f, 0.0f, 0.5f, 0.0f})) << fmt;
    }
    // a finite double beyond float range narrows to infinity: also silence
    const double big[2] = {1e300, -0.5};
    // Built by hand because the float inputs given to pack cannot hold 1e300: sender 1, format 3
    // (doubles), rate index 1.
    Bytes in = {1, 0, 3, 1};
    in.resize(4 + sizeof big);
    std::memcpy(in.data() + 4, big, sizeof big);
    std::vector<float> s;
    InboundFrame f;
    ASSERT_EQ(readInbound(in.data(), in.size(), s, f), ReadResult::Audio);
    EXPECT_EQ(s, (std::vector<float>{0.0f, -0.5f}));
}
