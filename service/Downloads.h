#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <memory>

class QFile;
class QSslSocket;

namespace pls {

class ConnectionTable;

// Writes a reply head and then a file to a socket, a chunk at a time, only
// while little waits unsent (before and after encryption), so a slow reader
// costs a few chunks of memory rather than the file. A reader that stops
// for `stallMs`, or falls below kMinBytesPerSecond on average, is cut.
class FileSender : public QObject {
    Q_OBJECT
public:
    FileSender(QSslSocket* socket, const QByteArray& head, std::shared_ptr<QFile> file, int stallMs,
               std::shared_ptr<ConnectionTable> table);

    static constexpr qint64 kChunkBytes = 64 * 1024;
    static constexpr qint64 kLowWaterBytes = 64 * 1024;
    static constexpr qint64 kMinBytesPerSecond = 16 * 1024;

private:
    void pump();
    void cut();

    QSslSocket* socket_;
    std::shared_ptr<QFile> file_;
    qint64 left_;
    QTimer* stall_;
    QTimer* total_;
    int stallMs_;
    std::shared_ptr<ConnectionTable> table_;  // counts the cut
};

// The thread downloads are served on: encrypting a large file must not hold
// up the thread that forwards room audio. It also hands freed memory back to
// the system, which is slow enough to keep off that thread too.
class DownloadThread {
public:
    DownloadThread();
    ~DownloadThread();  // frees the downloads still running

    // Takes over `socket` (which must have no parent and live on the calling
    // thread) and sends the head and file on this thread.
    void send(QSslSocket* socket, const QByteArray& head, std::shared_ptr<QFile> file, int stallMs,
              std::shared_ptr<ConnectionTable> table);
    void trimMemory();

private:
    QThread thread_;
    QObject* hub_;  // lives on thread_; running downloads are its children
};

}  // namespace pls
