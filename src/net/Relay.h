#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "AudioOutbox.h"
#include "LinkState.h"
#include "RoomLimits.h"

namespace pl {

class RelaySocket;

// The one connection to the room service: binary audio frames and JSON text
// messages over a TLS WebSocket, with heartbeat, statistics and reconnects.
//
// Threads: the WebSocket lives on the transport's own thread, where onJSON,
// onAudio and the receive path's states are reported. connect() and the
// timers run on the main thread; send() may come from any thread (the
// capture thread), sendText() from the main thread; close() from any thread.
// After close() nothing reconnects: neither an attempt already armed nor a
// failure of the ended connection that arrives later.
class Relay : public QObject {
    Q_OBJECT
public:
    explicit Relay(QObject* parent = nullptr);
    ~Relay() override;

    // Called in the order the states change, with the state lock held: it
    // must not call back into the Relay (hand the status on instead).
    std::function<void(const LinkStatus&)> onState;
    std::function<void(const QJsonObject&)> onJSON;
    // sender id, sample rate in Hz, interleaved stereo samples, frames; the
    // samples are valid only during the call.
    std::function<void(int, int, const float*, int)> onAudio;
    std::function<void(int sent, int received)> onStats;

    std::atomic<int> rxFrames{0};
    std::atomic<int> txFrames{0};
    // Audio frames dropped unsent because the connection did not drain,
    // since this Relay was made.
    std::atomic<quint64> droppedFrames{0};

    // Starts a call: its drops are retried again, however the last call
    // ended, with a fresh count of attempts; an attempt still armed for the
    // last call is dropped. Then connects.
    void open(const QUrl& url);
    // Opens a connection to url, keeping the count of attempts: a connection
    // that never gets its welcome adds to the attempts already made.
    void connect(const QUrl& url);
    // The room ended the call: no drop is retried until the next open().
    void stopRetrying();
    void close();
    // One outbound audio frame, copied into the outbox: a reused buffer, so
    // the send thread allocates nothing per frame.
    void send(const uint8_t* frame, std::size_t size);
    void send(const QByteArray& frame);
    void sendText(const QString& text);
    void sendPing();
    void startHeartbeat();
    void scheduleReconnect();

    QUrl lastURL() const;
    bool hasConnection() const { return hasTask_; }

    static constexpr int kStatsMs = 1000;
    static constexpr int kHeartbeatMs = 15000;
    static constexpr int kMaxRetry = 10;
    // Reconnect delays are spread by up to this share either way, so members
    // who lost the same service do not all come back in the same instant.
    static constexpr double kReconnectJitter = 0.2;
    // The largest message the room may send (a welcome with every member's
    // picture). Qt's default would let a hostile service make us buffer 2 GiB.
    static constexpr quint64 kMaxIncomingBytes = wire::kMaxRoomMessageBytes;
    // A WebSocket ping goes out this often; a connection that delivers
    // nothing at all (no frame, no message, no pong) for the silence limit,
    // opening handshake included, is dropped and reconnected.
    static constexpr int kLivenessPingMs = 5000;
    static constexpr int kSilenceLimitMs = 15000;
    // Audio waiting for a connection that does not drain: about one second
    // of 20 ms frames in the largest format, and at most a little over two
    // seconds of the shortest frames. Beyond it the oldest is dropped.
    static constexpr qint64 kMaxQueuedAudioBytes =
        wire::kFramesPerSecond * qint64(wire::kLargestOutboundFrame);
    static constexpr int kMaxQueuedAudioFrames = 1024;
    // Audio is handed to the socket only while it holds less than this unsent.
    static constexpr qint64 kSocketBacklogBytes = 64 * 1024;
    // Ping interval and silence limit for connections opened from now on.
    void setLiveness(int pingMs, int silenceMs);
    // The reconnect log line for attempt n after d seconds.
    static QString reconnectLine(int attempt, double delaySeconds);
    // The delay of attempt n in seconds: min(n, 5), spread by the jitter;
    // `unit` in [0, 1) picks where in the spread.
    static double reconnectDelay(int attempt, double unit);
    // Scales reconnect delays (tests only; production keeps 1).
    static void setDelayScaleForTests(double scale);

signals:
    // Internal: wake the transport thread / the main thread. Queued signals
    // carry no data; what they hand over goes through the locked queues below.
    void commandsQueued();
    void mainWorkQueued();

private:
    friend class RelaySocket;
    struct Command {
        enum Kind { Open, Cancel, Text } kind;
        explicit Command(Kind k) : kind(k) {}
        quint64 gen = 0;
        QUrl url;
        QSslConfiguration tls;
        QString text;
    };
    void post(Command c);
    void runCommands();  // transport thread
    void runMainWork();  // main thread
    void onMain(std::function<void()> work);
    void onSocketText(quint64 gen, const QString& text);
    void onSocketBinary(quint64 gen, const QByteArray& bytes);
    void onSocketFailed(quint64 gen, const QString& why);
    // Called with stateLock_ held: open a new connection, arm an attempt
    // (returns the attempt armed and its delay, attempt 0 for none), report
    // a state.
    void openLocked(const QUrl& url);
    LinkStatus armLocked();
    void report(const LinkStatus& status);
    // An armed attempt's timer (main thread); takes stateLock_.
    void fire(quint64 id, const QUrl& url, LinkStatus reconnecting);
    void startTimers();
    void stopTimers(quint64 closedGen);

    QThread thread_;
    RelaySocket* sock_ = nullptr;  // lives on thread_
    // Every change of which connection is current and which attempt is armed
    // happens under this lock, and the states are reported under it, so
    // a close, a late failure of the connection it ended and an armed
    // attempt's timer are always seen in one order: a closed relay stays
    // closed until open() or connect().
    mutable std::mutex stateLock_;
    std::atomic<quint64> gen_{0};  // number of the current connection; written under stateLock_
    quint64 armed_ = 0;            // number of the armed attempt, 0 for none
    quint64 attempts_ = 0;         // attempts numbered so far
    int retry_ = 0;                // reconnect attempts since the last welcome
    bool retryEnabled_ = true;     // cleared when the room ended the call
    QUrl lastURL_;
    std::atomic<bool> hasTask_{false};
    std::atomic<bool> timersOn_{false};
    std::atomic<int> pingMs_{kLivenessPingMs};
    std::atomic<int> silenceMs_{kSilenceLimitMs};
    QTimer statsTimer_;
    QTimer pingTimer_;
    std::vector<float> samples_;  // decode buffer, transport thread only
    // Audio goes around the command queue: a command is several Qt values
    // and a queued signal is an event, each allocated. The send thread wakes
    // the transport thread through an event counter instead.
    AudioOutbox outbox_{kMaxQueuedAudioFrames, std::size_t(kMaxQueuedAudioBytes)};
    int wakeFd_ = -1;
    std::mutex queueLock_;
    std::deque<Command> commands_;
    std::deque<std::function<void()>> mainWork_;
};

}  // namespace pl
