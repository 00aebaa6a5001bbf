/*
 * Streams files to TLS sockets on a thread of their own. DownloadThread::send moves socket and
 * file there, then queues the creation of a FileSender, which is the socket's child and is freed
 * with it. From then on the socket's write signals drive pump, while either of two timers ends the
 * transfer through cut.
 */
#include "Downloads.h"

#include <malloc.h>

#include <QFile>
#include <QSslSocket>
#include <limits>

#include "FrontConnection.h"

namespace pls {

FileSender::FileSender(QSslSocket* socket, const QByteArray& head, std::shared_ptr<QFile> file,
                       int stallMs, std::shared_ptr<ConnectionTable> table)
    : QObject(socket),
      socket_(socket),
      file_(std::move(file)),
      left_(file_->size()),
      stall_(new QTimer(this)),
      total_(new QTimer(this)),
      stallMs_(stallMs),
      table_(std::move(table)) {
    stall_->setSingleShot(true);
    total_->setSingleShot(true);
    connect(stall_, &QTimer::timeout, this, &FileSender::cut);
    connect(total_, &QTimer::timeout, this, &FileSender::cut);
    // The whole transfer gets the stall time plus one second per kMinBytesPerSecond: a 1 MiB file
    // adds 64 seconds. The cap is there because QTimer takes an int.
    const qint64 totalMs = stallMs + left_ * 1000 / kMinBytesPerSecond;
    total_->start(static_cast<int>(std::min<qint64>(totalMs, std::numeric_limits<int>::max())));
    stall_->start(stallMs_);
    // Either signal may be the last word on what still waits.
    connect(socket_, &QIODevice::bytesWritten, this, &FileSender::pump);
    connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this] {
        stall_->start(stallMs_);
        pump();
    });
    socket_->write(head);
    pump();
}

// Refills whenever less than kLowWaterBytes waits, so about two chunks are queued at most. An
// empty file skips the loop and closes after the head.
void FileSender::pump() {
    while (left_ > 0 &&
           socket_->bytesToWrite() + socket_->encryptedBytesToWrite() < kLowWaterBytes) {
        const QByteArray chunk = file_->read(std::min(left_, kChunkBytes));
        if (chunk.isEmpty()) return cut();  // the file shrank or failed under us
        socket_->write(chunk);
        left_ -= chunk.size();
    }
    // Disconnecting changes the state, so later write signals do not get here again. The timers
    // keep running while the queue drains.
    if (left_ == 0 && socket_->state() == QAbstractSocket::ConnectedState) {
        file_.reset();
        socket_->disconnectFromHost();  // after what is still queued
    }
}

void FileSender::cut() {
    stall_->stop();
    total_->stop();
    table_->countCut();
    socket_->abort();
    socket_->deleteLater();
}

DownloadThread::DownloadThread() : hub_(new QObject) {
    thread_.setObjectName(QStringLiteral("downloads"));
    hub_->moveToThread(&thread_);
    thread_.start();
}

// The hub and its sockets must be deleted on the thread they live on, so this waits for that
// before stopping the event loop. Destroying this object from the download thread itself would
// deadlock.
DownloadThread::~DownloadThread() {
    QObject* hub = hub_;
    QMetaObject::invokeMethod(
        hub, [hub] { delete hub; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void DownloadThread::send(QSslSocket* socket, const QByteArray& head, std::shared_ptr<QFile> file,
                          int stallMs, std::shared_ptr<ConnectionTable> table) {
    // Qt lets an object be pushed only from the thread it lives on, so both moves happen here,
    // before the queued call touches either.
    socket->moveToThread(&thread_);
    file->moveToThread(&thread_);
    QObject* hub = hub_;
    QMetaObject::invokeMethod(
        hub,
        [hub, socket, head, file = std::move(file), stallMs, table = std::move(table)]() mutable {
            socket->setParent(hub);
            new FileSender(socket, head, std::move(file), stallMs, std::move(table));
        },
        Qt::QueuedConnection);
}

void DownloadThread::trimMemory() {
    QMetaObject::invokeMethod(
        hub_, [] { ::malloc_trim(0); }, Qt::QueuedConnection);
}

}  // namespace pls
