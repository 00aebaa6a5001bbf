#include "ControlRoom.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>
#include <chrono>

namespace abuse {

namespace {
// 16-bit stereo at 48 kHz: format code 0, rate code 1, then 960 sample frames.
QByteArray silenceFrame() {
    QByteArray f(2 + 960 * 4, '\0');
    f[1] = 1;
    return f;
}
}  // namespace

ControlRoom::ControlRoom(const QSslConfiguration& tls, const QUrl& ownerUrl, const QUrl& guestUrl)
    : tls_(tls), ownerUrl_(ownerUrl), guestUrl_(guestUrl) {}

ControlRoom::~ControlRoom() {
    quit();
    wait();
}

qint64 ControlRoom::nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ControlRoom::begin(int ms) {
    start();
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        {
            std::lock_guard lock(mutex_);
            if (total_ >= 10) return true;
        }
        QThread::msleep(20);
    }
    return false;
}

void ControlRoom::resetWindow() {
    std::lock_guard lock(mutex_);
    windowStartNs_ = nowNs();
    maxGapNs_ = 0;
    frames_ = 0;
    senderLateMs_ = 0;
}

ControlRoom::Figures ControlRoom::figures() const {
    std::lock_guard lock(mutex_);
    Figures f;
    const qint64 current = nowNs() - std::max(lastArrivalNs_, windowStartNs_);
    f.maxGapMs = std::max(maxGapNs_, current) / 1000000;
    f.frames = frames_;
    f.sent = sent_;
    f.connected = ownerOpen_ && guestOpen_;
    f.senderLateMs = senderLateMs_;
    return f;
}

void ControlRoom::arrived() {
    const qint64 now = nowNs();
    std::lock_guard lock(mutex_);
    if (lastArrivalNs_ != 0)
        maxGapNs_ = std::max(maxGapNs_, now - std::max(lastArrivalNs_, windowStartNs_));
    lastArrivalNs_ = now;
    ++frames_;
    ++total_;
}

void ControlRoom::run() {
    QWebSocket owner, guest;
    owner.setSslConfiguration(tls_);
    guest.setSslConfiguration(tls_);
    auto seatOf = [](const QString& text, std::atomic<int>& seat) {
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        if (o.value("t").toString() == "welcome") seat = o.value("seat").toInt(-1);
    };
    // The owner first: the room is made by its owner's join.
    QObject::connect(&owner, &QWebSocket::textMessageReceived, [&](const QString& t) {
        const bool first = ownerSeat_ == -2;
        seatOf(t, ownerSeat_);
        if (first && ownerSeat_ != -2) guest.open(guestUrl_);
    });
    QObject::connect(&guest, &QWebSocket::textMessageReceived,
                     [&](const QString& t) { seatOf(t, guestSeat_); });
    QObject::connect(&guest, &QWebSocket::binaryMessageReceived,
                     [this](const QByteArray&) { arrived(); });
    QObject::connect(&owner, &QWebSocket::connected, [this] { ownerOpen_ = true; });
    QObject::connect(&guest, &QWebSocket::connected, [this] { guestOpen_ = true; });
    QObject::connect(&owner, &QWebSocket::disconnected, [this] { ownerOpen_ = false; });
    QObject::connect(&guest, &QWebSocket::disconnected, [this] { guestOpen_ = false; });

    owner.open(ownerUrl_);

    // Frames go out on the clock, not on the timer's count: a late tick sends
    // what is owed, as a real client catching up would.
    const QByteArray frame = silenceFrame();
    QElapsedTimer clock;
    clock.start();
    qint64 nextMs = 0;
    QTimer speak;
    speak.setTimerType(Qt::PreciseTimer);
    QObject::connect(&speak, &QTimer::timeout, [&] {
        if (ownerSeat_ < 0) return;
        const qint64 now = clock.elapsed();
        // A late tick means this thread, not the service, held the audio back.
        if (now - nextMs > senderLateMs_) senderLateMs_ = now - nextMs;
        if (now - nextMs > 1000) nextMs = now;  // long stall: do not flood
        while (nextMs <= now) {
            owner.sendBinaryMessage(frame);
            ++sent_;
            nextMs += kFrameMs;
        }
    });
    speak.start(5);
    // The guest only listens; this keeps it from counting as idle.
    QTimer ping;
    QObject::connect(&ping, &QTimer::timeout,
                     [&] { guest.sendTextMessage(QStringLiteral(R"({"t":"ping"})")); });
    ping.start(5000);

    exec();
    speak.stop();
    ping.stop();
    guest.close();
    owner.close();
}

}  // namespace abuse
