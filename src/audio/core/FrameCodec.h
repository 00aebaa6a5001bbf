#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Binary audio frames on the room connection.
//
// Outbound (client → service): [format code][rate index][samples…]
// Inbound  (service → client): [sender id, u16 LE][format code][rate index][samples…]
// Samples are interleaved stereo, little-endian.
namespace pl {

enum FormatCode : int { kFmtI16 = 0, kFmtI24 = 1, kFmtF32 = 2, kFmtF64 = 3 };

inline constexpr int kDefaultFormat = kFmtI24;
inline constexpr int kDefaultRateIndex = 1;
inline constexpr std::size_t kOutboundHeader = 2;
inline constexpr std::size_t kInboundHeader = 4;
// Room for the largest outbound frame (64-bit float at 96 kHz: 30722 bytes).
inline constexpr std::size_t kPackReserve = 32768;

// 44100, 48000 or 96000; any index above 2 (or below 0) reads as 48000.
int rateForIndex(int index);
// 4, 6, 8, or 16 for every code other than 0, 1 and 2.
int bytesPerSampleFrame(int code);
// 20 ms of sample frames at the given rate, at least one.
int samplesPerFrame(int sampleRate);

// Sample conversion of format code 0.
int16_t toI16(float x);

// Appends one outbound frame to `out`: header, then left[i], right[i] for
// i < n. Codes outside 0..2 are written as 64-bit floats.
void packFrameInto(std::vector<uint8_t>& out, const float* left, const float* right, int fmt,
                   std::size_t n, int rateIndex);
std::vector<uint8_t> packFrame(const float* left, const float* right, int fmt, std::size_t n,
                               int rateIndex);

struct InboundFrame {
    int sender = 0;          // member id of the sender
    int format = 0;          // format code as received
    int sampleRate = 0;      // Hz, from the rate index
    std::size_t frames = 0;  // sample frames decoded
};

enum class ReadResult {
    Ignored,  // shorter than the header: not a frame, not counted
    Empty,    // counted as a received frame, but holds no whole sample frame
    Audio,    // counted, and `samples` holds 2 × frames interleaved floats
};

// Decodes one inbound message. Never fails: short messages, unknown codes and
// rate indexes are handled as the format prescribes. `samples` is resized to
// exactly 2 × frames on Audio; reusing it across calls avoids allocation.
ReadResult readInbound(const uint8_t* data, std::size_t len, std::vector<float>& samples,
                       InboundFrame& frame);

}  // namespace pl
