#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "RoomTap.h"

namespace pl {

// A recording could not start; what() is a user-facing text.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes a call into a folder of 48 kHz stereo files: the mix, the own voice
// and one file per member heard, all aligned from the start (silence where a
// member was absent). Reads the room tap's queue on its own thread, so a slow
// disk never holds up the audio.
class Recorder {
public:
    enum class Format { Wav24, Flac };

    explicit Recorder(RoomTap& tap);
    ~Recorder();  // stops
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Makes `root`/<room>_<yyyyMMdd-HHmmss> (the room name made safe) and starts
    // writing into it; returns that folder. Throws RecordError when the folder
    // or the files cannot be made. A recording under way is stopped first.
    std::string start(const std::string& root, const std::string& room, Format format);
    // Writes what is queued, closes every file; harmless when not running.
    void stop();
    bool running() const { return running_.load(); }
    std::string folder() const;
    // Audio written so far, in seconds.
    double seconds() const;

    // The display name a member's file is named after (with its id); any
    // thread. A member heard before its name is known is named by id alone.
    void setMemberName(int64_t id, const std::string& name);
    // Called on the writer thread when writing failed and the recording
    // stopped by itself; the text says why, for the user. The files written
    // so far are closed and valid. The listener may call running() and
    // folder(); it must not call start() or stop() (stop() from there does
    // nothing; the next start() or the destructor joins the thread).
    void setFailureListener(std::function<void(const std::string&)> listener);

    // What a name becomes in a file name: letters and digits of any script,
    // '-' and '_'; anything else becomes '_'; at most 48 bytes.
    static std::string safeName(const std::string& name);

private:
    struct Files;
    void run();
    // Writes every queued block; returns the user text of a failure, or "".
    std::string drain();

    RoomTap& tap_;
    std::unique_ptr<Files> files_;
    std::thread writer_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> written_{0};
    std::mutex wakeLock_;  // with wake_: stop() cuts the writer's wait short
    std::condition_variable wake_;
    mutable std::mutex lock_;  // guards names_, folder_, failed_
    std::map<int64_t, std::string> names_;
    std::string folder_;
    std::function<void(const std::string&)> failed_;
};

}  // namespace pl
