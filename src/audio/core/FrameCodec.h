#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FrameLayout.h"

// Writing and reading the binary audio frames whose layout FrameLayout.h
// gives.
namespace pl {

// The audio core names the layout's parts as its own.
using wire::FormatCode;
using enum wire::FormatCode;
using wire::bytesPerSampleFrame;
using wire::kDefaultFormat;
using wire::kDefaultRateIndex;
using wire::kInboundHeader;
using wire::kOutboundHeader;
using wire::rateForIndex;
using wire::samplesPerFrame;

inline constexpr std::size_t kPackReserve = wire::kMaxOutboundFrameBytes;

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
