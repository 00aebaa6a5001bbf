#pragma once

#include <mutex>

#if defined(__unix__)
#include <pthread.h>
#endif

namespace pl {

// A mutex whose holder inherits the priority of the threads waiting for it
// (where the system offers that). The render thread runs at real-time
// priority and shares one lock with ordinary threads; without inheritance,
// an ordinary holder can be preempted by any other ordinary thread while the
// render waits behind it.
class PiMutex {
public:
#if defined(__unix__)
    PiMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~PiMutex() { pthread_mutex_destroy(&m_); }
    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }
#else
    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }
#endif
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

private:
#if defined(__unix__)
    pthread_mutex_t m_;
#else
    std::mutex m_;
#endif
};

}  // namespace pl
