#pragma once

// A bare TLS client over a plain socket, for playing clients that misbehave
// on purpose: it can come from any loopback address, stop after any step,
// send one byte per TLS record, or never read what it is sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <cerrno>
#include <functional>

namespace pltest {

class RawTlsClient {
public:
    // Connects over TCP from `from` (any 127.x.y.z works on Linux). A small
    // receive buffer makes a client that never reads stall the sender soon.
    RawTlsClient(const char* from, quint16 port, int receiveBuffer = 0) {
        // A refused connection is closed by the service while we may still
        // be writing to it: that is an error to see, not a signal to die of.
        ::signal(SIGPIPE, SIG_IGN);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~RawTlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    bool connected() const { return connected_; }

    // False when the service closed the connection instead of finishing
    // the handshake (as it does with a connection it refuses).
    bool handshake(int ms = 10000) {
        if (!connected_) return false;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // the service's limits are tested here
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return retry(ms, [this] { return SSL_connect(ssl_); });
    }

    // Sends over TLS once the handshake is done, else as plain bytes.
    // recordBytes > 0 cuts it into TLS records of that size.
    bool send(const QByteArray& data, int recordBytes = 0, int ms = 20000) {
        if (!ssl_) return ::send(fd_, data.constData(), data.size(), MSG_NOSIGNAL) == data.size();
        const int step = recordBytes > 0 ? recordBytes : int(data.size());
        for (qsizetype at = 0; at < data.size(); at += step) {
            const int n = int(std::min<qsizetype>(step, data.size() - at));
            if (!retry(ms, [&] { return SSL_write(ssl_, data.constData() + at, n); })) return false;
        }
        return true;
    }

    // Reads until the service closes the connection or ms pass; true when it
    // closed. `meanwhile` runs between waits (to keep trickling bytes).
    bool readUntilClosed(int ms, const std::function<void()>& meanwhile = {}) {
        QDeadlineTimer deadline(ms);
        char buf[16384];
        while (!deadline.hasExpired()) {
            if (meanwhile) meanwhile();
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!ssl_) {
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
                if (n > 0) received_.append(buf, n);
                continue;
            }
            for (;;) {
                const int n = SSL_read(ssl_, buf, sizeof buf);
                if (n > 0) {
                    received_.append(buf, n);
                    continue;
                }
                const int e = SSL_get_error(ssl_, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
                ERR_clear_error();
                return true;
            }
        }
        return false;
    }

    const QByteArray& received() const { return received_; }

private:
    // Runs a non-blocking TLS step until it succeeds, fails or ms pass.
    bool retry(int ms, const std::function<int()>& step) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            const int rc = step();
            if (rc > 0) return true;
            const int e = SSL_get_error(ssl_, rc);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || deadline.hasExpired()) {
                ERR_clear_error();
                return false;
            }
            pollfd p{fd_, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&p, 1, 50);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    QByteArray received_;
};

}  // namespace pltest
