#pragma once

// Samples a process's resident memory (VmRSS) every 100 ms on its own thread
// and keeps the peak, overall and since the last reset.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "ServiceFixture.h"

namespace abuse {

class RssWatch {
public:
    explicit RssWatch(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
    ~RssWatch() {
        stop_ = true;
        thread_.join();
    }

    // Resident kilobytes now (0 when the process is gone).
    static qint64 residentKb(pid_t pid) { return std::max<qint64>(0, pltest::residentKb(pid)); }

    void resetWindow() { windowPeakKb_ = residentKb(pid_); }
    qint64 windowPeakMb() const { return windowPeakKb_ / 1024; }
    qint64 peakMb() const { return peakKb_ / 1024; }
    qint64 nowMb() const { return residentKb(pid_) / 1024; }

private:
    void loop() {
        while (!stop_) {
            const qint64 kb = residentKb(pid_);
            if (kb > windowPeakKb_) windowPeakKb_ = kb;
            if (kb > peakKb_) peakKb_ = kb;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    pid_t pid_;
    std::atomic<qint64> windowPeakKb_{0}, peakKb_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace abuse
