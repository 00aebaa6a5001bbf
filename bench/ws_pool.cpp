/*
 * Drives many WebSocket-over-TLS client connections to one port on the loopback address, with
 * non-blocking sockets and a single epoll. open() only starts a connection; everything after that
 * happens inside poll(), which takes it through the TCP connect, the TLS handshake and the HTTP
 * upgrade, then cuts incoming bytes into frames and passes whole messages to the handler. Sends
 * append masked frames to a per-connection buffer and write at once what the socket takes; poll()
 * sends the rest later. Nothing here locks, so calls on one pool must not overlap between threads.
 */
#include "ws_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t kReadChunk = 16384;  // one TLS record's worth
// Limit on an upgrade reply whose closing blank line has not arrived yet.
constexpr std::size_t kMaxHead = 16384;

// Frame opcodes as RFC 6455 numbers them; kCont carries on a message begun by an earlier kText or
// kBinary frame.
enum Op : std::uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Four characters for every three bytes begun: 16 bytes give 4 * (18 / 3) = 24 characters, 20
// bytes give 28. EVP_EncodeBlock also writes a final NUL, which lands on the string's own
// terminator.
std::string base64(const unsigned char* data, int size) {
    std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
    return out;
}

// What the service must answer for `key` to prove it read our upgrade.
std::string acceptFor(const std::string& key) {
    // RFC 6455 hashes the key's base64 text, not the 16 bytes behind it, joined to this fixed
    // string.
    const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
    return base64(md, static_cast<int>(n));
}

// Changes byte for byte, so a position found in the result is valid in the original too;
// readHead() relies on that. The unsigned char parameter keeps bytes above 127 from reaching
// tolower as negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

// Takes the oldest entry off OpenSSL's per-thread error queue, so a second call reports the next
// one.
std::string sslError() {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

}  // namespace

// One connection, whose id is its index in conns_. Entries stay there after closing, so ids are
// not reused, and each Conn has its own allocation, so references to it survive conns_ growing
// when a handler calls open().
struct WsPool::Conn {
    // The order matters: the code compares states with <, and from Upgrading on it takes the TLS
    // session as established.
    enum class State { Connecting, Tls, Upgrading, Open, Closing, Closed };
    int id = 0, tag = 0, fd = -1;
    SSL* ssl = nullptr;
    State state = State::Connecting;
    // Mirrors whether epoll watches for EPOLLOUT. It starts true because open() registers for it:
    // a finished connect shows up as writability.
    bool watchingWrite = true;
    std::string request;  // the upgrade, sent once TLS is up
    std::string accept;   // what the service must answer to it
    std::vector<std::uint8_t> rx;
    // Unread bytes are rx[rxStart, rxEnd); what lies beyond rxEnd is room for the next read.
    std::size_t rxStart = 0, rxEnd = 0;
    std::vector<std::uint8_t> tx;
    // Bytes of tx before this offset have already been accepted by SSL_write.
    std::size_t txOff = 0;
    // A message that came in several frames, until its last one.
    std::vector<std::uint8_t> message;
    std::uint8_t messageOp = 0;
};

WsPool::WsPool(Handler& handler, const std::string& caFile, std::string host, std::uint16_t port)
    : handler_(handler), host_(std::move(host)), port_(port) {
    // TLS writes to a socket the service already closed must fail with EPIPE,
    // not end this process. A handler rather than SIG_IGN: an ignored signal
    // would stay ignored in the service this process starts.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGPIPE, &quiet, nullptr);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || epoll_ < 0) {
        error_ = "no TLS context or epoll";
        return;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
        error_ = "cannot load CA " + caFile + ": " + sslError();
        SSL_CTX_free(ctx_);
        // Cleared so that the destructor does not free the context a second time.
        ctx_ = nullptr;
        return;
    }
    // Writes go out record by record from a buffer that may grow meanwhile.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Several records a read() rather than two reads (head, body) a record.
    SSL_CTX_set_read_ahead(ctx_, 1);
    // Room for four full records. Bytes held in this buffer raise no epoll event, which is why
    // readable() loops until SSL_has_pending says there are none.
    SSL_CTX_set_default_read_buffer_len(ctx_, 65536);
}

