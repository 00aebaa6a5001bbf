#include "Recorder.h"

#include <sndfile.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace pl {

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::size_t kChunk = RoomTap::kMaxBlock;
// How often the writer looks at the queue: far inside what the queue holds.
constexpr auto kPoll = std::chrono::milliseconds(20);

const char* const kDiskFull = "磁盘空间不足，录制已停止";
const char* const kWriteFailed = "录音文件写入失败，录制已停止";
const char* const kTooSlow = "磁盘写入太慢，录制已停止";

std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// One sound file and how many frames it holds.
struct Track {
    SNDFILE* file = nullptr;
    int64_t frames = 0;
    fs::path path;
};

// Writes the sample count into a FLAC stream's header, in place. The count
// is 36 bits of STREAMINFO, which follows "fLaC" and a 4-byte block header.
void setFlacLength(const fs::path& path, int64_t frames) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (!file) return;
    unsigned char head[26];
    if (std::fread(head, 1, sizeof head, file) == sizeof head && std::memcmp(head, "fLaC", 4) == 0 &&
        (head[4] & 0x7F) == 0) {
        const auto n = static_cast<uint64_t>(frames);
        head[21] = static_cast<unsigned char>((head[21] & 0xF0) | ((n >> 32) & 0x0F));
        for (int k = 0; k < 4; ++k) head[22 + k] = static_cast<unsigned char>(n >> (24 - 8 * k));
        if (std::fseek(file, 21, SEEK_SET) == 0) std::fwrite(head + 21, 1, 5, file);
    }
    std::fclose(file);
}

// After a failed write, closed: a FLAC encoder that could not write cannot
// finish its stream, whose header then leaves the length unknown; it gets
// the length of what reached the disk. A file with nothing in it goes.
void settle(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return;
    int64_t frames = info.frames;
    const bool unknown = frames == SF_COUNT_MAX;
    if (unknown) {
        frames = 0;
        std::vector<float> buffer(kChannels * kChunk);
        sf_count_t n = 0;
        while ((n = sf_readf_float(file, buffer.data(), static_cast<sf_count_t>(kChunk))) > 0)
            frames += n;
    }
    sf_close(file);
    std::error_code ec;
    if (frames == 0)
        fs::remove(path, ec);
    else if (unknown)
        setFlacLength(path, frames);
}

}  // namespace

// The open files of one recording and the writer's scratch. Writer thread
// only, once started.
struct Recorder::Files {
    Files(fs::path folder, Format fmt)
        : dir(std::move(folder)),
          format(fmt),
          mixL(kChunk),
          mixR(kChunk),
          ownL(kChunk),
          ownR(kChunk),
          memberL(kChunk * RoomTap::kSlots),
          memberR(kChunk * RoomTap::kSlots),
          interleaved(kChannels * kChunk),
          silence(kChannels * kChunk, 0.0f) {}
    ~Files() { closeAll(); }

    fs::path pathOf(const std::string& stem) const {
        return dir / (stem + (format == Format::Flac ? ".flac" : ".wav"));
    }

