#pragma once

// A deliberately bare client for the attacks: one TCP or TLS connection from
// a chosen loopback source address, that can speak just enough HTTP and
// WebSocket to be accepted (or to misbehave on purpose). Qt's own clients
// cannot pick their source address, and they refuse to send broken frames.

#include <QByteArray>
#include <QHostAddress>
#include <QSslConfiguration>
#include <functional>

class QSslSocket;
class QTimer;

namespace abuse {

class RawPeer {
public:
    enum class State { Connecting, Open, Upgraded, Closed };

    RawPeer(const QSslConfiguration& tls, const QHostAddress& source, quint16 port);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Connects; `encrypted` false leaves a plain TCP connection that never
    // starts TLS. `head`, when given, is written as soon as the connection is
    // usable (after the TLS handshake).
    void start(bool encrypted, const QByteArray& head = {});
    // As start(), with a WebSocket upgrade request for `pathAndQuery`.
    void startWebSocket(const QString& pathAndQuery);

    // Stops taking bytes from the kernel once `bytes` are buffered: the peer
    // then stops reading, and the service's writes back up.
    void limitReading(qint64 bytes);
    // Reads again (what was held back is taken and parsed), so a close the
    // service made meanwhile is noticed.
    void resumeReading();

    // One WebSocket frame, masked as a client must unless told otherwise.
    void sendFrame(int opcode, const QByteArray& payload, bool masked = true, bool fin = true);
    // The bytes of such a frame, for sending many in one write.
    static QByteArray frame(int opcode, const QByteArray& payload, bool masked = true,
                            bool fin = true);
    void sendText(const QByteArray& utf8) { sendFrame(0x1, utf8); }
    void sendBinary(const QByteArray& b) { sendFrame(0x2, b); }
    // Bytes as they are, in one write (flushed, so one TLS record when small);
    // false when the connection no longer takes any.
    bool sendRaw(const QByteArray& bytes);
    // Sends a text frame every `ms` so the service does not drop the peer as idle.
    void keepAlive(int ms);

    // Polite close (close frame, then FIN) or an abrupt reset.
    void close();
    void abort();

    State state() const { return state_; }
    bool closed() const { return state_ == State::Closed; }
    bool wasEncrypted() const { return encryptedOnce_; }
    // The peer ended the connection (rather than this side).
    bool closedByPeer() const { return closedByPeer_; }
    // HTTP status of the first response head (0 before one arrived).
    int httpStatus() const { return status_; }
    // Response body of a plain HTTP exchange (what followed the head).
    const QByteArray& body() const { return body_; }
    // Bytes waiting to leave this side, before and after encryption.
    qint64 unsent() const;
    qint64 messagesReceived() const { return messages_; }
    qint64 bytesReceived() const { return received_; }

    // Complete messages (opcode, payload), text and binary alike.
    std::function<void(int, const QByteArray&)> onMessage;

private:
    void onConnected();
    void onReadable();
    void parseFrames();
    void finish(bool byPeer);

    QSslSocket* socket_;
    QTimer* keepAlive_ = nullptr;
    QByteArray head_, in_, partial_;
    int partialOpcode_ = 0;
    State state_ = State::Connecting;
    bool encrypted_ = false, encryptedOnce_ = false, websocket_ = false, headDone_ = false;
    bool closedByPeer_ = false, closing_ = false, reading_ = true;
    int status_ = 0;
    QByteArray body_;
    qint64 messages_ = 0, received_ = 0;
    QHostAddress source_;
    quint16 port_;
};

}  // namespace abuse