// Closes the sockets without a close frame and without calling onClosed.
WsPool::~WsPool() {
    for (auto& c : conns_) {
        if (c->ssl) SSL_free(c->ssl);
        if (c->fd >= 0) ::close(c->fd);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (epoll_ >= 0) ::close(epoll_);
}

// Returns the new id, or -1 with error_ set. A valid id does not mean a connection yet: a refused
// connect, a failed handshake or a refused upgrade shows up later, during poll(), as onClosed with
// this tag.
int WsPool::open(const std::string& target, int tag) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Audio frames go out as they are made, as the app's own client sends them.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The TCP connection goes to loopback whatever host_ says; the name serves for the Host
    // header, SNI and the certificate check.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        error_ = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    auto c = std::make_unique<Conn>();
    c->id = static_cast<int>(conns_.size());
    c->tag = tag;
    c->fd = fd;
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    c->accept = acceptFor(key);
    c->request = "GET " + target + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                 "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<std::uint32_t>(c->id);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    conns_.push_back(std::move(c));
    return conns_.back()->id;
}

// Also false for the -1 of a failed open(), so callers may pass that id on.
bool WsPool::isOpen(int id) const {
    return id >= 0 && id < static_cast<int>(conns_.size()) &&
           conns_[static_cast<std::size_t>(id)]->state == Conn::State::Open;
}

// Dropped without notice unless the connection is open. The bytes are copied into tx, so the
// caller may reuse its buffer on return. A failing write can call onClosed before this returns.
void WsPool::sendBinary(int id, const std::uint8_t* data, std::size_t size) {
    if (!isOpen(id)) return;
    Conn& c = *conns_[static_cast<std::size_t>(id)];
    queueFrame(c, kBinary, data, size);
    flush(c);
}

void WsPool::sendText(int id, std::string_view text) {
    if (!isOpen(id)) return;
    Conn& c = *conns_[static_cast<std::size_t>(id)];
    queueFrame(c, kText, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    flush(c);
}

// An open connection sends its close frame and stays in Closing until the service answers or the
// link ends; one that is still being set up is dropped at once.
void WsPool::close(int id) {
    if (id < 0 || id >= static_cast<int>(conns_.size())) return;
    Conn& c = *conns_[static_cast<std::size_t>(id)];
    if (c.state == Conn::State::Open) {
        const std::uint8_t normal[2] = {0x03, 0xe8};  // 1000
        queueFrame(c, kClose, normal, sizeof normal);
        // Set before flush(), which may drop the connection: setting it afterwards would turn
        // Closed back into Closing.
        c.state = Conn::State::Closing;
        flush(c);
    } else if (c.state != Conn::State::Closing) {
        dropConn(c);
    }
}

// The single way into Closed, so onClosed comes once per connection. The state changes first,
// which turns calls the handler makes on this id into no-ops. rx is left alone because
// parseFrames() still reads its offsets after a handler returns.
void WsPool::dropConn(Conn& c) {
    if (c.state == Conn::State::Closed) return;
    const bool hadTls = c.state >= Conn::State::Upgrading;
    c.state = Conn::State::Closed;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.ssl) {
        if (hadTls) SSL_shutdown(c.ssl);  // one close_notify, no waiting
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    ::close(c.fd);
    c.fd = -1;
    c.tx = {};
    c.message = {};
    handler_.onClosed(c.tag);
}

// epoll is level-triggered here, so watching for writability with nothing to send would wake every
// poll() at once.
void WsPool::watch(Conn& c, bool wantWrite) {
    if (c.watchingWrite == wantWrite || c.state == Conn::State::Closed) return;
    c.watchingWrite = wantWrite;
    epoll_event ev{};
    ev.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0u);
    ev.data.u32 = static_cast<std::uint32_t>(c.id);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

// True when the connection is gone; otherwise waits for what TLS asked for.
bool WsPool::sslFailed(Conn& c, int rc, bool reading) {
    switch (SSL_get_error(c.ssl, rc)) {
        case SSL_ERROR_WANT_READ:
            // A write or handshake that needs input must stop watching EPOLLOUT, or poll() would
            // spin; readable() retries the write once data has come. A read leaves the watch as it
            // is, since unsent bytes may depend on it.
            if (!reading) watch(c, false);
            return false;
        case SSL_ERROR_WANT_WRITE:
            watch(c, true);
            return false;
        case SSL_ERROR_ZERO_RETURN:
            break;
        default:
            if (c.state < Conn::State::Upgrading) error_ = "TLS handshake: " + sslError();
            // The error queue is shared by the thread's connections; a leftover entry could make
            // SSL_get_error misjudge the next call on another one.
            ERR_clear_error();
            break;
    }
    dropConn(c);
    return true;
}

// Called on each event until TLS is up; SSL_connect resumes where it stopped. The first block runs
// once, when the non-blocking connect has ended, and SO_ERROR tells how.
void WsPool::handshake(Conn& c) {
    if (c.state == Conn::State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            error_ = std::string("connect: ") + std::strerror(err);
            return dropConn(c);
        }
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, c.fd);
        SSL_set_tlsext_host_name(c.ssl, host_.c_str());
        // Without this the certificate would only have to chain to the CA, whatever name it
        // carries.
        SSL_set1_host(c.ssl, host_.c_str());
        c.state = Conn::State::Tls;
    }
    const int rc = SSL_connect(c.ssl);
    if (rc != 1) {
        sslFailed(c, rc, false);
        return;
    }
    if (cipher_.empty()) cipher_ = SSL_get_cipher_name(c.ssl);
    // Must come before flush(), which ignores connections in earlier states.
    c.state = Conn::State::Upgrading;
    c.tx.assign(c.request.begin(), c.request.end());
    c.request = {};
    flush(c);
}

