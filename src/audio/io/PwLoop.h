#pragma once

#include <stdexcept>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;

namespace pl {

// Failures of the audio engine's start operations: the text is shown to the
// user; `domain` and `status` say which call failed ("tap" for the computer's
// own sound).
class AudioError : public std::runtime_error {
public:
    AudioError(const std::string& text, std::string domain = {}, int status = 0)
        : std::runtime_error(text), domain(std::move(domain)), status(status) {}
    std::string domain;
    int status;
};

// The process's one connection to the sound server, with its own thread.
// Stream callbacks run on that thread; everything else locks it first.
class PwLoop {
public:
    // Connects on first use; throws AudioError when no sound server answers.
    static PwLoop& get();

    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }

    // Waits until the server has handled everything sent so far (loop locked).
    void sync();

    class Lock {
    public:
        explicit Lock(PwLoop& l);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PwLoop& l_;
    };

private:
    PwLoop();
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
};

}  // namespace pl
