#include "Acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>

#include "FrontConnection.h"

namespace pls {

class Acceptor::Server : public QTcpServer {
public:
    Server(std::shared_ptr<ConnectionTable> table, Admitted admitted)
        : table_(std::move(table)), admitted_(std::move(admitted)) {}

protected:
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
        admitted_(fd, address);
    }

private:
    std::shared_ptr<ConnectionTable> table_;
    Admitted admitted_;
};

Acceptor::Acceptor(std::shared_ptr<ConnectionTable> table, Admitted admitted)
    : server_(new Server(std::move(table), std::move(admitted))) {
    thread_.setObjectName(QStringLiteral("accept"));
    server_->moveToThread(&thread_);
    thread_.start();
}

Acceptor::~Acceptor() {
    close();
    QMetaObject::invokeMethod(server_, [s = server_] { delete s; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

bool Acceptor::listen(const QHostAddress& address, quint16 port) {
    bool ok = false;
    QMetaObject::invokeMethod(
        server_,
        [&] {
            ok = server_->listen(address, port);
            port_ = server_->serverPort();
            error_ = server_->errorString();
        },
        Qt::BlockingQueuedConnection);
    return ok;
}

void Acceptor::close() {
    QMetaObject::invokeMethod(server_, [s = server_] { s->close(); },
                              Qt::BlockingQueuedConnection);
}

}  // namespace pls