// Appends one complete, masked frame to tx without sending it. `data` must not point into tx,
// which the resize may move. A binary payload of 200 bytes gets the head 82 FE 00 C8 plus four
// mask bytes.
void WsPool::queueFrame(Conn& c, std::uint8_t opcode, const std::uint8_t* data, std::size_t size) {
    // The longest head: 2 bytes, an 8-byte length and a 4-byte mask.
    std::uint8_t head[14];
    std::size_t n = 0;
    head[n++] = static_cast<std::uint8_t>(0x80 | opcode);
    if (size < 126) {
        head[n++] = static_cast<std::uint8_t>(0x80 | size);
    } else if (size <= 0xffff) {
        head[n++] = 0x80 | 126;
        head[n++] = static_cast<std::uint8_t>(size >> 8);
        head[n++] = static_cast<std::uint8_t>(size);
    } else {
        head[n++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) head[n++] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    // A fresh mask per frame (xorshift: the mask only has to be unpredictable
    // to proxies, not secret).
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    const auto mask32 = static_cast<std::uint32_t>(rng_);
    std::memcpy(head + n, &mask32, 4);
    n += 4;
    // Start over only when everything has gone out; otherwise the frame queues behind the unsent
    // bytes and order is kept.
    if (c.txOff == c.tx.size()) {
        c.tx.clear();
        c.txOff = 0;
    }
    const std::size_t at = c.tx.size();
    c.tx.resize(at + n + size);
    std::uint8_t* out = c.tx.data() + at;
    std::memcpy(out, head, n);
    out += n;
    // Eight bytes at a time; the mask repeats every four, so it lines up.
    const std::uint64_t mask64 = (std::uint64_t{mask32} << 32) | mask32;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= mask64;
        std::memcpy(out + i, &v, 8);
    }
    // The mask is used as it lies in memory, both in the head and here, so the machine's byte
    // order does not matter. i is a multiple of 8 at this point, so i & 3 starts at the mask's
    // first byte.
    const auto* m = reinterpret_cast<const std::uint8_t*>(&mask32);
    for (; i < size; ++i) out[i] = data[i] ^ m[i & 3];
}

