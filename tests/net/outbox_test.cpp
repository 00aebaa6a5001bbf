// The queue between the send thread and the connection: order, bounds and
// reuse of its buffers; and the send thread's whole part of the send path
// allocating nothing per frame.
#include "AudioOutbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "Sender.h"

// Every allocation of this program is counted per thread.
namespace {
thread_local long tAllocations = 0;
}
void* operator new(std::size_t n) {
    ++tAllocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace pl {
namespace {

QByteArray bytes(std::size_t n, char fill) {
    return QByteArray(static_cast<qsizetype>(n), fill);
}

void push(AudioOutbox& box, const QByteArray& b, int dropped) {
    const auto r = box.push(reinterpret_cast<const uint8_t*>(b.constData()), std::size_t(b.size()));
    EXPECT_EQ(r.dropped, dropped) << b.size() << " bytes of " << b.front();
}

std::string drain(AudioOutbox& box) {
    std::string out;
    QByteArray f;
    while (box.pop(f)) out += std::string(1, f.front()) + std::to_string(f.size()) + " ";
    return out;
}

TEST(AudioOutbox, KeepsOrderAndDropsTheOldestBeyondItsBounds) {
    AudioOutbox box(3, 100);
    EXPECT_TRUE(box.push(nullptr, 0).wasEmpty);
    QByteArray none;
    ASSERT_TRUE(box.pop(none));
    EXPECT_TRUE(none.isEmpty());

    struct Step {
        std::size_t size;
        char fill;
        int dropped;
    };
    // Three frames at most, 100 bytes at most; the newest always stays.
    const Step steps[] = {{10, 'a', 0}, {20, 'b', 0}, {30, 'c', 0}, {5, 'd', 1},
                          {60, 'e', 1}, {150, 'f', 3}, {1, 'g', 1}};
    for (const Step& s : steps) push(box, bytes(s.size, s.fill), s.dropped);
    EXPECT_EQ(box.queuedFrames(), 1u);
    EXPECT_EQ(box.queuedBytes(), 1u);
    EXPECT_EQ(drain(box), "g1 ");

    push(box, bytes(40, 'h'), 0);
    push(box, bytes(40, 'i'), 0);
    EXPECT_FALSE(box.push(reinterpret_cast<const uint8_t*>("jj"), 2).wasEmpty);
    EXPECT_EQ(drain(box), "h40 i40 j2 ");
    EXPECT_EQ(box.queuedBytes(), 0u);

    push(box, bytes(7, 'k'), 0);
    box.clear();
    EXPECT_EQ(drain(box), "");
}

// A steady stream of short frames, each taken as soon as it is put in:
// two buffers, the one waiting and the one just sent, carry them all.
TEST(AudioOutbox, ASteadyStreamReusesTwoBuffers) {
    AudioOutbox box(1024, 1 << 20);
    const QByteArray frame = bytes(724, 'x');  // 2.5 ms of 24-bit stereo at 48 kHz, as sent
    QByteArray sending;
    std::set<const char*> seen;
    for (int i = 0; i < 4000; ++i) {
        const auto r =
            box.push(reinterpret_cast<const uint8_t*>(frame.constData()), std::size_t(frame.size()));
        ASSERT_TRUE(r.wasEmpty);
        ASSERT_TRUE(box.pop(sending));
        ASSERT_EQ(sending, frame);
        seen.insert(sending.constData());
    }
    EXPECT_LE(seen.size(), 2u);
}

// Capture callbacks of 10 ms cut into 2.5 ms frames, packed and handed to
// the outbox, which the connection empties: once running, no frame costs an
// allocation on the send thread.
TEST(SendPath, AllocatesNothingPerFrame) {
    Sender sender;
    sender.configure(wire::kFmtI24, 1, wire::kMaxFramesPerSecond);
    AudioOutbox box(1024, 1 << 20);
    long frames = 0;
    sender.setPacketSink([&](Sender::Packet p) {
        box.push(p.data(), p.size());
        ++frames;
    });
    QByteArray sending;
    std::vector<float> l(480), r(480);
    int n = 0;
    const auto second = [&] {
        for (int cb = 0; cb < 100; ++cb) {
            for (std::size_t i = 0; i < l.size(); ++i, ++n)
                l[i] = r[i] = 0.3f * std::sin(0.0576f * float(n % 48000));
            sender.ingest(l.data(), r.data(), static_cast<int64_t>(l.size()));
            while (box.pop(sending)) {
            }
        }
    };
    second();  // the first second sizes the buffers
    const long before = tAllocations, framesBefore = frames;
    for (int s = 0; s < 10; ++s) second();
    EXPECT_EQ(frames - framesBefore, 4000);
    EXPECT_EQ(tAllocations - before, 0);
}

}  // namespace
}  // namespace pl
