// The three threads that meet at the mixer, at their real pace: the network
// thread writing frames for several members, the render thread draining in
// 256-frame blocks, and the main thread reading levels and dropping a member.
// Built under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "CaptureRing.h"
#include "FrameCodec.h"
#include "Mixer.h"
#include "Sender.h"

using namespace std::chrono;
using pl::Mixer;
using pl::Sender;

namespace {

constexpr int kFrame = 960;
constexpr int kFrames = 150;               // 3 s at 50 frames per second
constexpr float kStep = 1.0f / 262144.0f;  // counters stay exact in float

// Member 1 sends a running sample counter on the left channel (and 0.5 on
// the right, so the counter reads back from the scaled mix) while others
// come, are converted and are dropped; returns the counters heard.
std::vector<float> playThreeThreads(Mixer::BufferMode mode, int& seenMember1Out) {
    Mixer mixer;
    mixer.setBufferMode(mode);
    std::atomic<bool> done{false};
    std::atomic<int> seenMember1{0};

    std::thread network([&] {
        std::vector<float> counted(2 * kFrame), silent(2 * kFrame, 0.0f), slow(2 * 882, 0.0f);
        const auto start = steady_clock::now();
        for (int f = 0; f < kFrames; ++f) {
            std::this_thread::sleep_until(start + milliseconds(20) * f);
            // Member 1: left carries a running counter, right a reference so
            // the counter can be read back from the scaled mix.
            for (int i = 0; i < kFrame; ++i) {
                counted[2 * i] = static_cast<float>(f * kFrame + i + 1) * kStep;
                counted[2 * i + 1] = 0.5f;
            }
            mixer.incoming(1, 48000, counted.data(), kFrame);
            mixer.incoming(2, 48000, silent.data(), kFrame);
            mixer.incoming(3, 44100, slow.data(), 882);       // through a converter
            mixer.incoming(9, 48000, silent.data(), kFrame);  // dropped now and then
        }
        done = true;
    });

    std::vector<float> heard;
    heard.reserve(kFrames * kFrame);
    std::thread render([&] {
        std::vector<float> l(256), r(256);
        const auto start = steady_clock::now();
        const auto block = nanoseconds(256 * 1'000'000'000LL / 48000);
        for (int b = 0; !done || b * 256 < kFrames * kFrame; ++b) {
            std::this_thread::sleep_until(start + block * b);
            mixer.render(l.data(), r.data(), 256);
            for (int i = 0; i < 256; ++i)
                if (r[i] != 0.0f) heard.push_back(l[i] / r[i] * 0.5f / kStep);
            if (b > 4 * kFrames * kFrame / 256) break;  // never hang
        }
    });

    std::thread control([&] {
        int tick = 0;
        while (!done) {
            std::this_thread::sleep_for(milliseconds(10));
            for (const Mixer::Level& lv : mixer.levels())
                if (lv.member == 1 && mixer.idOf(lv.slot) == 1) seenMember1++;
            if (++tick % 10 == 0) mixer.drop(9);
            (void)mixer.takeOutPeak();
            (void)mixer.renderWaits();
        }
    });

    network.join();
    control.join();
    render.join();
    seenMember1Out = seenMember1.load();
    return heard;
}

}  // namespace

TEST(MixerThreads, NoSampleOfASteadySenderIsLostOrRepeated) {
    int seenMember1 = 0;
    const std::vector<float> heard = playThreeThreads(Mixer::BufferMode::Fixed, seenMember1);
    ASSERT_GT(heard.size(), static_cast<std::size_t>(kFrame));
    long expected = std::lround(heard[0]);
    EXPECT_EQ(expected, 1) << "playback starts at the first sample";
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const long got = std::lround(heard[i]);
        ASSERT_EQ(got, expected) << "at played frame " << i;
        ++expected;
    }
    // Everything but the start threshold still buffered when sending stopped is played.
    EXPECT_GE(heard.size(), static_cast<std::size_t>(kFrames * kFrame - 1920 - 256));
    EXPECT_GT(seenMember1, 0);
}

