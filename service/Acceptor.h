#pragma once

#include <QHostAddress>
#include <QString>
#include <QThread>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace pls {

class ConnectionTable;

// Listens and accepts on a thread of its own. A connection the table turns
// away (an address over its share, the service full) is closed right there,
// so a storm of them never wakes the thread that forwards room audio. An
// admitted one, its slot taken, waits in a queue for the owner's thread:
// `wake` (called on the acceptor's thread) asks that thread to take()
// what has come; it must reach the owner by a queued signal, not a posted
// functor.
class Acceptor {
public:
    struct Admitted {
        qintptr fd;
        QString address;
    };

    Acceptor(std::shared_ptr<ConnectionTable> table, std::function<void()> wake);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    bool listen(const QHostAddress& address, quint16 port);
    quint16 serverPort() const { return port_; }
    QString errorString() const { return error_; }
    // Stops accepting; safe to call more than once.
    void close();
    // The connections admitted since the last call, oldest first.
    std::vector<Admitted> take();

private:
    class Server;
    // Runs `work` on the acceptor's thread and waits for it. Work and
    // connections cross threads through standard mutexes, woken by queued
    // signals connected before the thread starts, so every hand-over is one
    // that race checkers see.
    void onThread(const std::function<void()>& work);
    void runPosted();
    void admit(qintptr fd, const QString& address);

    std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<Admitted> admitted_;
    std::condition_variable posted_;
    const std::function<void()>* work_ = nullptr;  // guarded by mutex_
    bool workDone_ = false;
    QThread thread_;
    Server* server_ = nullptr;
    quint16 port_ = 0;
    QString error_;
};

}  // namespace pls
