#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace pl {

// A callback that one thread sets and another calls. A call runs under the
// hook's own lock, so replacing or clearing it waits for a call under way:
// once an owner has cleared it, what it pointed to is never entered again.
// The callback must not set its own hook.
template <class... Args>
class Hook {
public:
    using Fn = std::function<void(Args...)>;

    void set(Fn fn) {
        {
            std::lock_guard g(m_);
            fn_.swap(fn);
        }
        // the old one dies with `fn`, outside the lock
    }
    void clear() { set(Fn()); }
    bool isSet() const {
        std::lock_guard g(m_);
        return static_cast<bool>(fn_);
    }
    void operator()(Args... args) const {
        std::lock_guard g(m_);
        if (fn_) fn_(std::forward<Args>(args)...);
    }

private:
    mutable std::mutex m_;
    Fn fn_;
};

}  // namespace pl
