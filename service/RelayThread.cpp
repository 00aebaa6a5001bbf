/*
 * Runs one set of rooms on its own thread and lets other threads reach them through posted work.
 * run() builds the objects there, publishes their pointers under mutex_ and enters the event loop,
 * and begin() waits for that moment. finish() posts the farewell that ends the loop; run() then
 * tears everything down and clears the pointers, so later calls of post() do nothing.
 */
#include "RelayThread.h"

#include <QCoreApplication>
#include <QUrlQuery>
#include <QWebSocket>
#include <memory>

#include "Mailbox.h"
#include "Rooms.h"
#include "WebSocketDoor.h"

namespace pls {

RelayThread::RelayThread(Relay& relay, int index, RelayConfig config,
                         SharedPasswordThrottle& passwords, std::vector<RestoredRoom> restored)
    : relay_(relay),
      index_(index),
      config_(std::move(config)),
      passwords_(passwords),
      restored_(std::move(restored)) {
    setObjectName(QStringLiteral("relay-%1").arg(index));
}

RelayThread::~RelayThread() {
    if (isRunning()) finish();
}

void RelayThread::begin() {
    start();
    std::unique_lock lock(mutex_);
    // run() may have set the flag before this lock is taken. The predicate is tested before
    // sleeping, so that notification is not missed.
    ready_.wait(lock, [this] { return running_ || done_; });
}

void RelayThread::run() {
    auto mailbox = std::make_unique<Mailbox>();
    Rooms* rooms = nullptr;
    // The door is made before the rooms, so its handler holds a reference to the local pointer,
    // which is filled in further down.
    auto door = std::make_unique<WebSocketDoor>(config_.handshakeMs, [&rooms](QWebSocket* ws) {
        if (rooms)
            rooms->accept(ws, QUrlQuery(ws->requestUrl()));
        else
            ws->deleteLater();  // the rooms are gone: shutting down
    });
    auto owned =
        std::make_unique<Rooms>(relay_, index_, config_, counters_, passwords_, restored_);
    rooms = owned.get();
    restored_.clear();
    {
        std::lock_guard lock(mutex_);
        mailbox_ = mailbox.get();
        rooms_ = rooms;
        door_ = door.get();
        running_ = true;
    }
    ready_.notify_all();
    exec();
    // The rooms' sockets first, then what they left for deletion (their TLS
    // sockets), then the door with any socket still in its handshake.
    owned.reset();
    rooms = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    door.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // `mailbox` is destroyed only when run() returns, after this lock is released. post() uses the
    // pointer under the same lock, so it finds either a live mailbox or null.
    std::lock_guard lock(mutex_);
    mailbox_ = nullptr;
    rooms_ = nullptr;
    door_ = nullptr;
    done_ = true;
}

void RelayThread::post(std::function<void(Rooms&)> work) {
    std::lock_guard lock(mutex_);
    if (!mailbox_) return;
    Rooms* rooms = rooms_;
    mailbox_->post([rooms, work = std::move(work)] { work(*rooms); });
}

WebSocketDoor* RelayThread::door() const {
    std::lock_guard lock(mutex_);
    return door_;
}

// Call it from another thread, as wait() blocks until run() has returned. A second call finds no
// mailbox to post to and returns an empty hash.
QHash<qint64, double> RelayThread::finish() {
    post([this](Rooms& rooms) {
        QHash<qint64, double> unsent = rooms.finish();
        {
            std::lock_guard lock(mutex_);
            unsent_ = std::move(unsent);
        }
        quit();
    });
    wait();
    std::lock_guard lock(mutex_);
    return std::exchange(unsent_, {});
}

}  // namespace pls
