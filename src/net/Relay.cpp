#include "Relay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QNetworkRequest>
#include <QSocketNotifier>
#include <QWebSocket>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "FrameCodec.h"
#include "Log.h"
#include "RoomMessages.h"
#include "RoomProtocol.h"
#include "Tls.h"

namespace pl {

namespace {
std::atomic<double> gDelayScale{1.0};

bool onMainThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}
}  // namespace

// The WebSocket side, living on the transport thread. Every connection gets a
// number; the Relay ignores whatever a replaced or cancelled one reports.
class RelaySocket : public QObject {
public:
    explicit RelaySocket(Relay* relay) : relay_(relay) {}

    void open(quint64 gen, const QUrl& url, const QSslConfiguration& tls) {
        drop();
        auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        ws->setSslConfiguration(tls);
        ws->setMaxAllowedIncomingMessageSize(Relay::kMaxIncomingBytes);
        ws->setMaxAllowedIncomingFrameSize(Relay::kMaxIncomingBytes);
        ws_ = ws;
        auto failed = std::make_shared<bool>(false);
        fail_ = [this, gen, failed](const QString& why) {
            if (*failed) return;  // an error and the disconnect that follows are one failure
            *failed = true;
            relay_->onSocketFailed(gen, why);
        };
        // A failed or closing connection says nothing more, even what it had
        // already read (a message after one that was too big, say).
        const auto live = [ws, failed] {
            return !*failed && ws->state() == QAbstractSocket::ConnectedState;
        };
        connect(ws, &QWebSocket::textMessageReceived, this, [this, gen, live](const QString& t) {
            if (live()) relay_->onSocketText(gen, t);
        });
        connect(ws, &QWebSocket::binaryMessageReceived, this,
                [this, gen, live](const QByteArray& b) {
                    if (live()) relay_->onSocketBinary(gen, b);
                });
        connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                [this, ws](QAbstractSocket::SocketError) { fail_(ws->errorString()); });
        connect(ws, &QWebSocket::disconnected, this, [this, ws] {
            const QString reason = ws->closeReason();
            fail_(reason.isEmpty() ? QStringLiteral("连接已关闭（%1）").arg(int(ws->closeCode()))
                                   : reason);
        });
        // Any sign of life; a long message counts from its first frame.
        const auto heard = [this] { heard_.restart(); };
        connect(ws, &QWebSocket::connected, this, heard);
        connect(ws, &QWebSocket::textFrameReceived, this, heard);
        connect(ws, &QWebSocket::binaryFrameReceived, this, heard);
        connect(ws, &QWebSocket::pong, this, heard);
        connect(ws, &QWebSocket::bytesWritten, this, [this] { pump(); });
        pingMs_ = relay_->pingMs_.load();
        silenceMs_ = relay_->silenceMs_.load();
        heard_.start();
        pinged_.start();
        if (!watch_) {
            watch_ = new QTimer(this);
            connect(watch_, &QTimer::timeout, this, [this] { watch(); });
        }
        watch_->start(std::clamp(pingMs_ / 2, 10, 1000));
        if (!woken_ && relay_->wakeFd_ >= 0) {
            woken_ = new QSocketNotifier(relay_->wakeFd_, QSocketNotifier::Read, this);
            connect(woken_, &QSocketNotifier::activated, this, [this] {
                uint64_t n = 0;
                [[maybe_unused]] const auto got = ::read(relay_->wakeFd_, &n, sizeof n);
                pump();
            });
        }
        ws->open(QNetworkRequest(url));
    }

    void cancel() {
        if (!ws_) return;
        ws_->disconnect(this);
        ws_->close(QWebSocketProtocol::CloseCodeGoingAway);
        drop();
    }

    void sendText(const QString& t) {
        if (ws_) ws_->sendTextMessage(t);
    }

private:
    // Audio waits in the relay's outbox, not in the socket: when the
    // connection stops draining, the oldest is dropped there and the queue
    // stays bounded. Audio for no open connection is discarded.
    void pump() {
        if (!ws_ || ws_->state() != QAbstractSocket::ConnectedState) {
            relay_->outbox_.clear();
            return;
        }
        while (ws_->bytesToWrite() < Relay::kSocketBacklogBytes && relay_->outbox_.pop(sending_))
            ws_->sendBinaryMessage(sending_);
    }

    void watch() {
        if (!ws_) return;
        if (heard_.elapsed() > silenceMs_) {
            const QString why = QStringLiteral("连接无响应（%1 秒未收到任何数据）")
                                    .arg(heard_.elapsed() / 1000.0, 0, 'f', 1);
            fail_(why);
            drop();
            return;
        }
        pump();
        if (ws_->state() == QAbstractSocket::ConnectedState && pinged_.elapsed() >= pingMs_) {
            ws_->ping();
            pinged_.restart();
        }
    }

    void drop() {
        if (watch_) watch_->stop();
        relay_->outbox_.clear();
        sending_ = QByteArray();
        if (!ws_) return;
        ws_->disconnect(this);
        ws_->abort();
        ws_->deleteLater();
        ws_ = nullptr;
    }

    Relay* relay_;
    QWebSocket* ws_ = nullptr;
    std::function<void(const QString&)> fail_;
    QTimer* watch_ = nullptr;
    QElapsedTimer heard_, pinged_;
    int pingMs_ = Relay::kLivenessPingMs;
    int silenceMs_ = Relay::kSilenceLimitMs;
    QSocketNotifier* woken_ = nullptr;  // the send thread's wake-ups
    QByteArray sending_;  // the frame on its way into the socket; its buffer goes back to the outbox
};

