/*
 * Records synthetic audio through a RoomTap and a Recorder, then opens the written files with
 * libsndfile and checks their content frame by frame. A Render feeds the tap block by block from
 * its own thread, while the test thread starts and stops the recorder. Sounds are functions of the
 * absolute frame number, so a test can tell what belongs at each place in a file. The render
 * thread is joined before stop(), and files are read only after it. Other tests fill a small disk,
 * hit a file size limit, start in an impossible folder and start twice in one second.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileSizeLimit.h"
#include "Recorder.h"
#include "RoomTap.h"
#include "Tone.h"

namespace {

namespace fs = std::filesystem;
using pl::Recorder;
using pl::RoomTap;

constexpr std::size_t kBlock = 256;
constexpr double kRate = 48000;
const std::string kDiskFull = "磁盘空间不足，录制已停止";

struct TempDir {
    TempDir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // string literal.
        char name[] = "/tmp/pl-record-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

using Wave = std::function<float(int64_t frame)>;

Wave tone(double freq, float amp = 0.1f) {
    return [=](int64_t f) {
        // The phase comes from the absolute frame, so consecutive blocks join without a step that
        // would blur the measured level.
        return amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * double(f) / kRate));
    };
}

// Incompressible, so a lossless codec fills a disk as fast as PCM does.
Wave noise(uint32_t seed) {
    return [=](int64_t f) {
        // A hash of the frame number instead of a running generator: the same frame and seed give
        // the same sample in whatever order they are asked for. The result lies in [-0.5, 0.5).
        uint32_t x = static_cast<uint32_t>(f) * 2654435761u ^ seed;
        x ^= x >> 15;
        x *= 2246822519u;
        x ^= x >> 13;
        return static_cast<float>(x & 0xFFFF) / 65536.0f - 0.5f;
    };
}

// One stretch of sound by one member. The slot can be shared by voices with different ids as long
// as their block ranges do not overlap.
struct Voice {
    int slot;
    int64_t id;
    int from, to;  // the blocks the member sounds in: [from, to)
    Wave wave;
};

// Plays the render's part for block b: the own voice as sent, then each
// sounding member and the mix of them. Right is half of left, so a
// channel mix-up shows.
class Render {
public:
    Render(RoomTap& tap, std::vector<Voice> voices, Wave own)
        : tap_(tap), voices_(std::move(voices)), own_(std::move(own)) {}

    void block(int b) {
        // Block 100 starts at frame 25600, for the own voice and the members alike, which keeps
        // all sources on one clock.
        const int64_t at = int64_t{b} * static_cast<int64_t>(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) l_[i] = own_(at + static_cast<int64_t>(i));
        half(l_, r_);
        tap_.sent(l_.data(), r_.data(), kBlock);
        tap_.begin(kBlock);
        // The mix buffers are reused from block to block, so the sums of the last block have to go
        // first.
        std::fill(mixL_.begin(), mixL_.end(), 0.0f);
        for (const Voice& v : voices_) {
            // A member outside its range is not reported at all, which is different from reporting
            // a block of zeros.
            if (b < v.from || b >= v.to) continue;
            for (std::size_t i = 0; i < kBlock; ++i) {
                l_[i] = v.wave(at + static_cast<int64_t>(i));
                // Only members are summed here. The own voice reaches the tap through sent()
                // alone, yet the format test expects to find it in the mix file.
                mixL_[i] += l_[i];
            }
            half(l_, r_);
            tap_.member(v.slot, v.id, l_.data(), r_.data(), kBlock);
        }
        half(mixL_, mixR_);
        tap_.commit(mixL_.data(), mixR_.data(), kBlock);
    }

private:
    static void half(const std::vector<float>& l, std::vector<float>& r) {
        for (std::size_t i = 0; i < kBlock; ++i) r[i] = 0.5f * l[i];
    }
    RoomTap& tap_;
    std::vector<Voice> voices_;
    Wave own_;
    std::vector<float> l_ = std::vector<float>(kBlock), r_ = std::vector<float>(kBlock);
    std::vector<float> mixL_ = std::vector<float>(kBlock), mixR_ = std::vector<float>(kBlock);
};

struct Sound {
    bool opened = false;
    SF_INFO info{};
    std::vector<float> left, right;

    // Index of the first sample with the greatest magnitude in the left channel; 0 when there are
    // no samples.
    std::size_t loudest() const {
        auto at = std::max_element(left.begin(), left.end(),
                                   [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        return static_cast<std::size_t>(at - left.begin());
    }
    float peak(std::size_t from, std::size_t to) const {
        float p = 0.0f;
        // The end is clamped to the samples present, so an empty or out-of-range span gives 0.
        for (std::size_t i = from; i < std::min(to, left.size()); ++i) p = std::max(p, std::fabs(left[i]));
        return p;
    }
    // The level of `freq` in 50 ms from `from` (whole cycles of every tone used).
    double level(std::size_t from, double freq) const {
        // 2400 frames at 48 kHz hold 15 cycles of 300 Hz, 22 of 440, 33 of 660, 44 of 880 and 50
        // of 1000, so no tone leaks into the measurement of another.
        const std::size_t n = 2400;
        // Too few frames give -1, which no check for a level near 0.1 accepts.
        if (from + n > left.size()) return -1.0;
        return pltest::toneLevel(left.data() + from, n, freq, kRate);
    }
};

// Returns with opened false when libsndfile rejects the file. The buffer and the indexing below
// rely on two channels.
Sound readSound(const fs::path& path) {
    Sound s;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (!f) return s;
    s.opened = true;
    // Read to the end rather than trusting the header's length: the test
    // compares the two.
    std::vector<float> frames(2 * 4096);
    sf_count_t got = 0;
    // Counts are in frames, not samples: 4096 stereo frames fill all 8192 floats.
    while ((got = sf_readf_float(f, frames.data(), 4096)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) {
            s.left.push_back(frames[static_cast<std::size_t>(2 * i)]);
            s.right.push_back(frames[static_cast<std::size_t>(2 * i + 1)]);
        }
    }
    sf_close(f);
    return s;
}

std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

struct FormatCase {
    Recorder::Format format;
    // Includes the dot, so it can be appended to a file stem; the test name generator skips it, as
    // test names may not contain one.
    const char* ext;
    int major;  // as read back
};

class RecorderFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RecorderFormats, WritesAlignedTracksForEveryMemberHeard) {
    const FormatCase fc = GetParam();
    constexpr int kBlocks = 300;  // 1.6 s: less than the tap queues, so no pace is needed
    // Frame 25637, inside block 100. At most four tones of 0.1 sound at once, so the mix stays
    // within 0.4 elsewhere, while both member tones are near zero here and leave the click close
    // to 0.6, give or take the own voice.
    constexpr std::size_t kClick = 100 * kBlock + 37;
    // The first voice's lambda refers to this object instead of copying it, so it has to outlive
    // the render thread.
    const Wave a = tone(440);
    const std::vector<Voice> voices = {
        {0, 11, 0, kBlocks, [&](int64_t f) { return a(f) + (f == int64_t{kClick} ? 0.6f : 0.0f); }},
        {3, 22, 120, 200, tone(660)},      // joins late, leaves early
        {5, 33, 0, kBlocks, tone(880)},    // never named
        {3, 55, 220, kBlocks, tone(1000)}, // takes the slot the one before left
    };
    // Destruction runs in reverse: the recorder goes before the tap it was built on, and the
    // folder is removed last.
    TempDir root;
    RoomTap tap;
    Recorder rec(tap);
    rec.setMemberName(11, "张三");
    rec.setMemberName(22, "a/b..c");
    rec.setMemberName(55, "王五");
    rec.setMemberName(44, "李四");  // never heard: no file
    std::string failure;
    rec.setFailureListener([&](const std::string& text) { failure = text; });

    const fs::path dir = rec.start(root.path.string(), "周五 练习/room", fc.format);
    // The slash in the room name must not create a nested folder.
    EXPECT_EQ(dir.parent_path(), root.path);
    // rfind with position 0 tests for a prefix; whatever follows the room name is left open.
    EXPECT_EQ(dir.filename().string().rfind("周五_练习_room_", 0), 0u) << dir;
    EXPECT_EQ(rec.folder(), dir.string());
    EXPECT_TRUE(rec.running());

    std::thread render([&] {
        Render r(tap, voices, tone(300));
        for (int b = 0; b < kBlocks; ++b) {
            r.block(b);
            if (b % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // All blocks must be in the tap before stop(), or the exact lengths checked below would not
    // hold.
    render.join();
    rec.stop();

    EXPECT_EQ(failure, "");
    EXPECT_FALSE(rec.running());
    EXPECT_EQ(tap.lostBlocks(), 0u);
    const std::size_t total = kBlocks * kBlock;
    // 300 blocks of 256 frames are 76800 frames, or 1.6 s.
    EXPECT_DOUBLE_EQ(rec.seconds(), double(total) / kRate);
    const std::string ext = fc.ext;
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"mix" + ext, "self" + ext, "张三-11" + ext,
                                                   "a_b__c-22" + ext, "member-33" + ext,
                                                   "王五-55" + ext}));

    struct Track {
        std::string file;
        int from, to;
        double freq;
    };
    const Track tracks[] = {
        {"张三-11", 0, kBlocks, 440},
        {"a_b__c-22", 120, 200, 660},  // ends where the member left
        {"member-33", 0, kBlocks, 880},
        {"王五-55", 220, kBlocks, 1000},
    };
    for (const Track& t : tracks) {
        SCOPED_TRACE(t.file);
        const Sound s = readSound(dir / (t.file + ext));
        ASSERT_TRUE(s.opened);
        EXPECT_EQ(s.info.samplerate, 48000);
        EXPECT_EQ(s.info.channels, 2);
        EXPECT_EQ(s.info.format & SF_FORMAT_TYPEMASK, fc.major);
        EXPECT_EQ(s.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
        // Tracks start with the recording, not with the member, and end with the member's last
        // block: a_b__c-22 has 200 * 256 = 51200 frames, of which the first 30720 are silence.
        EXPECT_EQ(s.left.size(), std::size_t(t.to) * kBlock);
        EXPECT_EQ(s.info.frames, static_cast<sf_count_t>(s.left.size()));
        const std::size_t joined = std::size_t(t.from) * kBlock;
        EXPECT_EQ(s.peak(0, joined), 0.0f);  // silence until the member was first heard
        // Measured one block after the join, clear of the edge where the tone sets in.
        EXPECT_NEAR(s.level(joined + kBlock, t.freq), 0.1, 0.01);
        EXPECT_LT(s.level(joined + kBlock, 300), 0.005);  // the member alone
    }

    // The click sits at the same frame in the member's file and in the mix.
    const Sound member = readSound(dir / ("张三-11" + ext));
    const Sound mix = readSound(dir / ("mix" + ext));
    ASSERT_EQ(member.left.size(), total);
    ASSERT_EQ(mix.left.size(), total);
    EXPECT_EQ(member.loudest(), kClick);
    EXPECT_EQ(mix.loudest(), kClick);
    EXPECT_NEAR(member.right[kClick], 0.5f * member.left[kClick], 1e-4);

    // The mix carries the others and the own voice; self only the own voice,
    // a packet or so behind, so it is looked for well inside the call.
    const Sound self = readSound(dir / ("self" + ext));
    ASSERT_EQ(self.left.size(), total);
    // Frame 38400 is the start of block 150, where the own voice and the 440, 660 and 880 Hz
    // members all sound.
    const std::size_t middle = total / 2;
    EXPECT_NEAR(mix.level(middle, 440), 0.1, 0.01);
    EXPECT_NEAR(mix.level(middle, 300), 0.1, 0.01);
    EXPECT_NEAR(self.level(middle, 300), 0.1, 0.01);
    EXPECT_LT(self.level(middle, 440), 0.005);
}

// An RF64 file that stayed under 4 GB reads back as a plain RIFF WAVE (in the
// extensible layout RF64 uses); a real RF64 would read as SF_FORMAT_RF64.
INSTANTIATE_TEST_SUITE_P(Formats, RecorderFormats,
                         ::testing::Values(FormatCase{Recorder::Format::Wav24, ".wav", SF_FORMAT_WAVEX},
                                           FormatCase{Recorder::Format::Flac, ".flac", SF_FORMAT_FLAC}),
                         [](const auto& info) { return std::string(info.param.ext + 1); });

// --- a disk that fills up ---

enum class Limit { SmallTmpfs, FileSizeLimit };

struct FullCase {
    Recorder::Format format;
    Limit limit;
    const char* name;
};

class RecorderFull : public ::testing::TestWithParam<FullCase> {};

// Noise is recorded until writing fails. The failure must be reported once, the tap disarmed and
// each file left readable, while the render keeps calling the tap.
TEST_P(RecorderFull, StopsWithValidFilesAndLeavesTheRenderRunning) {
    const FullCase fc = GetParam();
    TempDir temp;
    fs::path root = temp.path;
    std::unique_ptr<pltest::FileSizeLimit> fsize;
    bool mounted = false;
    if (fc.limit == Limit::SmallTmpfs) {
        root = temp.path / "small";
        fs::create_directory(root);
        // Mounting needs privileges, so without them the case is skipped. A 24-bit stereo block
        // takes 1536 bytes; with the mix, self and one member track, 256k holds about 57 blocks of
        // WAV, some 0.3 s.
        if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
        mounted = true;
    }
    // Declared after the TempDir and before the recorder, so the mount is detached once the
    // recorder is gone and before the folder is removed.
    struct Unmount {
        const fs::path& dir;
        bool& on;
        ~Unmount() {
            if (on) ::umount2(dir.c_str(), MNT_DETACH);
        }
    } unmount{root, mounted};

    RoomTap tap;
    Recorder rec(tap);
    rec.setMemberName(7, "Ada");
    std::atomic<int> calls{0};
    std::atomic<bool> failed{false};
    std::string text, folderSeen;
    bool runningSeen = true;
    rec.setFailureListener([&](const std::string& t) {
        text = t;
        // The listener calls back into the recorder, so running() and folder() must work from
        // inside the report, and running() must already be false by then.
        runningSeen = rec.running();
        folderSeen = rec.folder();
        calls.fetch_add(1);
        // Set last: the render thread that sees it, and the test thread that joins it, then also
        // see the plain variables written above.
        failed.store(true);
    });
    const fs::path dir = rec.start(root.string(), "full", fc.format);
    // Imposed after start(), so the limit is met while recording and not while the folder is being
    // set up.
    if (fc.limit == Limit::FileSizeLimit) fsize = std::make_unique<pltest::FileSizeLimit>(200 * 1024);

    // The render plays on until well after the failure: begin() and
    // commit() must neither block nor stop.
    int after = 0;
    std::thread render([&] {
        Render r(tap, {{2, 7, 0, 1 << 30, noise(7)}}, noise(99));
        // Ends 100 blocks after the failure, or after 4000 blocks (about 21 s of audio) if none is
        // reported, so the test cannot hang.
        for (int b = 0; b < 4000 && after < 100; ++b) {
            r.block(b);
            if (failed.load()) ++after;
            if (b % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    render.join();
    // Stopping a recorder that has already stopped itself must not report a second failure.
    rec.stop();
    // The limit is lifted before the results are checked; in the tmpfs cases the pointer is empty
    // and this does nothing.
    fsize.reset();

    EXPECT_EQ(after, 100) << "the failure was never reported";
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(text, kDiskFull);
    EXPECT_FALSE(runningSeen);
    EXPECT_EQ(folderSeen, dir.string());
    EXPECT_FALSE(rec.running());
    EXPECT_FALSE(tap.armed());
    const std::set<std::string> names = filesIn(dir);
    EXPECT_GE(names.size(), 2u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Sound s = readSound(dir / name);
        ASSERT_TRUE(s.opened) << sf_strerror(nullptr);
        EXPECT_EQ(s.info.samplerate, 48000);
        EXPECT_GT(s.left.size(), 0u);
        // The length in the header must match the frames that can really be read, even though
        // writing was cut off.
        EXPECT_EQ(s.info.frames, static_cast<sf_count_t>(s.left.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RecorderFull,
    ::testing::Values(FullCase{Recorder::Format::Wav24, Limit::SmallTmpfs, "WavTmpfs"},
                      FullCase{Recorder::Format::Flac, Limit::SmallTmpfs, "FlacTmpfs"},
                      FullCase{Recorder::Format::Wav24, Limit::FileSizeLimit, "WavFileSize"},
                      FullCase{Recorder::Format::Flac, Limit::FileSizeLimit, "FlacFileSize"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- starting ---

TEST(Recorder, StartFailsWithATextWhenTheFolderCannotBeMade) {
    TempDir temp;
    // The temporary stream is closed at the end of the statement. A regular file cannot have
    // children, so creating a folder below it fails even for root.
    std::ofstream(temp.path / "file") << "x";
    RoomTap tap;
    Recorder rec(tap);
    try {
        rec.start((temp.path / "file" / "sub").string(), "room", Recorder::Format::Wav24);
        ADD_FAILURE() << "started in a folder under a file";
    } catch (const pl::RecordError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("无法创建录音文件夹：", 0), 0u) << e.what();
    }
    EXPECT_FALSE(rec.running());
    EXPECT_FALSE(tap.armed());
}

TEST(Recorder, ASecondRecordingInTheSameSecondGetsItsOwnFolder) {
    TempDir temp;
    RoomTap tap;
    Recorder rec(tap);
    // Retried until both starts fall in one second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A new root for each attempt, so a name clash can only come from the two starts below.
        const std::string root = (temp.path / std::to_string(attempt)).string();
        const std::string first = rec.start(root, "room", Recorder::Format::Flac);
        // Started while the first recording is still running; one stop() follows, and both folders
        // must hold a mix.
        const std::string second = rec.start(root, "room", Recorder::Format::Flac);
        rec.stop();
        ASSERT_NE(first, second);
        EXPECT_TRUE(fs::exists(fs::path(first) / "mix.flac"));
        EXPECT_TRUE(fs::exists(fs::path(second) / "mix.flac"));
        // The second path begins with the first only if both got the same time in their names;
        // otherwise the attempt proves nothing and the loop goes on.
        if (second.rfind(first, 0) == 0) {
            EXPECT_EQ(second, first + "-2");
            return;
        }
    }
    ADD_FAILURE() << "no two starts fell in one second";
}

}  // namespace
