/*
 * Retries a TCP connect on a worker thread until one succeeds or the probe is stopped. start()
 * launches run(), which repeats tryOnce() with a pause after each failure; a success raises
 * reached_ and ends the thread. Atomic flags carry the state between the two sides: stopping_ goes
 * in, reached_ and running_ come out.
 */
#include "ServerProbe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace pls::sql {

namespace {
constexpr int kSliceMs = 100;         // how often a wait looks at stopping_
constexpr int kConnectMs = 3000;      // one attempt
constexpr int kBetweenTriesMs = 500;  // a refused attempt is cheap: try again soon
}  // namespace

ServerProbe::ServerProbe(const QString& host, int port)
    : host_(host.toStdString()), port_(std::to_string(port)) {}

ServerProbe::~ServerProbe() {
    stop();
}

void ServerProbe::start() {
    // Still trying: nothing to do. Done (or about to be, having reached the
    // server): start over, since that reach did not last.
    if (running_.load(std::memory_order_acquire) && !reached()) return;
    // Joins a finished thread as well: assigning to a std::thread that is still joinable ends the
    // program. It also leaves stopping_ true, so the flag is cleared below before the new thread
    // reads it.
    stop();
    reached_.store(false, std::memory_order_release);
    stopping_.store(false);
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
}

void ServerProbe::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

void ServerProbe::run() {
    while (!stopping_.load()) {
        if (tryOnce()) {
            reached_.store(true, std::memory_order_release);
            break;
        }
        // Sleeps 500 ms as five slices of 100, so stop() is noticed within about one slice.
        for (int waited = 0; waited < kBetweenTriesMs && !stopping_.load(); waited += kSliceMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    running_.store(false, std::memory_order_release);
}

bool ServerProbe::tryOnce() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    for (addrinfo* a = found; a && !ok && !stopping_.load(); a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            for (int waited = 0; waited < kConnectMs && !stopping_.load(); waited += kSliceMs) {
                // A non-blocking connect has ended, well or badly, once the socket turns writable;
                // SO_ERROR then tells which.
                const int n = poll(&p, 1, kSliceMs);
                if (n < 0 && errno != EINTR) break;
                if (n > 0) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                    break;
                }
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    return ok;
}

}  // namespace pls::sql
