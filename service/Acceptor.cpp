/*
 * Accepts TCP connections on a private thread and hands the admitted sockets to the owner through
 * admitted_, guarded by mutex_. incomingConnection asks the table, then Acceptor::admit queues the
 * descriptor and wakes the owner, who drains the queue with take(). In the other direction,
 * listen() and close() lend a lambda to that thread through onThread and block until runPosted has
 * run it.
 */
#include "Acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>
#include <utility>

#include "FrontConnection.h"

namespace pls {

class Acceptor::Server : public QTcpServer {
    Q_OBJECT
public:
    Server(std::shared_ptr<ConnectionTable> table, Acceptor& owner)
        : table_(std::move(table)), owner_(owner) {}

protected:
    // Holds fd until owner_.admit: a refusal closes it here, an admission passes it on with the
    // queue entry.
    void incomingConnection(qintptr fd) override {
        const int sock = static_cast<int>(fd);
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            ::close(sock);
            return;
        }
        const QString address =
            addressKey(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)));
        if (!table_->admit(address)) {
            ::close(sock);
            return;
        }
        // Without this, small frames wait for the previous segment's ACK (~20 ms).
        const int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        owner_.admit(fd, address);
    }

signals:
    void workPosted();

private:
    std::shared_ptr<ConnectionTable> table_;
    Acceptor& owner_;
};

Acceptor::Acceptor(std::shared_ptr<ConnectionTable> table, std::function<void()> wake)
    : wake_(std::move(wake)), server_(new Server(std::move(table), *this)) {
    thread_.setObjectName(QStringLiteral("accept"));
    QObject::connect(server_, &Server::workPosted, server_, [this] { runPosted(); },
                     Qt::QueuedConnection);
    server_->moveToThread(&thread_);
    thread_.start();
}

Acceptor::~Acceptor() {
    // Needs the event loop, since onThread waits for work which that loop must run, so it comes
    // before quit().
    close();
    thread_.quit();
    thread_.wait();
    // Closed, and its thread is gone: nothing of it runs any more.
    delete server_;
    for (const Admitted& a : take()) ::close(static_cast<int>(a.fd));
}

// work_ is a single slot pointing at the caller's function, which stays alive because the caller
// waits here. Calls must therefore not overlap, and one made on the acceptor's own thread would
// wait for itself.
void Acceptor::onThread(const std::function<void()>& work) {
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        workDone_ = false;
    }
    emit server_->workPosted();
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [this] { return workDone_; });
    work_ = nullptr;
}

void Acceptor::runPosted() {
    const std::function<void()>* work = nullptr;
    {
        std::lock_guard lock(mutex_);
        work = work_;
    }
    if (work) (*work)();
    {
        std::lock_guard lock(mutex_);
        workDone_ = true;
    }
    posted_.notify_all();
}

bool Acceptor::listen(const QHostAddress& address, quint16 port) {
    bool ok = false;
    onThread([&] {
        ok = server_->listen(address, port);
        port_ = server_->serverPort();
        error_ = server_->errorString();
    });
    return ok;
}

void Acceptor::close() {
    onThread([this] { server_->close(); });
}

void Acceptor::admit(qintptr fd, const QString& address) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // If three connections come before a take(), only the first finds the queue empty and
        // wakes the owner; take() empties it, so the fourth wakes the owner again.
        first = admitted_.empty();
        admitted_.push_back({fd, address});
    }
    // One wake-up for a batch: the owner takes all that waits.
    if (first) wake_();
}

std::vector<Acceptor::Admitted> Acceptor::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(admitted_, {});
}

}  // namespace pls

#include "Acceptor.moc"
