#pragma once

// Helpers for tests that run inside the private PipeWire graph of
// scripts/with-pipewire: node names from the environment, other programs
// that play a tone, and the frames the engine sends.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "AudioBus.h"
#include "FrameCodec.h"
#include "Tone.h"

namespace pltest {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A 16-bit stereo 48 kHz WAV of a sine in the graph's runtime folder.
inline std::string writeToneWav(const std::string& name, double freq, double amp, double seconds) {
    const std::string path = env("XDG_RUNTIME_DIR") + "/" + name;
    const uint32_t frames = static_cast<uint32_t>(seconds * 48000), bytes = frames * 4;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(2),
        u32(48000), u32(48000 * 4), u16(4), u16(16), f.write("data", 4), u32(bytes);
    for (float x : sine(freq, 48000, frames, static_cast<float>(amp))) {
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(x * 32767));
        u16(v), u16(v);
    }
    return path;
}

// Another program playing `file` into node `target`.
inline pid_t play(const std::string& file, const std::string& target) {
    std::vector<std::string> args = {"pw-play", "--target", target, file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawnp(&pid, "pw-play", nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

inline void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
}

// Records what a sink plays (through its monitor) as 48 kHz stereo float,
// from start() until stop(); the caller keeps its own event loop running.
class SinkRecorder {
public:
    // `ofSink` false: `target` is a source, recorded as it is.
    explicit SinkRecorder(std::string target, std::string name = "sink.raw", bool ofSink = true)
        : target_(std::move(target)), path_(env("XDG_RUNTIME_DIR") + "/" + name), ofSink_(ofSink) {}
    ~SinkRecorder() { stop(); }

    bool start() {
        std::vector<std::string> args = {"pw-record", "--target", target_, "--format", "f32",
                                         "--rate", "48000", "--channels", "2", path_};
        if (ofSink_) args.insert(args.begin() + 3, {"-P", "{ stream.capture.sink=true }"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawnp(&pid_, "pw-record", nullptr, nullptr, argv.data(), environ) == 0;
    }
    // Interleaved samples recorded so far (the recorder stops).
    std::vector<float> stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        std::ifstream f(path_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<float> out(bytes.size() / sizeof(float));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        return out;
    }

private:
    std::string target_, path_;
    bool ofSink_ = true;
    pid_t pid_ = 0;
};

// What a command prints (stdout), or "" when it cannot run.
inline std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Whether a node of that name is on the graph now.
inline bool nodeExists(const std::string& name) {
    return output("pw-cli ls Node").find("node.name = \"" + name + "\"") != std::string::npos;
}

// Whether some output port of node `from` is linked to an input of node `to`
// (by the names pw-link shows).
inline bool linked(const std::string& from, const std::string& to) {
    const std::string links = output("pw-link -l");
    std::size_t at = 0;
    bool inFrom = false;
    while (at < links.size()) {
        std::size_t eol = links.find('\n', at);
        if (eol == std::string::npos) eol = links.size();
        const std::string line = links.substr(at, eol - at);
        at = eol + 1;
        if (line.rfind(from + ":", 0) == 0) {
            inFrom = true;
        } else if (!line.empty() && line[0] != ' ') {
            inFrom = false;
        } else if (inFrom && line.find("|->") != std::string::npos &&
                   line.find(to + ":") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Left channel of the last `seconds` of an interleaved recording.
inline std::vector<float> leftTail(const std::vector<float>& rec, double seconds) {
    const std::size_t frames = rec.size() / 2, want = static_cast<std::size_t>(seconds * 48000);
    std::vector<float> l;
    for (std::size_t i = frames > want ? frames - want : 0; i < frames; ++i) l.push_back(rec[2 * i]);
    return l;
}

// Collects what the engine hands to the room connection.
struct SentFrames {
    explicit SentFrames(pl::AudioBus& bus) {
        bus.sender().setPacketSink([this](pl::Sender::Packet f) {
            std::lock_guard g(lock);
            frames.emplace_back(f.begin(), f.end());
        });
    }
    std::size_t count() {
        std::lock_guard g(lock);
        return frames.size();
    }
    // Left channel of the last `n` frames, decoded; `h` gets the last header.
    std::vector<float> tail(std::size_t n, pl::InboundFrame* h = nullptr) {
        std::lock_guard g(lock);
        std::vector<float> left;
        pl::InboundFrame last;
        for (std::size_t i = frames.size() > n ? frames.size() - n : 0; i < frames.size(); ++i) {
            std::vector<uint8_t> in = {1, 0};
            in.insert(in.end(), frames[i].begin(), frames[i].end());
            std::vector<float> s;
            pl::readInbound(in.data(), in.size(), s, last);
            for (std::size_t k = 0; k < s.size(); k += 2) left.push_back(s[k]);
        }
        if (h) *h = last;
        return left;
    }

    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;
};

}  // namespace pltest
