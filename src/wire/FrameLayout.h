#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

// The binary audio frame on the room connection, as client and relay read it.
//
// Outbound (client → relay): [format code][rate index][samples…]
// Inbound  (relay → client): [sender id, u16 LE][format code][rate index][samples…]
// Samples are interleaved stereo, little-endian. A sender puts 20 ms in a frame
// by default, or less (down to 2.5 ms) for lower latency; readers take the
// length from the message itself.
namespace pl::wire {

enum FormatCode : int { kFmtI16 = 0, kFmtI24 = 1, kFmtF32 = 2, kFmtF64 = 3 };

// Bytes of one stereo sample frame, by format code.
inline constexpr std::array<int, 4> kBytesPerSampleFrame = {4, 6, 8, 16};
// Sample rates in Hz, by rate index.
inline constexpr std::array<int, 3> kSampleRates = {44100, 48000, 96000};

inline constexpr int kFormatCount = static_cast<int>(kBytesPerSampleFrame.size());
inline constexpr int kRateCount = static_cast<int>(kSampleRates.size());
inline constexpr int kMaxBytesPerSampleFrame =
    *std::max_element(kBytesPerSampleFrame.begin(), kBytesPerSampleFrame.end());
inline constexpr int kMaxSampleRate = *std::max_element(kSampleRates.begin(), kSampleRates.end());

inline constexpr int kDefaultFormat = kFmtI24;
inline constexpr int kDefaultRateIndex = 1;
// Frames a second at the default 20 ms, and at the shortest frame a sender
// may choose (2.5 ms).
inline constexpr int kFramesPerSecond = 50;
inline constexpr int kMaxFramesPerSecond = 400;

inline constexpr std::size_t kOutboundHeader = 2;
// The relay puts the sender's member id in front of the outbound frame.
inline constexpr std::size_t kSenderIdBytes = 2;
inline constexpr std::size_t kInboundHeader = kSenderIdBytes + kOutboundHeader;
inline constexpr int kMaxMemberId = (1 << (8 * kSenderIdBytes)) - 1;

// Readers never refuse a header: a rate index outside the table reads as the
// default rate, a format code outside it as 64-bit float.
constexpr int rateForIndex(int index) {
    return index >= 0 && index < kRateCount ? kSampleRates[index] : kSampleRates[kDefaultRateIndex];
}
constexpr int bytesPerSampleFrame(int code) {
    return code >= 0 && code < kFormatCount ? kBytesPerSampleFrame[code]
                                            : kBytesPerSampleFrame[kFmtF64];
}
// One frame's sample frames at the given rate when `framesPerSecond` frames
// make a second (20 ms by default), at least one. 44.1 kHz does not divide
// into 2.5 ms: its frames round down and come a little more often.
constexpr int samplesPerFrame(int sampleRate, int framesPerSecond = kFramesPerSecond) {
    return std::max(1, sampleRate / std::max(1, framesPerSecond));
}

// The largest frame a sender makes: 20 ms of 64-bit floats at 96 kHz.
inline constexpr std::size_t kLargestOutboundFrame =
    kOutboundHeader +
    static_cast<std::size_t>(samplesPerFrame(kMaxSampleRate) * kMaxBytesPerSampleFrame);
// The most the relay passes on in one frame, and what a writer reserves for
// one: a round figure above the largest frame.
inline constexpr std::size_t kMaxOutboundFrameBytes = 32768;
static_assert(kLargestOutboundFrame <= kMaxOutboundFrameBytes);

}  // namespace pl::wire
