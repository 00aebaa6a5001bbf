// Feeds arbitrary messages to the inbound frame reader and checks what it
// promises: it never fails, its frame count follows the message length, and
// what it hands on is finite and, for integer formats, within full scale.
// The same bytes, read as float samples, also go through the writer and back.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FrameCodec.h"

using namespace pl;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void readerInvariants(const uint8_t* data, size_t size) {
    std::vector<float> samples;
    InboundFrame f;
    const ReadResult r = readInbound(data, size, samples, f);
    if (size < 4) {
        check(r == ReadResult::Ignored);
        return;
    }
    const size_t bpf = static_cast<size_t>(bytesPerSampleFrame(data[2]));
    check(f.frames == (size - 4) / bpf);
    check(f.sender == (data[0] | (data[1] << 8)));
    check(f.sampleRate == 44100 || f.sampleRate == 48000 || f.sampleRate == 96000);
    check((r == ReadResult::Audio) == (f.frames >= 1));
    if (r != ReadResult::Audio) return;
    check(samples.size() == 2 * f.frames);
    for (float x : samples) {
        check(std::isfinite(x));
        if (f.format == kFmtI16 || f.format == kFmtI24) check(x >= -1.0f && x < 1.0f);
    }
}

void roundTrip(const uint8_t* data, size_t size) {
    if (size < 2 + 8) return;
    const int fmt = data[0] % 4;
    const int rate = data[1] % 3;
    const size_t n = (size - 2) / 8;
    std::vector<float> l(n), r(n);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(&l[i], data + 2 + 8 * i, 4);
        std::memcpy(&r[i], data + 2 + 8 * i + 4, 4);
        // the capture path never sends non-finite samples
        if (!std::isfinite(l[i])) l[i] = 0;
        if (!std::isfinite(r[i])) r[i] = 0;
    }
    std::vector<uint8_t> msg = {0x34, 0x12};
    packFrameInto(msg, l.data(), r.data(), fmt, n, rate);
    std::vector<float> back;
    InboundFrame f;
    check(readInbound(msg.data(), msg.size(), back, f) == ReadResult::Audio);
    check(f.sender == 0x1234 && f.format == fmt && f.frames == n);
    check(f.sampleRate == rateForIndex(rate));
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float in = c ? r[i] : l[i];
            const float out = back[2 * i + c];
            if (fmt == kFmtF32) {
                check(out == in);
            } else if (fmt == kFmtF64) {
                check(out == in);
            } else {
                const double clamped = std::fmax(-1.0, std::fmin(1.0, in));
                const double tol = fmt == kFmtI16 ? 2.0 / 32767 : 2.0 / 8388607;
                check(std::fabs(out - clamped) <= tol);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readerInvariants(data, size);
    roundTrip(data, size);
    return 0;
}
