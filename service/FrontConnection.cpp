/*
 * Takes one TLS connection from handshake to reply, and keeps the counts that decide who gets a
 * connection at all. Each FrontConnection is a child of its socket and steps through handshake,
 * head and body, after which Front dispatches the request; an upgrade leaves that path after the
 * head. A single timer is rearmed or stopped at the steps, and its expiry cuts the connection. The
 * ConnectionTable is shared between threads, so its counters are touched only under its mutex. A
 * slot taken by admit is given back when the FrontConnection is destroyed.
 */
#include "FrontConnection.h"

#include <QSslSocket>
#include <algorithm>
#include <chrono>

#include "Front.h"

namespace pls {

// The unit in which connections are counted: a full IPv4 address, or the first 8 bytes of an IPv6
// one as 16 hex digits, so that all hosts of a /64 share one count.
QString addressKey(const QHostAddress& address) {
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);  // also unwraps ::ffff:a.b.c.d
    if (v4) return QHostAddress(ip4).toString();
    const Q_IPV6ADDR ip6 = address.toIPv6Address();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(ip6.c), 8).toHex()) +
           QStringLiteral("::/64");
}

ConnectionTable::ConnectionTable(const FrontLimits& limits) : limits_(limits) {
    for (const QHostAddress& proxy : limits.trustedProxies) proxies_.insert(addressKey(proxy));
}

// Takes a slot for an address or counts a refusal. The address must be in the form addressKey
// gives, since the proxies are stored that way. Trusted proxies are held only to the overall
// limit, because many clients arrive through one of them.
bool ConnectionTable::admit(const QString& address) {
    std::lock_guard lock(mutex_);
    const bool full = open_ >= limits_.maxConnections;
    if (proxies_.contains(address)) {
        if (full) {
            ++refused_;
            return false;
        }
        ++open_;
        ++perAddress_[address];
        return true;
    }
    const int held = perAddress_.value(address);
    const bool tooMany = held >= limits_.maxPerAddress;
    // Once only the reserved slots are left, an address already holding kFewPerAddress is refused,
    // which keeps room for those with few or none.
    const bool reservedShare =
        open_ >= limits_.maxConnections - reserved() && held >= kFewPerAddress;
    // A steady clock, so changes to the system time do not disturb the pacing.
    const qint64 nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    // The take comes last in the chain so that a connection refused for another reason uses up
    // none of the pace.
    const bool tooFast = held >= kFewPerAddress && !full && !tooMany && !reservedShare &&
                         !paced_.take(1, nowMs);
    if (full || tooMany || reservedShare || tooFast) {
        ++refused_;
        return false;
    }
    ++open_;
    ++perAddress_[address];
    return true;
}

// Must be called once per admitted connection, with the same key. Entries that reach zero are
// erased, so the map holds only addresses with open connections.
void ConnectionTable::release(const QString& address) {
    std::lock_guard lock(mutex_);
    --open_;
    ++released_;
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it.value() <= 0) perAddress_.erase(it);
}

void ConnectionTable::countCut() {
    std::lock_guard lock(mutex_);
    ++cut_;
}

int ConnectionTable::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

qint64 ConnectionTable::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

qint64 ConnectionTable::cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
}

qint64 ConnectionTable::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

FrontConnection::FrontConnection(QSslSocket* socket, Front& front,
                                 std::shared_ptr<ConnectionTable> table, QString address,
                                 int deadlineMs)
    : QObject(socket),
      socket_(socket),
      front_(front),
      table_(std::move(table)),
      address_(std::move(address)),
      deadlineMs_(deadlineMs),
      deadline_(new QTimer(this)) {
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, &FrontConnection::onDeadline);
    connect(socket_, &QSslSocket::encrypted, this, [this] {
        step_ = Step::Head;
        arm(deadlineMs_);
        onReadable();  // the head may have come with the handshake's last flight
    });
    connect(socket_, &QIODevice::readyRead, this, &FrontConnection::onReadable);
    // Replies are written to a peer that may read slowly: any progress counts.
    connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this] {
        if (step_ == Step::Replying) arm(3 * qint64(deadlineMs_));
    });
    // Covers the handshake; the clock starts afresh for the head once encryption is up.
    arm(deadlineMs_);
}

FrontConnection::~FrontConnection() {
    table_->release(address_);
}