// Writes until tx is empty or TLS cannot go on. In the second case the rest stays queued, and
// sslFailed() has set the watch or dropped the connection, so callers must check the state before
// using it further.
void WsPool::flush(Conn& c) {
    if (c.state < Conn::State::Upgrading || c.state == Conn::State::Closed) return;
    while (c.txOff < c.tx.size()) {
        const int rc =
            SSL_write(c.ssl, c.tx.data() + c.txOff,
                      static_cast<int>(std::min<std::size_t>(c.tx.size() - c.txOff, 1 << 30)));
        if (rc <= 0) {
            sslFailed(c, rc, false);
            return;
        }
        c.txOff += static_cast<std::size_t>(rc);
    }
    c.tx.clear();
    c.txOff = 0;
    watch(c, false);
}

// True once the reply is complete and accepted. False means either that more bytes are needed or
// that the connection was dropped; the caller tells them apart by the state.
bool WsPool::readHead(Conn& c) {
    const std::string_view got(reinterpret_cast<const char*>(c.rx.data() + c.rxStart),
                               c.rxEnd - c.rxStart);
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (got.size() > kMaxHead) dropConn(c);
        return false;
    }
    const std::string head = lower(got.substr(0, end));
    const std::size_t field = head.find("\r\nsec-websocket-accept:");
    std::string accept;
    if (field != std::string::npos) {
        // 23 is the length of the field name searched for, with its leading line break and colon.
        const std::size_t from = head.find_first_not_of(' ', field + 23);
        const std::size_t to = head.find("\r\n", from);
        // The value is case-sensitive base64: take it from the original.
        accept = std::string(got.substr(from, to == std::string::npos ? end - from : to - from));
        while (!accept.empty() && accept.back() == ' ') accept.pop_back();
    }
    if (head.rfind("http/1.1 101", 0) != 0 || accept != c.accept) {
        error_ = "upgrade refused: " + std::string(got.substr(0, got.find("\r\n")));
        dropConn(c);
        return false;
    }
    // Skips the blank line as well. Frames that came in the same read stay in rx, and readable()
    // parses them straight away.
    c.rxStart += end + 4;
    c.state = Conn::State::Open;
    return true;
}

// Handles every complete frame in rx and leaves a partial one untouched, to be parsed again from
// its first byte after the next read. Pointers given to the handler lead into rx or message and
// hold only during the call.
void WsPool::parseFrames(Conn& c) {
    while (c.state == Conn::State::Open || c.state == Conn::State::Closing) {
        const std::uint8_t* p = c.rx.data() + c.rxStart;
        const std::size_t avail = c.rxEnd - c.rxStart;
        if (avail < 2) break;
        const bool fin = (p[0] & 0x80) != 0;
        const std::uint8_t op = p[0] & 0x0f;
        const bool masked = (p[1] & 0x80) != 0;
        std::uint64_t len = p[1] & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
            if (avail < 4) break;
            // A second byte of 126 puts the length in the next two, high byte first: 16 82 is 22 *
            // 256 + 130 = 5762.
            len = (std::uint64_t{p[2]} << 8) | p[3];
            head = 4;
        } else if (len == 127) {
            if (avail < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            head = 10;
        }
        const std::size_t maskAt = head;
        if (masked) head += 4;
        // Subtracting avoids the overflow that head + len could have with a 64-bit length from the
        // wire.
        if (avail < head || avail - head < len) break;
        auto* payload = c.rx.data() + c.rxStart + head;
        const auto size = static_cast<std::size_t>(len);
        if (masked)  // services do not mask, but a frame that is is still readable
            for (std::size_t i = 0; i < size; ++i) payload[i] ^= p[maskAt + (i & 3)];
        // Moved past the frame before dispatch; the payload stays in place, as only readable()
        // shifts or grows rx.
        c.rxStart += head + size;

        switch (op) {
            case kText:
            case kBinary:
            case kCont: {
                const std::uint8_t* data = payload;
                std::size_t n = size;
                std::uint8_t kind = op;
                // A message in a single frame goes to the handler directly from rx. Only fragments
                // are gathered in message, and control frames arriving between them leave it
                // alone.
                if (op == kCont || !fin) {
                    if (op != kCont) {
                        c.message.clear();
                        c.messageOp = op;
                    }
                    c.message.insert(c.message.end(), payload, payload + size);
                    // Leaves the switch, not the loop: the next frame may already be in rx.
                    if (!fin) break;
                    data = c.message.data();
                    n = c.message.size();
                    kind = c.messageOp;
                }
                if (kind == kText)
                    handler_.onText(c.tag, {reinterpret_cast<const char*>(data), n});
                else
                    handler_.onBinary(c.tag, data, n);
                break;
            }
            case kPing:
                queueFrame(c, kPong, payload, size);
                flush(c);
                break;
            case kClose:
                // Answer a close the service began; either way it ends here.
                if (c.state == Conn::State::Open) {
                    // Echoes only the two-byte status code, without any reason text; an empty
                    // close gets an empty answer.
                    queueFrame(c, kClose, payload, std::min<std::size_t>(size, 2));
                    flush(c);
                }
                dropConn(c);
                return;
            default:
                break;  // pongs, and nothing else is expected
        }
    }
    if (c.rxStart == c.rxEnd) c.rxStart = c.rxEnd = 0;
}