// The adaptive buffer converts every member a hair off nominal and may fade
// over a late frame when the machine is loaded, so samples are not exact
// here; what is heard is the sender's audio, up to near its end.
TEST(MixerThreads, AdaptiveBufferPlaysTheSenderToNearItsEndUnderThreeThreads) {
    int seenMember1 = 0;
    const std::vector<float> heard = playThreeThreads(Mixer::BufferMode::Auto, seenMember1);
    ASSERT_GT(heard.size(), static_cast<std::size_t>(kFrame));
    float most = 0.0f;
    for (float v : heard) {
        ASSERT_GT(v, 0.0f);
        ASSERT_LE(v, static_cast<float>(kFrames * kFrame) + 1.0f);
        most = std::max(most, v);
    }
    EXPECT_GT(most, static_cast<float>(kFrames * kFrame - 4800));
    EXPECT_GT(seenMember1, 0);
}

// The settings popup changes the send rate from another thread while the send
// thread packs and hands over packets: every packet is whole under one rate.
TEST(SenderThreads, RateChangesFromAnotherThreadNeverMakeAMislabelledPacket) {
    Sender sender;
    std::vector<std::pair<int64_t, std::size_t>> sent;  // (rate, frames), send thread only
    sender.setPacketSink([&](Sender::Packet f) {
        std::vector<uint8_t> in = {1, 0};
        in.insert(in.end(), f.begin(), f.end());
        std::vector<float> s;
        pl::InboundFrame h;
        if (pl::readInbound(in.data(), in.size(), s, h) == pl::ReadResult::Audio)
            sent.emplace_back(h.sampleRate, h.frames);
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // widens the window
    });
    std::atomic<bool> done{false};
    std::thread settings([&] {
        for (int i = 0; !done; ++i) {
            sender.setSampleRate(i % 3);
            std::this_thread::yield();
        }
    });
    // 100 ms per call: several packets each, so a change can land between two.
    std::vector<float> l(4800, 0.25f), r(4800, -0.25f);
    for (int cb = 0; cb < 100; ++cb) sender.ingest(l.data(), r.data(), 4800);
    done = true;
    settings.join();

    ASSERT_FALSE(sent.empty());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(sent[i].second,
                  static_cast<std::size_t>(pl::samplesPerFrame(static_cast<int>(sent[i].first))))
            << "packet " << i << " at " << sent[i].first << " Hz";
}

// The controller clears the send when its connection goes away, while the
// send thread keeps packing: from then on the old send is never entered.
TEST(SenderThreads, AClearedSinkIsNeverEnteredAgain) {
    Sender sender;
    std::atomic<int> metered{0};
    sender.setLevelListener([&](float) { metered++; });
    int handed = 0;  // send thread only, until the sink is cleared
    sender.setPacketSink([&](Sender::Packet) { ++handed; });
    std::atomic<bool> done{false};
    std::thread send([&] {
        std::vector<float> l(960, 0.1f), r(960, 0.1f);
        while (!done) sender.ingest(l.data(), r.data(), 960);
    });
    const auto waitForPackets = [&](int count) {
        const auto deadline = steady_clock::now() + seconds(20);
        while (metered < count && steady_clock::now() < deadline) std::this_thread::yield();
        return metered >= count;
    };
    EXPECT_TRUE(waitForPackets(20));
    sender.setPacketSink(nullptr);
    const int atClear = handed;
    EXPECT_TRUE(waitForPackets(metered + 20));  // the send thread went on packing
    EXPECT_EQ(handed, atClear);
    EXPECT_GT(atClear, 0);
    EXPECT_FALSE(sender.hasPacketSink());
    done = true;
    send.join();
}

TEST(CaptureRingThreads, HandsEveryFrameOverInOrder) {
    pl::CaptureRing ring(4096);
    constexpr int kTotal = 300000;
    std::thread producer([&] {
        std::vector<float> l(1024), r(1024);
        int next = 0, size = 1;
        while (next < kTotal) {
            const int n = std::min(size, kTotal - next);
            for (int i = 0; i < n; ++i) {
                l[i] = static_cast<float>(next + i);
                r[i] = -static_cast<float>(next + i);
            }
            int done = 0;
            while (done < n) {  // the test's producer retries; the audio callback never would
                done += static_cast<int>(
                    ring.push(l.data() + done, r.data() + done, std::size_t(n - done)));
                if (done < n) std::this_thread::yield();
            }
            next += n;
            size = size * 7 % 1023 + 1;
        }
    });
    std::vector<float> l(512), r(512);
    int expected = 0;
    while (expected < kTotal) {
        ring.wait();
        const std::size_t n = ring.pop(l.data(), r.data(), l.size());
        for (std::size_t i = 0; i < n; ++i, ++expected) {
            ASSERT_EQ(l[i], static_cast<float>(expected));
            ASSERT_EQ(r[i], -static_cast<float>(expected));
        }
    }
    producer.join();
    EXPECT_EQ(ring.available(), 0u);
}