// Relies on the connection being a direct child of its socket; gives nullptr for a null socket or
// one without such a child.
FrontConnection* FrontConnection::of(const QSslSocket* socket) {
    return socket ? socket->findChild<FrontConnection*>(QString(), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

void FrontConnection::arm(qint64 ms) {
    deadline_->start(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
}

void FrontConnection::onDeadline() {
    table_->countCut();
    socket_->abort();
    // An upgrading socket has no deleteLater on disconnect of its own.
    socket_->deleteLater();
}

void FrontConnection::replying() {
    step_ = Step::Replying;
    arm(3 * qint64(deadlineMs_));
}

// The sender has timers of its own, and this deadline would otherwise cut a long download.
void FrontConnection::streaming() {
    step_ = Step::Streaming;
    deadline_->stop();
}

void FrontConnection::upgraded() {
    step_ = Step::WebSocket;
    deadline_->stop();
    // Nothing more to time here; a WebSocket writes often.
    disconnect(socket_, &QSslSocket::encryptedBytesWritten, this, nullptr);
}

// Input is handled according to the step. While an upgrade is under way the bytes are left alone,
// as they belong to the WebSocket layer.
void FrontConnection::onReadable() {
    switch (step_) {
        case Step::Head:
            return readHead();
        case Step::Body:
            return readBody();
        case Step::Dispatched:
        case Step::Replying:
        case Step::Streaming:
            // One request per connection: whatever else comes is not kept.
            socket_->skip(socket_->bytesAvailable());
            return;
        case Step::Handshake:
        case Step::Upgrading:
        case Step::WebSocket:
            return;
    }
}

void FrontConnection::readHead() {
    // The head stays in the socket until we know it is not a WebSocket
    // upgrade (that layer reads the handshake itself), so it is peeked; at
    // most the head limit, and only when something new arrived.
    const qint64 available = socket_->bytesAvailable();
    if (available <= scanned_) return;
    const QByteArray head = socket_->peek(std::min<qint64>(available, kMaxHeadBytes + 4));
    // The blank line may be split between reads, so the search backs up three bytes: if 100 bytes
    // were seen and the last three were the start of the terminator, it resumes at 97.
    const qsizetype end = head.indexOf("\r\n\r\n", std::max<qint64>(0, scanned_ - 3));
    scanned_ = head.size();
    if (end < 0 || end > kMaxHeadBytes) {
        // The peek is four bytes longer than the limit, so a head of exactly kMaxHeadBytes still
        // shows its terminator. A full window without one means the head is too long; a shorter
        // one waits for more.
        if (head.size() > kMaxHeadBytes + 3)
            front_.respond(socket_, HttpResponse::text(431, "header too large\n"));
        return;
    }
    std::optional<HttpRequest> req = parseRequestHead(head.left(end));
    if (!req) return front_.respond(socket_, HttpResponse::text(400, "bad request\n"));
    req->peer = forwardedClient(socket_->peerAddress(), req->header("x-forwarded-for"),
                                front_.trustedProxies());
    // The WebSocket made of this socket answers for the same client.
    socket_->setProperty(kClientProperty, QVariant::fromValue(req->peer));
    if (req->wantsWebSocket()) return handOverForUpgrade(*req);

    bool numeric = true;
    const QByteArray lengthHeader = req->header("content-length");
    // No header means no body. Text that is not a number, or one too large for 64 bits, clears
    // `numeric` and is answered with 400.
    bodyLength_ = lengthHeader.isEmpty() ? 0 : lengthHeader.toLongLong(&numeric);
    if (!numeric || bodyLength_ < 0)
        return front_.respond(socket_, HttpResponse::text(400, "bad content length\n"));
    if (bodyLength_ > kMaxBodyBytes)
        return front_.respond(socket_, HttpResponse::text(413, "body too large\n"));
    socket_->skip(end + 4);
    request_ = std::move(req);
    step_ = Step::Body;
    // Every kMinBodyBytesPerSecond bytes announced add one second. The time is set once, so
    // sending a byte now and then does not extend it.
    arm(deadlineMs_ + bodyLength_ * 1000 / kMinBodyBytesPerSecond);
    // Called directly because the body may already be buffered, or be empty, and then no further
    // readyRead need come.
    readBody();
}

void FrontConnection::readBody() {
    // Only what came since the last read is copied.
    const qint64 missing = bodyLength_ - request_->body.size();
    if (missing > 0) request_->body += socket_->read(missing);
    if (request_->body.size() < bodyLength_) return;
    // Set before dispatching, since the router may answer at once and the reply then moves the
    // step on to Replying.
    step_ = Step::Dispatched;
    deadline_->stop();  // the router answers in its own time
    HttpRequest req = std::move(*request_);
    request_.reset();
    front_.dispatch(socket_, std::move(req));
}

// The head was only peeked, so the WebSocket layer can still read it whole. This object stops
// listening first, but its deadline runs on until upgraded() is called, which bounds a handshake
// that never finishes.
void FrontConnection::handOverForUpgrade(const HttpRequest& req) {
    step_ = Step::Upgrading;
    arm(deadlineMs_);
    disconnect(socket_, &QIODevice::readyRead, this, nullptr);
    front_.upgrade(socket_, req);
}

}  // namespace pls
