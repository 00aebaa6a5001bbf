#pragma once

#include <QString>
#include <atomic>
#include <string>
#include <thread>

namespace pls::sql {

// Finds out, on a thread of its own, when a database server takes TCP
// connections again. Connecting to a host that dropped off the network waits
// until the connect times out, and the thread that serves logins and pages
// must not wait that long at every statement while the server is away.
class ServerProbe {
public:
    ServerProbe(const QString& host, int port);
    ~ServerProbe();
    ServerProbe(const ServerProbe&) = delete;
    ServerProbe& operator=(const ServerProbe&) = delete;

    // Starts trying, unless it already is; reached() is false until a
    // connection was made.
    void start();
    bool reached() const { return reached_.load(std::memory_order_acquire); }

private:
    void run();
    bool tryOnce();
    void stop();

    const std::string host_, port_;
    std::thread thread_;
    std::atomic<bool> stopping_{false}, reached_{false}, running_{false};
};

}  // namespace pls::sql