Relay::Relay(QObject* parent) : QObject(parent) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) log("eventfd failed: audio goes out with the connection's timers only");
    thread_.setObjectName(QStringLiteral("relay"));
    sock_ = new RelaySocket(this);
    sock_->moveToThread(&thread_);
    // The socket's state is the transport thread's alone, to its end: it is
    // deleted there as the thread finishes, and the lock taken after marks
    // that end for ~Relay (which waits on the thread, then takes the lock).
    QObject::connect(
        &thread_, &QThread::finished, this,
        [this] {
            delete sock_;
            std::lock_guard g(queueLock_);
            sock_ = nullptr;
        },
        Qt::DirectConnection);
    QObject::connect(
        this, &Relay::commandsQueued, sock_, [this] { runCommands(); }, Qt::QueuedConnection);
    QObject::connect(
        this, &Relay::mainWorkQueued, this, [this] { runMainWork(); }, Qt::QueuedConnection);
    thread_.start();
    QObject::connect(&statsTimer_, &QTimer::timeout, this, [this] {
        if (!timersOn_) return;
        const int sent = txFrames.exchange(0);
        const int received = rxFrames.exchange(0);
        if (onStats) onStats(sent, received);
    });
    QObject::connect(&pingTimer_, &QTimer::timeout, this, [this] {
        if (timersOn_) sendPing();
    });
}

Relay::~Relay() {
    {
        std::lock_guard g(stateLock_);
        gen_++;
        armed_ = 0;
    }
    post(Command(Command::Cancel));
    thread_.quit();
    thread_.wait();
    // The transport thread's last work (the socket's deletion, the queues)
    // happened before it last released this lock; taking it orders that
    // before the destruction that follows, for every tool.
    std::lock_guard g(queueLock_);
    commands_.clear();
    mainWork_.clear();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Relay::post(Command c) {
    {
        std::lock_guard g(queueLock_);
        commands_.push_back(std::move(c));
    }
    emit commandsQueued();
}

void Relay::runCommands() {
    for (;;) {
        Command c(Command::Cancel);
        {
            std::lock_guard g(queueLock_);
            if (commands_.empty()) return;
            c = std::move(commands_.front());
            commands_.pop_front();
        }
        switch (c.kind) {
            case Command::Open:
                sock_->open(c.gen, c.url, c.tls);
                break;
            case Command::Cancel:
                sock_->cancel();
                break;
            case Command::Text:
                sock_->sendText(c.text);
                break;
        }
    }
}

void Relay::onMain(std::function<void()> work) {
    {
        std::lock_guard g(queueLock_);
        mainWork_.push_back(std::move(work));
    }
    emit mainWorkQueued();
}

void Relay::runMainWork() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard g(queueLock_);
            if (mainWork_.empty()) return;
            work = std::move(mainWork_.front());
            mainWork_.pop_front();
        }
        work();
    }
}

QString Relay::reconnectLine(int attempt, double delaySeconds) {
    return QStringLiteral("准备重连（第 %1 次，%2 秒后）")
        .arg(attempt)
        .arg(delaySeconds, 0, 'f', 1);
}

double Relay::reconnectDelay(int attempt, double unit) {
    const double base = std::min(attempt, 5);
    return base * (1.0 + kReconnectJitter * (2.0 * std::clamp(unit, 0.0, 1.0) - 1.0));
}

void Relay::setDelayScaleForTests(double scale) {
    gDelayScale = scale;
}

QUrl Relay::lastURL() const {
    std::lock_guard g(stateLock_);
    return lastURL_;
}

void Relay::report(const LinkStatus& status) {
    if (onState) onState(status);
}

void Relay::open(const QUrl& url) {
    {
        std::lock_guard g(stateLock_);
        // A refused join or ten failed attempts of an earlier call must not
        // keep this one from reconnecting after a drop.
        retry_ = 0;
        retryEnabled_ = true;
        armed_ = 0;
        openLocked(url);
    }
    startTimers();
}

void Relay::stopRetrying() {
    std::lock_guard g(stateLock_);
    retryEnabled_ = false;
}

void Relay::connect(const QUrl& url) {
    {
        std::lock_guard g(stateLock_);
        openLocked(url);
    }
    startTimers();
}

void Relay::openLocked(const QUrl& url) {
    lastURL_ = url;
    const quint64 gen = ++gen_;
    hasTask_ = true;
    Command open(Command::Open);
    open.gen = gen;
    open.url = url;
    open.tls = clientTls();
    // Said before the attempt starts: a fast connection must not report
    // Connected ahead of it.
    report({LinkState::Connecting});
    post(std::move(open));
}

