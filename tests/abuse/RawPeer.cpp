/*
 * Drives one client connection at the byte level, plain or TLS, with its own small WebSocket
 * framing. The request head is stored at the start and sent once the connection is up; incoming
 * bytes are then collected until a blank line ends the response head. After that they gather as a
 * body or, on a WebSocket peer, are cut into frames whose finished messages go to onMessage. The
 * work happens in the socket's signals, so the owning thread must run its event loop. Endings pass
 * through finish(), whose first call decides the outcome.
 */
#include "RawPeer.h"

#include <QRandomGenerator>
#include <QSslSocket>
#include <QTimer>
#include <QtEndian>

namespace abuse {

RawPeer::RawPeer(const QSslConfiguration& tls, const QHostAddress& source, quint16 port)
    : socket_(new QSslSocket), source_(source), port_(port) {
    socket_->setSslConfiguration(tls);
    // On a TLS peer this comes before the handshake is done, so sending waits for the encrypted
    // signal below.
    QObject::connect(socket_, &QSslSocket::connected, [this] {
        if (!encrypted_) onConnected();
    });
    QObject::connect(socket_, &QSslSocket::encrypted, [this] {
        encryptedOnce_ = true;
        onConnected();
    });
    QObject::connect(socket_, &QIODevice::readyRead, [this] { onReadable(); });
    QObject::connect(socket_, &QAbstractSocket::disconnected, [this] { finish(true); });
    QObject::connect(socket_, &QAbstractSocket::errorOccurred,
                     [this](QAbstractSocket::SocketError e) {
                         // These errors count as the service ending the connection; any other,
                         // such as a timeout, closes the peer without blaming it.
                         finish(e == QAbstractSocket::RemoteHostClosedError ||
                                e == QAbstractSocket::ConnectionRefusedError ||
                                e == QAbstractSocket::SslHandshakeFailedError ||
                                e == QAbstractSocket::NetworkError);
                     });
    QObject::connect(socket_, &QSslSocket::sslErrors,
                     [this](const QList<QSslError>&) { socket_->abort(); });
}

RawPeer::~RawPeer() {
    // Peers are destroyed by the attack loops, never from within one of the
    // socket's own signals, so the socket can go at once (tens of thousands
    // pass through a run).
    socket_->disconnect();
    socket_->abort();
    delete socket_;
}

void RawPeer::start(bool encrypted, const QByteArray& head) {
    encrypted_ = encrypted;
    head_ = head;
    // Binding first makes the connection come from `source_`; every
    // 127.x.y.z is this machine.
    if (!socket_->bind(source_, 0)) {
        finish(false);
        return;
    }
    if (encrypted)
        socket_->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port_,
                                        QStringLiteral("localhost"));
    else
        socket_->connectToHost(QHostAddress::LocalHost, port_);
}

