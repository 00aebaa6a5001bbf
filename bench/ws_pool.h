#pragma once

// Many TLS WebSocket clients in one thread: plain OpenSSL on non-blocking
// sockets driven by epoll, with just enough WebSocket to join a room and
// trade audio frames (masked frames out, pings answered, text and binary
// messages handed over). A load bench runs hundreds of these next to the
// service on the same cores, so every cycle spent here is taken from the
// relay it measures: no copies beyond the masking, no allocation per frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using SSL_CTX = struct ssl_ctx_st;

class WsPool {
public:
    // Called from poll(); `tag` is what open() was given.
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual void onText(int tag, std::string_view text) = 0;
        virtual void onBinary(int tag, const std::uint8_t* data, std::size_t size) = 0;
        virtual void onClosed(int tag) = 0;
    };

    // Trusts only the certificates in `caFile` and expects `host` in them.
    WsPool(Handler& handler, const std::string& caFile, std::string host, std::uint16_t port);
    ~WsPool();
    WsPool(const WsPool&) = delete;
    WsPool& operator=(const WsPool&) = delete;

    bool ok() const { return ctx_ != nullptr && epoll_ >= 0; }
    const std::string& error() const { return error_; }

    // Starts a connection to `target` (path and query); returns its id, or
    // -1 (and onClosed is not called) when not even a socket could be had.
    int open(const std::string& target, int tag);
    void sendBinary(int id, const std::uint8_t* data, std::size_t size);
    void sendText(int id, std::string_view text);
    // Sends a close frame; onClosed follows when the service hangs up.
    void close(int id);
    bool isOpen(int id) const;

    // Handles what is ready, waiting at most `timeoutNs` for something.
    void poll(std::int64_t timeoutNs);

    // The TLS cipher suite of the first connection that got one.
    const std::string& cipher() const { return cipher_; }

private:
    struct Conn;
    void dropConn(Conn& c);
    void handshake(Conn& c);
    void readable(Conn& c);
    bool readHead(Conn& c);
    void parseFrames(Conn& c);
    void queueFrame(Conn& c, std::uint8_t opcode, const std::uint8_t* data, std::size_t size);
    void flush(Conn& c);
    void watch(Conn& c, bool wantWrite);
    bool sslFailed(Conn& c, int rc, bool reading);

    Handler& handler_;
    std::string host_;
    std::uint16_t port_;
    SSL_CTX* ctx_ = nullptr;
    int epoll_ = -1;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::uint64_t rng_ = 0x9e3779b97f4a7c15ull;
    std::string error_;
    std::string cipher_;
};
