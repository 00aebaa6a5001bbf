// The send thread behind a capture stream: frames the capture ring had to drop
// because the send thread fell behind reach the log, every one of them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "AudioBus.h"
#include "RingFeeder.h"

using namespace pl;

namespace {

// A connection whose send can be held up, as a stalled send thread would be.
struct HeldSender {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false, inSend = false;
    std::vector<std::string> lines;

    void attach(AudioBus& bus) {
        bus.sender().setPacketSink([this](pl::Sender::Packet) {
            std::unique_lock g(m);
            inSend = true;
            cv.notify_all();
            cv.wait(g, [this] { return !hold; });
            inSend = false;
        });
        bus.setLog([this](const std::string& l) {
            std::lock_guard g(m);
            lines.push_back(l);
            cv.notify_all();
        });
    }
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock g(m);
        return cv.wait_for(g, std::chrono::seconds(10), pred);
    }
    void release() {
        std::lock_guard g(m);
        hold = false;
        cv.notify_all();
    }
    uint64_t reported() {
        std::lock_guard g(m);
        return reportedLocked();
    }
    // Frames reported dropped, added up over every overflow line.
    uint64_t reportedLocked() const {
        static const std::regex count("采集缓冲区溢出：丢弃 ([0-9]+) 帧");
        uint64_t sum = 0;
        std::smatch hit;
        for (const std::string& l : lines)
            if (std::regex_search(l, hit, count)) sum += std::stoull(hit[1]);
        return sum;
    }
};

}  // namespace

TEST(RingFeeder, FramesDroppedWhileTheSendThreadIsStuckAreAllLogged) {
    AudioBus bus;
    HeldSender link;
    link.attach(bus);
    RingFeeder feeder;
    struct Unhold {  // a failed check must not leave the send thread stuck
        HeldSender& s;
        ~Unhold() { s.release(); }
    } unhold{link};
    feeder.start(bus);
    std::vector<float> l(20000, 0.1f), r(20000, 0.1f);

    // Two stalls, the second soon after the first: the first is logged at once,
    // the second at the latest when the capture stops.
    const std::size_t excess[] = {1000, 500};
    uint64_t expected = 0;
    for (std::size_t e : excess) {
        {
            std::lock_guard g(link.m);
            link.hold = true;
        }
        feeder.ring().push(l.data(), r.data(), 960);  // one packet: the send thread stops in it
        ASSERT_TRUE(link.waitFor([&] { return link.inSend; }));
        ASSERT_EQ(feeder.ring().available(), 0u);
        const std::size_t room = 16384;
        EXPECT_EQ(feeder.ring().push(l.data(), r.data(), room + e), room);
        expected += e;
        link.release();
        if (e == excess[0]) {
            ASSERT_TRUE(link.waitFor([&] { return link.reportedLocked() == e; }));
        }
    }
    feeder.stop();
    EXPECT_EQ(feeder.ring().dropped, expected);
    EXPECT_EQ(link.reported(), expected);
}