void RawPeer::startWebSocket(const QString& pathAndQuery) {
    websocket_ = true;
    QByteArray key(16, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(key.data()), 4);
    start(true, "GET " + pathAndQuery.toUtf8() +
                    " HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port_) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                    key.toBase64() + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

void RawPeer::limitReading(qint64 bytes) {
    // The response head is still read; after it, data stays in the socket, and once `bytes` are
    // buffered Qt stops reading and TCP holds the sender back.
    reading_ = false;
    socket_->setReadBufferSize(bytes);
}

void RawPeer::resumeReading() {
    if (reading_) return;
    reading_ = true;
    socket_->setReadBufferSize(0);
    // Data already buffered raises no new readyRead, so it is fetched here.
    onReadable();
}

void RawPeer::onConnected() {
    if (state_ != State::Connecting) return;
    state_ = State::Open;
    if (!head_.isEmpty()) sendRaw(head_);
}

void RawPeer::onReadable() {
    if (!reading_ && headDone_) return;  // leave it in the buffer, unread
    const QByteArray chunk = socket_->readAll();
    received_ += chunk.size();
    if (headDone_) {
        if (websocket_) {
            in_ += chunk;
            parseFrames();
        } else {
            body_ += chunk;
        }
        return;
    }
    in_ += chunk;
    const int end = in_.indexOf("\r\n\r\n");
    if (end < 0) return;
    headDone_ = true;
    const QByteArray statusLine = in_.left(in_.indexOf("\r\n"));
    // "HTTP/1.1 101 Switching Protocols" gives 101; a line without a second word gives 0.
    status_ = statusLine.split(' ').value(1).toInt();
    in_.remove(0, end + 4);
    if (websocket_ && status_ == 101) {
        state_ = State::Upgraded;
        parseFrames();
    } else {
        body_ = std::exchange(in_, {});
    }
}

void RawPeer::parseFrames() {
    while (in_.size() >= 2) {
        const auto b0 = static_cast<quint8>(in_[0]);
        const auto b1 = static_cast<quint8>(in_[1]);
        // Lengths up to 125 stand here; 126 means the next two bytes hold the length, 127 the next
        // eight. With 7E 01 00 the length is 256 and the payload starts at byte 4, so 260 bytes
        // must be in before the frame is taken.
        qint64 len = b1 & 0x7f;
        int at = 2;
        if (len == 126) {
            if (in_.size() < 4) return;
            len = qFromBigEndian<quint16>(in_.constData() + 2);
            at = 4;
        } else if (len == 127) {
            if (in_.size() < 10) return;
            len = static_cast<qint64>(qFromBigEndian<quint64>(in_.constData() + 2));
            at = 10;
        }
        if (in_.size() < at + len) return;
        const QByteArray payload = in_.mid(at, len);
        in_.remove(0, at + len);
        const int opcode = b0 & 0x0f;
        const bool fin = b0 & 0x80;
        // Control frames may come between the fragments of a message, so they leave partial_
        // alone.
        if (opcode >= 0x8) {
            if (opcode == 0x8) {
                finish(true);
                socket_->disconnectFromHost();
                return;
            }
            continue;  // pings are not answered: a bare client needs none
        }
        // Continuation frames carry opcode 0, so the message keeps its first fragment's opcode.
        if (opcode != 0) partialOpcode_ = opcode;
        partial_ += payload;
        if (fin) {
            ++messages_;
            const QByteArray whole = std::exchange(partial_, {});
            if (onMessage) onMessage(partialOpcode_, whole);
            // The callback may have aborted the peer; frames left in in_ are then not delivered.
            if (closed()) return;
        }
    }
}

void RawPeer::sendFrame(int opcode, const QByteArray& payload, bool masked, bool fin) {
    sendRaw(frame(opcode, payload, masked, fin));
}

QByteArray RawPeer::frame(int opcode, const QByteArray& payload, bool masked, bool fin) {
    QByteArray f;
    f.reserve(payload.size() + 14);
    f.append(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
    const char maskBit = masked ? char(0x80) : char(0);
    if (payload.size() < 126) {
        f.append(static_cast<char>(maskBit | payload.size()));
    } else if (payload.size() <= 0xffff) {
        f.append(static_cast<char>(maskBit | 126));
        char n[2];
        qToBigEndian<quint16>(static_cast<quint16>(payload.size()), n);
        f.append(n, 2);
    } else {
        f.append(static_cast<char>(maskBit | 127));
        char n[8];
        qToBigEndian<quint64>(static_cast<quint64>(payload.size()), n);
        f.append(n, 8);
    }
    if (!masked) {
        f.append(payload);
    } else {
        const quint32 key = QRandomGenerator::global()->generate();
        char k[4];
        qToBigEndian<quint32>(key, k);
        f.append(k, 4);
        const qsizetype at = f.size();
        f.append(payload);
        char* p = f.data() + at;
        for (qsizetype i = 0; i < payload.size(); ++i) p[i] ^= k[i & 3];
    }
    return f;
}

// True means Qt took all the bytes, not that they left; unsent() tells what still waits.
bool RawPeer::sendRaw(const QByteArray& bytes) {
    if (closed() || !socket_->isOpen()) return false;
    const bool written = socket_->write(bytes) == bytes.size();
    socket_->flush();
    return written;
}

void RawPeer::keepAlive(int ms) {
    if (keepAlive_) return;
    keepAlive_ = new QTimer(socket_);
    QObject::connect(keepAlive_, &QTimer::timeout, [this] {
        if (state_ == State::Upgraded) sendText(R"({"t":"ping"})");
    });
    keepAlive_->start(ms);
}

qint64 RawPeer::unsent() const {
    // On TLS the first figure is plain data not yet encrypted, the second encrypted data not yet
    // sent.
    return socket_->bytesToWrite() + socket_->encryptedBytesToWrite();
}

void RawPeer::close() {
    if (closed()) return;
    // 03 E8 is 1000, the normal closure code, in network byte order.
    if (state_ == State::Upgraded) sendFrame(0x8, QByteArray("\x03\xe8", 2));
    // Set before disconnecting, so the end that follows is not put down to the service.
    closing_ = true;
    socket_->disconnectFromHost();
}

void RawPeer::abort() {
    if (closed()) return;
    closing_ = true;  // abort() reports a disconnect of its own
    socket_->abort();
    finish(false);
}

void RawPeer::finish(bool byPeer) {
    // An error is often followed by disconnected; the second call must not overwrite the first
    // one's verdict.
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    closedByPeer_ = byPeer && !closing_;
    if (keepAlive_) keepAlive_->stop();
}

}  // namespace abuse