    bool open(Track& t, const std::string& stem) {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = kChannels;
        // RF64 that stays a plain WAV unless it grows past 4 GB.
        info.format = format == Format::Flac ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_24)
                                             : (SF_FORMAT_RF64 | SF_FORMAT_PCM_24);
        t.path = pathOf(stem);
        errno = 0;
        t.file = sf_open(t.path.c_str(), SFM_WRITE, &info);
        if (!t.file) {
            error = errno;
            return false;
        }
        if (format == Format::Wav24) sf_command(t.file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        // A loud member clips instead of wrapping around.
        sf_command(t.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        return true;
    }

    bool put(Track& t, const float* frames, std::size_t n) {
        errno = 0;
        const sf_count_t done = sf_writef_float(t.file, frames, static_cast<sf_count_t>(n));
        if (done > 0) t.frames += done;
        if (done == static_cast<sf_count_t>(n) && sf_error(t.file) == SF_ERR_NO_ERROR) return true;
        error = errno;
        return false;
    }

    // Writes n frames that start at `position` on the recording's timeline:
    // a track that was silent meanwhile (a member away) catches up with
    // silence first, so every file starts at the same moment.
    bool write(Track& t, int64_t position, const float* l, const float* r, std::size_t n) {
        while (t.frames < position) {
            const auto gap = static_cast<std::size_t>(
                std::min<int64_t>(position - t.frames, static_cast<int64_t>(kChunk)));
            if (!put(t, silence.data(), gap)) return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            interleaved[2 * i] = l[i];
            interleaved[2 * i + 1] = r[i];
        }
        return put(t, interleaved.data(), n);
    }

    void closeAll() {
        // sf_close writes the final header sizes, also after a failed write.
        const auto close = [](Track& t) {
            if (t.file) sf_close(t.file);
            t.file = nullptr;
        };
        close(mix);
        close(self);
        for (auto& [id, t] : members) close(t);
    }

    void settleAll() {
        for (const Track* t : {&mix, &self})
            if (!t->path.empty()) settle(t->path);
        for (const auto& [id, t] : members)
            if (!t.path.empty()) settle(t.path);
    }

    // The user text for the write that failed.
    std::string failure() const {
        if (error == ENOSPC || error == EFBIG || error == EDQUOT) return kDiskFull;
        // The codec may not leave errno as the system set it: ask the disk.
        struct statvfs fsInfo{};
        if (statvfs(dir.c_str(), &fsInfo) == 0 &&
            static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize < (uint64_t{1} << 20))
            return kDiskFull;
        return kWriteFailed;
    }

    fs::path dir;
    Format format;
    Track mix, self;
    std::map<int64_t, Track> members;  // by member id: a slot may change hands
    std::vector<float> mixL, mixR, ownL, ownR, memberL, memberR;  // one block, planar
    std::vector<float> interleaved, silence;
    int error = 0;  // errno of the last failure
};

Recorder::Recorder(RoomTap& tap) : tap_(tap) {}

Recorder::~Recorder() { stop(); }

std::string Recorder::start(const std::string& root, const std::string& room, Format format) {
    stop();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw RecordError("无法创建录音文件夹：" + root);
    const std::string base = (room.empty() ? std::string("room") : safeName(room)) + "_" + timeStamp();
    fs::path dir;
    for (int n = 1;; ++n) {
        dir = fs::path(root) / (n == 1 ? base : base + "-" + std::to_string(n));
        if (fs::create_directory(dir, ec)) break;
        // Taken (two recordings in one second): try the next number.
        if ((!ec || fs::exists(dir)) && n < 1000) continue;
        throw RecordError("无法创建录音文件夹：" + dir.string());
    }

    auto files = std::make_unique<Files>(dir, format);
    // Opened now so a folder that cannot take files fails here, not later.
    for (auto [track, stem] : {std::pair{&files->mix, "mix"}, std::pair{&files->self, "self"}}) {
        if (files->open(*track, stem)) continue;
        const std::string text = "无法创建录音文件：" + files->pathOf(stem).string();
        files.reset();
        fs::remove_all(dir, ec);  // just made: holds at most the file opened above
        throw RecordError(text);
    }

    files_ = std::move(files);
    {
        std::lock_guard g(lock_);
        folder_ = dir.string();
    }
    written_.store(0);
    stopping_.store(false);
    running_.store(true);
    tap_.arm();
    writer_ = std::thread([this] { run(); });
    return dir.string();
}

void Recorder::stop() {
    if (!writer_.joinable() || writer_.get_id() == std::this_thread::get_id()) return;
    tap_.disarm();
    {
        std::lock_guard g(wakeLock_);
        stopping_.store(true);
    }
    wake_.notify_one();
    writer_.join();
    files_.reset();
}

std::string Recorder::folder() const {
    std::lock_guard g(lock_);
    return folder_;
}

double Recorder::seconds() const { return static_cast<double>(written_.load()) / kRate; }

void Recorder::setMemberName(int64_t id, const std::string& name) {
    std::lock_guard g(lock_);
    names_[id] = name;
}

void Recorder::setFailureListener(std::function<void(const std::string&)> listener) {
    std::lock_guard g(lock_);
    failed_ = std::move(listener);
}

void Recorder::run() {
    std::string failure;
    for (;;) {
        // Read before draining: after stop() one more pass takes what is left.
        const bool last = stopping_.load();
        failure = drain();
        if (failure.empty() && tap_.lostBlocks() > 0) failure = kTooSlow;
        if (!failure.empty() || last) break;
        std::unique_lock g(wakeLock_);
        wake_.wait_for(g, kPoll, [this] { return stopping_.load(); });
    }
    tap_.disarm();
    files_->closeAll();
    if (!failure.empty()) files_->settleAll();
    running_.store(false);
    if (failure.empty()) return;
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard g(lock_);
        listener = failed_;
    }
    if (listener) listener(failure);
}

std::string Recorder::drain() {
    Files& f = *files_;
    RoomTap::Block block;
    while (tap_.popBlock(block)) {
        const std::size_t n = block.frames;
        // Every track of the block leaves the queue before anything is
        // written, so a failed write cannot leave the queue out of step.
        tap_.popMix(f.mixL.data(), f.mixR.data(), n);
        tap_.popOwn(f.ownL.data(), f.ownR.data(), n);
        for (int s = 0; s < RoomTap::kSlots; ++s)
            if (block.heard & (1u << s))
                tap_.popMember(s, f.memberL.data() + s * kChunk, f.memberR.data() + s * kChunk, n);

        if (!f.write(f.mix, block.position, f.mixL.data(), f.mixR.data(), n)) return f.failure();
        written_.store(f.mix.frames);
        if (!f.write(f.self, block.position, f.ownL.data(), f.ownR.data(), n)) return f.failure();
        for (int s = 0; s < RoomTap::kSlots; ++s) {
            if (!(block.heard & (1u << s))) continue;
            const int64_t id = block.members[static_cast<std::size_t>(s)];
            auto it = f.members.find(id);
            if (it == f.members.end()) {
                std::string name;
                {
                    std::lock_guard g(lock_);
                    if (auto known = names_.find(id); known != names_.end()) name = known->second;
                }
                it = f.members.emplace(id, Track{}).first;
                if (!f.open(it->second, safeName(name) + "-" + std::to_string(id)))
                    return f.failure();
            }
            if (!f.write(it->second, block.position, f.memberL.data() + s * kChunk,
                         f.memberR.data() + s * kChunk, n))
                return f.failure();
        }
    }
    return {};
}

}  // namespace pl
