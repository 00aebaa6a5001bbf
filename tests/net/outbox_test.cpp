// The queue between the send thread and the connection: order, bounds and
// reuse of its buffers.
#include "AudioOutbox.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace pl