TEST(CaptureRingThreads, AFullRingDropsNewFramesAndCountsThem) {
    pl::CaptureRing ring(1000);  // rounds up to 1024
    std::vector<float> x(1500, 1.0f);
    EXPECT_EQ(ring.push(x.data(), x.data(), 1500), 1024u);
    EXPECT_EQ(ring.dropped, 476u);
    std::vector<float> l(2000), r(2000);
    EXPECT_EQ(ring.pop(l.data(), r.data(), 2000), 1024u);
    EXPECT_EQ(ring.pop(l.data(), r.data(), 2000), 0u);
}

// The room tap between four threads: the network and send threads feed a
// member and the own voice, the render hands every block on, the mix node's
// thread pulls at its own pace and the recorder drains the queue. The member's
// track reaches the recorder without a sample lost or repeated, on one
// unbroken timeline.
TEST(TapThreads, TheRecorderGetsEveryBlockWhileTheNodeAndOwnVoiceRunAlongside) {
    Mixer mixer;
    mixer.setBufferMode(Mixer::BufferMode::Fixed);
    pl::RoomTap& tap = mixer.tap();
    tap.arm();
    std::atomic<bool> done{false}, rendered{false};

    std::thread network([&] {
        std::vector<float> counted(2 * kFrame), own(kFrame, 0.01f);
        const auto start = steady_clock::now();
        for (int f = 0; f < kFrames; ++f) {
            std::this_thread::sleep_until(start + milliseconds(20) * f);
            for (int i = 0; i < kFrame; ++i) {
                counted[2 * i] = static_cast<float>(f * kFrame + i + 1) * kStep;
                counted[2 * i + 1] = 0.5f;
            }
            mixer.incoming(1, 48000, counted.data(), kFrame);
            if (tap.wantsOwnVoice()) tap.sent(own.data(), own.data(), kFrame);
        }
        done = true;
    });
    std::thread render([&] {
        std::vector<float> l(256), r(256);
        const auto start = steady_clock::now();
        const auto block = nanoseconds(256 * 1'000'000'000LL / 48000);
        for (int b = 0; b < kFrames * kFrame / 256 + 40; ++b) {
            std::this_thread::sleep_until(start + block * b);
            mixer.render(l.data(), r.data(), 256);
        }
        rendered = true;
    });
    std::thread node([&] {
        std::vector<float> l(480), r(480);
        for (int tick = 0; !rendered; ++tick) {
            std::this_thread::sleep_for(milliseconds(10));
            tap.setNodeLive(tick % 50 < 40);
            tap.setNodeIncludesOwn(tick % 7 != 0);
            tap.pullNode(l.data(), r.data(), 480);
        }
        tap.setNodeLive(false);
    });

    std::vector<float> track;
    int64_t next = 0;
    bool contiguous = true;
    std::vector<float> l(pl::RoomTap::kMaxBlock), r(pl::RoomTap::kMaxBlock);
    auto drain = [&] {
        pl::RoomTap::Block b;
        while (tap.popBlock(b)) {
            contiguous &= b.position == next;
            next = b.position + b.frames;
            tap.popMix(l.data(), r.data(), b.frames);
            tap.popOwn(l.data(), r.data(), b.frames);
            for (int s = 0; s < pl::RoomTap::kSlots; ++s) {
                if (!(b.heard & (1u << s))) continue;
                tap.popMember(s, l.data(), r.data(), b.frames);
                if (b.members[static_cast<std::size_t>(s)] != 1) continue;
                for (std::size_t i = 0; i < b.frames; ++i)
                    if (l[i] != 0.0f) track.push_back(l[i] / kStep);
            }
        }
    };
    while (!rendered) {
        std::this_thread::sleep_for(milliseconds(30));
        drain();
    }
    network.join();
    render.join();
    node.join();
    tap.disarm();
    drain();

    EXPECT_TRUE(contiguous);
    EXPECT_EQ(tap.lostBlocks(), 0u);
    ASSERT_GT(track.size(), static_cast<std::size_t>(kFrame));
    for (std::size_t i = 0; i < track.size(); ++i) ASSERT_EQ(std::lround(track[i]), static_cast<long>(i) + 1);
    EXPECT_GE(track.size(), static_cast<std::size_t>(kFrames * kFrame - 1920 - 256));
}
