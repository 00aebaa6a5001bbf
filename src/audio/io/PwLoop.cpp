/*
 * Owns the connection to the sound server and turns its asynchronous replies into blocking waits.
 * get() builds the loop, context, thread and core in that order, once. Callers then hold a Lock
 * while they talk to the server; sync() and waitFor() sleep under it, giving the lock up during
 * the sleep so the loop thread can run the callbacks that wake them.
 */
#include "PwLoop.h"

#include <pipewire/pipewire.h>

#include <ctime>
#include <mutex>

namespace pl {

void PwProxyDestroy::operator()(pw_proxy* p) const {
    pw_proxy_destroy(p);
}

void PwLoop::FreeLoop::operator()(pw_thread_loop* l) const {
    pw_thread_loop_destroy(l);
}
void PwLoop::FreeContext::operator()(pw_context* c) const {
    pw_context_destroy(c);
}
void PwLoop::Disconnect::operator()(pw_core* c) const {
    pw_core_disconnect(c);
}
void PwLoop::StopThread::operator()(pw_thread_loop* l) const {
    pw_thread_loop_stop(l);
}

PwLoop& PwLoop::get() {
    // Never freed: streams of objects that live until exit use it to the end.
    static std::atomic<PwLoop*> instance{nullptr};
    static std::mutex making;
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished object. Threads that find it empty queue on the mutex and check again, so just one
    // of them connects.
    if (PwLoop* up = instance.load(std::memory_order_acquire)) return *up;
    std::lock_guard g(making);
    if (!instance.load(std::memory_order_relaxed)) {
        // A throw leaves instance empty (and frees what was made): the next
        // get() tries again.
        std::unique_ptr<PwLoop> made(new PwLoop());
        instance.store(made.release(), std::memory_order_release);
    }
    return *instance.load(std::memory_order_relaxed);
}

PwLoop::PwLoop() {
    pw_init(nullptr, nullptr);
    loop_.reset(pw_thread_loop_new("pl-audio", nullptr));
    if (!loop_) throw AudioError("声音服务初始化失败");
    context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()), nullptr, 0));
    if (!context_ || pw_thread_loop_start(loop_.get()) != 0) throw AudioError("声音服务初始化失败");
    // Holds the same pointer as loop_, but its deleter just stops the thread. It is set after the
    // thread has started, so a failed start has nothing to stop.
    running_.reset(loop_.get());
    {
        // The loop's thread is already running, so connecting needs the lock.
        Lock lock(*this);
        core_.reset(pw_context_connect(context_.get(), nullptr, 0));
    }
    if (!core_) throw AudioError("连不上声音服务（PipeWire 未运行？）");
}

bool PwLoop::waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    // An absolute deadline, fixed once: wakeups for other events do not extend the wait.
    timespec deadline{};
    pw_thread_loop_get_time(loop_.get(), &deadline,
                            std::chrono::nanoseconds(timeout).count());
    while (!ready())
        if (pw_thread_loop_timed_wait_full(loop_.get(), &deadline) != 0) return ready();
    return true;
}

void PwLoop::signal() {
    pw_thread_loop_signal(loop_.get(), false);
}

void PwLoop::sync() {
    struct SyncState {
        PwLoop* pw;
        int seq = 0;
        bool done = false;
    } st{this};
    spa_hook hook{};
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, uint32_t id, int seq) {
            auto* s = static_cast<SyncState*>(data);
            // Replies to other syncs on the same core arrive here too; the sequence number picks
            // out this one.
            if (id == PW_ID_CORE && seq == s->seq) {
                s->done = true;
                s->pw->signal();
            }
        };
        return e;
    }();
    pw_core_add_listener(core_.get(), &hook, &events, &st);
    // The reply cannot be handled before seq is stored, because the loop stays locked until
    // waitFor() sleeps.
    st.seq = pw_core_sync(core_.get(), PW_ID_CORE, 0);
    waitFor([&] { return st.done; }, std::chrono::seconds(5));  // a dead server: give up
    // The hook and st live on this stack frame, so the listener must go before returning, after a
    // timeout as well.
    spa_hook_remove(&hook);
}

PwLoop::Lock::Lock(PwLoop& l) : l_(l) {
    pw_thread_loop_lock(l_.loop_.get());
}
PwLoop::Lock::~Lock() {
    pw_thread_loop_unlock(l_.loop_.get());
}

}  // namespace pl
