#include "PwLoop.h"

#include <pipewire/pipewire.h>

#include <mutex>

namespace pl {

PwLoop& PwLoop::get() {
    static std::once_flag once;
    static PwLoop* instance = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        try {
            instance = new PwLoop();  // lives for the process, like the streams on it
        } catch (const AudioError& e) {
            failure = e.what();
        }
    });
    if (!instance) throw AudioError(failure);
    return *instance;
}

PwLoop::PwLoop() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("pl-audio", nullptr);
    if (!loop_) throw AudioError("声音服务初始化失败");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) != 0) throw AudioError("声音服务初始化失败");
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    pw_thread_loop_unlock(loop_);
    if (!core_) throw AudioError("连不上声音服务（PipeWire 未运行？）");
}

namespace {
struct SyncState {
    pw_thread_loop* loop;
    int seq;
    bool done = false;
};
}  // namespace

void PwLoop::sync() {
    SyncState st{loop_, 0};
    spa_hook hook{};
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, uint32_t id, int seq) {
            auto* s = static_cast<SyncState*>(data);
            if (id == PW_ID_CORE && seq == s->seq) {
                s->done = true;
                pw_thread_loop_signal(s->loop, false);
            }
        };
        return e;
    }();
    pw_core_add_listener(core_, &hook, &events, &st);
    st.seq = pw_core_sync(core_, PW_ID_CORE, 0);
    while (!st.done)
        if (pw_thread_loop_timed_wait(loop_, 5) != 0) break;  // a dead server: give up
    spa_hook_remove(&hook);
}

PwLoop::Lock::Lock(PwLoop& l) : l_(l) {
    pw_thread_loop_lock(l_.loop_);
}
PwLoop::Lock::~Lock() {
    pw_thread_loop_unlock(l_.loop_);
}

}  // namespace pl