void Relay::setLiveness(int pingMs, int silenceMs) {
    pingMs_ = std::max(pingMs, 1);
    silenceMs_ = std::max(silenceMs, 1);
}

void Relay::startHeartbeat() {
    pingTimer_.start(kHeartbeatMs);
}

void Relay::startTimers() {
    timersOn_ = true;
    statsTimer_.start(kStatsMs);
    startHeartbeat();
}

void Relay::stopTimers(quint64 closedGen) {
    // A close handed over from another thread must not stop the timers of a
    // connection opened after it.
    if (gen_ != closedGen) return;
    statsTimer_.stop();
    pingTimer_.stop();
}

void Relay::close() {
    quint64 closedGen = 0;
    {
        std::lock_guard g(stateLock_);
        timersOn_ = false;
        closedGen = ++gen_;  // the ended connection's last words go unheard
        armed_ = 0;          // and an armed attempt does not run
        if (hasTask_.exchange(false)) post(Command(Command::Cancel));
        report({LinkState::Closed});
    }
    if (onMainThread())
        stopTimers(closedGen);
    else
        onMain([this, closedGen] { stopTimers(closedGen); });
}

void Relay::send(const uint8_t* frame, std::size_t size) {
    txFrames++;
    if (!hasTask_) return;
    const AudioOutbox::Pushed p = outbox_.push(frame, size);
    if (p.dropped) {
        const quint64 before = droppedFrames.fetch_add(quint64(p.dropped));
        if (before / 50 != (before + quint64(p.dropped)) / 50 || before == 0)
            log("WS SEND BACKLOG: dropped old audio (" + std::to_string(before + p.dropped) +
                " frames so far)");
    }
    if (p.wasEmpty && wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto put = ::write(wakeFd_, &one, sizeof one);
    }
}

void Relay::send(const QByteArray& frame) {
    send(reinterpret_cast<const uint8_t*>(frame.constData()), static_cast<std::size_t>(frame.size()));
}

void Relay::sendText(const QString& text) {
    if (!hasTask_) return;
    Command c(Command::Text);
    c.text = text;
    post(std::move(c));
}

void Relay::sendPing() {
    sendText(heartbeatText());
}

void Relay::scheduleReconnect() {
    std::lock_guard g(stateLock_);
    armLocked();
}

LinkStatus Relay::armLocked() {
    LinkStatus dropped{LinkState::Dropped};
    if (!retryEnabled_ || retry_ > kMaxRetry - 1 || lastURL_.isEmpty()) return dropped;
    dropped.attempt = ++retry_;
    dropped.delaySeconds =
        reconnectDelay(dropped.attempt, QRandomGenerator::global()->generateDouble());
    log(reconnectLine(dropped.attempt, dropped.delaySeconds).toStdString());
    const quint64 id = armed_ = ++attempts_;
    const QUrl url = lastURL_;
    const int ms = static_cast<int>(dropped.delaySeconds * 1000.0 * gDelayScale.load());
    const LinkStatus reconnecting{LinkState::Reconnecting, dropped.attempt, dropped.delaySeconds};
    // The timer belongs to the main thread; whether it may still run is
    // decided there, under the lock, when it fires.
    onMain([this, id, url, ms, reconnecting] {
        QTimer::singleShot(ms, this, [this, id, url, reconnecting] { fire(id, url, reconnecting); });
    });
    return dropped;
}

void Relay::fire(quint64 id, const QUrl& url, LinkStatus reconnecting) {
    {
        std::lock_guard g(stateLock_);
        if (armed_ != id) return;  // closed, or replaced, since it was armed
        armed_ = 0;
        if (retry_ <= 0) return;  // a welcome came meanwhile
        report(reconnecting);
        openLocked(url);
    }
    startTimers();
}

void Relay::onSocketFailed(quint64 gen, const QString& why) {
    std::lock_guard g(stateLock_);
    if (gen != gen_) return;
    log(("WS RECV FAIL: " + why).toStdString());
    // Reported once the next attempt is decided, so the drop says whether
    // one follows and when.
    report(armLocked());
}

void Relay::onSocketText(quint64 gen, const QString& text) {
    if (gen != gen_) return;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) return;
    const QJsonObject msg = doc.object();
    if (onJSON) onJSON(msg);
    if (messageType(msg) == QLatin1StringView(wire::msg::kWelcome)) {
        std::lock_guard g(stateLock_);
        if (gen != gen_) return;  // closed while the message was handed on
        retry_ = 0;
        report({LinkState::Connected});
    }
}

void Relay::onSocketBinary(quint64 gen, const QByteArray& bytes) {
    if (gen != gen_) return;
    InboundFrame frame;
    const ReadResult r = readInbound(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                     static_cast<std::size_t>(bytes.size()), samples_, frame);
    if (r == ReadResult::Ignored) return;
    rxFrames++;
    if (r == ReadResult::Audio && onAudio)
        onAudio(frame.sender, frame.sampleRate, samples_.data(), static_cast<int>(frame.frames));
}

}  // namespace pl
