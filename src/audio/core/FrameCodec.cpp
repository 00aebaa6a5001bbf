/*
 * Turns planar float audio into byte frames, and received byte frames back into interleaved
 * floats. The format code in the header picks the sample width in both directions, so the payload
 * loops must step by exactly what bytesPerSampleFrame reports. No state is kept between calls; the
 * caller owns the buffers. The integer scales differ by one: writing multiplies by the largest
 * positive value, reading divides by the power of two above it.
 */
#include "FrameCodec.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace pl {

static_assert(std::endian::native == std::endian::little,
              "frames are little-endian; the codec copies floats as they lie in memory");

int16_t toI16(float x) {
    // Tested before the range checks, so both infinities become 0 rather than full scale.
    if (!std::isfinite(x)) return 0;
    if (x >= 1.0f) return 32767;
    if (x <= -1.0f) return -32768;
    // Truncates toward zero: 0.5 gives 16383.5 and is stored as 16383.
    return static_cast<int16_t>(static_cast<double>(x) * 32767.0);
}

namespace {

int32_t toI24(float x) {
    // Not reachable from the capture path (it zeroes non-finite samples), but
    // converting NaN to an integer would be undefined.
    if (std::isnan(x)) return 0;
    const double v = std::round(static_cast<double>(x) * 8388607.0);  // halves away from zero
    // Infinities and overshoots saturate here. An input of 1.0 gives 8388607 and -1.0 gives
    // -8388607; only inputs below -1.0 reach -8388608.
    if (v >= 8388608.0) return 8388607;
    if (v < -8388608.0) return -8388608;
    return static_cast<int32_t>(v);
}

inline void put16(uint8_t* p, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
}

inline void put24(uint8_t* p, int32_t v) {
    // toI24 keeps values within 24 bits, so the dropped top byte holds only copies of the sign; -1
    // becomes FF FF FF.
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
}

}  // namespace

void packFrameInto(std::vector<uint8_t>& out, const float* left, const float* right, int fmt,
                   std::size_t n, int rateIndex) {
    const std::size_t bpf = static_cast<std::size_t>(bytesPerSampleFrame(fmt));
    const std::size_t start = out.size();
    out.resize(start + kOutboundHeader + n * bpf);
    // Taken after the resize, which may move the storage; `start` is an offset for the same
    // reason.
    uint8_t* p = out.data() + start;
    *p++ = static_cast<uint8_t>(fmt);
    *p++ = static_cast<uint8_t>(rateIndex);
    switch (fmt) {
        case kFmtI16:
            for (std::size_t i = 0; i < n; ++i, p += 4) {
                put16(p, toI16(left[i]));
                put16(p + 2, toI16(right[i]));
            }
            break;
        case kFmtI24:
            for (std::size_t i = 0; i < n; ++i, p += 6) {
                put24(p, toI24(left[i]));
                put24(p + 3, toI24(right[i]));
            }
            break;
        case kFmtF32:
            for (std::size_t i = 0; i < n; ++i, p += 8) {
                std::memcpy(p, &left[i], 4);
                std::memcpy(p + 4, &right[i], 4);
            }
            break;
        default:
            // Relies on bytesPerSampleFrame giving 16 for the codes that land here, since the
            // space was sized from it.
            for (std::size_t i = 0; i < n; ++i, p += 16) {
                const double l = left[i], r = right[i];
                std::memcpy(p, &l, 8);
                std::memcpy(p + 8, &r, 8);
            }
            break;
    }
}

std::vector<uint8_t> packFrame(const float* left, const float* right, int fmt, std::size_t n,
                               int rateIndex) {
    std::vector<uint8_t> out;
    out.reserve(kPackReserve);
    packFrameInto(out, left, right, fmt, n, rateIndex);
    return out;
}

ReadResult readInbound(const uint8_t* data, std::size_t len, std::vector<float>& samples,
                       InboundFrame& frame) {
    if (len < kInboundHeader) return ReadResult::Ignored;
    frame.sender = data[0] | (data[1] << 8);
    frame.format = data[2];
    frame.sampleRate = rateForIndex(data[3]);
    const std::size_t bpf = static_cast<std::size_t>(bytesPerSampleFrame(frame.format));
    // Rounds down, so a trailing partial sample frame is ignored: 43 payload bytes at 4 per frame
    // give 10.
    const std::size_t n = (len - kInboundHeader) / bpf;
    frame.frames = n;
    // The fields of `frame` are filled in by now, but `samples` still holds whatever it held
    // before.
    if (n < 1) return ReadResult::Empty;

    const std::size_t count = 2 * n;
    samples.resize(count);
    const uint8_t* p = data + kInboundHeader;
    float* out = samples.data();
    switch (frame.format) {
        case kFmtI16:
            for (std::size_t i = 0; i < count; ++i, p += 2) {
                const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
                out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
            break;
        case kFmtI24:
            for (std::size_t i = 0; i < count; ++i, p += 3) {
                const int32_t raw = p[0] | (p[1] << 8) | (p[2] << 16);
                // 0xFFFFFF turns into 0x7FFFFF, and minus 0x800000 that is -1; 0x7FFFFF turns into
                // 0xFFFFFF and ends as 8388607.
                const int32_t v = (raw ^ 0x800000) - 0x800000;  // sign-extend bit 23
                out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
            }
            break;
        case kFmtF32:
            std::memcpy(out, p, count * 4);
            break;
        default:
            for (std::size_t i = 0; i < count; ++i, p += 8) {
                double d;
                std::memcpy(&d, p, 8);
                out[i] = static_cast<float>(d);
            }
            break;
    }
    // Checked after narrowing, so a double too large for a float, which turns into infinity, is
    // silenced too. The integer formats cannot produce either value.
    if (frame.format != kFmtI16 && frame.format != kFmtI24) {
        // A NaN or infinity from one peer would poison the whole mix (and the
        // resampler's history); play it as silence instead.
        for (std::size_t i = 0; i < count; ++i)
            if (!std::isfinite(out[i])) out[i] = 0.0f;
    }
    return ReadResult::Audio;
}

}  // namespace pl
