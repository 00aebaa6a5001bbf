#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_proxy;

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

// A proxy made on the loop (registry, bound node, link); freed, like it was
// made, with the loop locked.
struct PwProxyDestroy {
    void operator()(pw_proxy* p) const;
};
using PwProxy = std::unique_ptr<pw_proxy, PwProxyDestroy>;

// The process's one connection to the sound server, with its own thread.
// Stream callbacks run on that thread; everything else locks it first.
class PwLoop {
public:
    // Connects on first use; throws AudioError when no sound server answers.
    // A failed attempt keeps nothing: the next call tries again, so a server
    // that comes up later is found. Once connected, the same loop serves the
    // whole process (streams keep references to it).
    static PwLoop& get();

    pw_thread_loop* loop() const { return loop_.get(); }
    pw_core* core() const { return core_.get(); }

    // Waits until the server has handled everything sent so far (loop locked).
    void sync();

    // Loop locked: sleeps on the loop's signal until `ready()` holds or
    // `timeout` has passed, checking after every signal. Returns ready().
    // Callbacks that change what `ready` reads must call signal().
    bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout);
    // Wakes waitFor() (called on the loop thread).
    void signal();

    // Recursive: a holder may call code that locks again.
    class Lock {
    public:
        explicit Lock(PwLoop& l);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PwLoop& l_;
    };

    PwLoop(const PwLoop&) = delete;
    PwLoop& operator=(const PwLoop&) = delete;

private:
    PwLoop();

    struct FreeLoop {
        void operator()(pw_thread_loop* l) const;
    };
    struct FreeContext {
        void operator()(pw_context* c) const;
    };
    struct Disconnect {
        void operator()(pw_core* c) const;
    };
    // Stops (does not free) the loop's thread: the core and context must not
    // be torn down under a running loop.
    struct StopThread {
        void operator()(pw_thread_loop* l) const;
    };

    // Declared in the order made; freed in reverse: thread stopped, core
    // disconnected, context, loop. A throw half-way frees what was made.
    std::unique_ptr<pw_thread_loop, FreeLoop> loop_;
    std::unique_ptr<pw_context, FreeContext> context_;
    std::unique_ptr<pw_core, Disconnect> core_;
    std::unique_ptr<pw_thread_loop, StopThread> running_;
};

}  // namespace pl