void WsPool::readable(Conn& c) {
    for (;;) {
        // Guarantees room for a full chunk. With 16384 bytes allocated and 4000 to 5000 unread,
        // the 1000 bytes move to the front, which leaves 15384 free, so rx grows to 17384.
        if (c.rx.size() - c.rxEnd < kReadChunk) {
            // Slide the unread rest to the front before growing.
            if (c.rxStart > 0) {
                std::memmove(c.rx.data(), c.rx.data() + c.rxStart, c.rxEnd - c.rxStart);
                c.rxEnd -= c.rxStart;
                c.rxStart = 0;
            }
            if (c.rx.size() - c.rxEnd < kReadChunk) c.rx.resize(c.rxEnd + kReadChunk);
        }
        const int rc = SSL_read(c.ssl, c.rx.data() + c.rxEnd, static_cast<int>(kReadChunk));
        if (rc <= 0) {
            // Input may be what a stalled write was waiting for, so unsent bytes get another try
            // here.
            if (!sslFailed(c, rc, true) && c.txOff < c.tx.size()) flush(c);
            return;
        }
        c.rxEnd += static_cast<std::size_t>(rc);
        if (c.state == Conn::State::Upgrading && !readHead(c)) {
            if (c.state == Conn::State::Closed) return;
            continue;
        }
        parseFrames(c);
        if (c.state == Conn::State::Closed) return;
        // Nothing buffered: epoll says when the socket has more, which spares
        // the read() that would only fail with EAGAIN.
        if (!SSL_has_pending(c.ssl)) return;
    }
}

void WsPool::poll(std::int64_t timeoutNs) {
    epoll_event events[256];
    // A negative timeout counts as zero, which polls without waiting; 1.5 s becomes 1 s and
    // 500,000,000 ns.
    const timespec wait{static_cast<time_t>(std::max<std::int64_t>(0, timeoutNs) / 1'000'000'000),
                        static_cast<long>(std::max<std::int64_t>(0, timeoutNs) % 1'000'000'000)};
    const int n = epoll_pwait2(epoll_, events, 256, &wait, nullptr);
    // If the wait failed, n is -1 and the loop does nothing.
    for (int i = 0; i < n; ++i) {
        Conn& c = *conns_[events[i].data.u32];
        // A handler called for an earlier event in this batch may have closed this connection.
        if (c.state == Conn::State::Closed) continue;
        const std::uint32_t what = events[i].events;
        if (c.state == Conn::State::Connecting || c.state == Conn::State::Tls) {
            handshake(c);
            continue;
        }
        // Errors and hang-ups go through the read path too, so data that arrived before the end is
        // still delivered and SSL_read then reports the end.
        if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) readable(c);
        if (c.state != Conn::State::Closed && (what & EPOLLOUT)) flush(c);
    }
}
