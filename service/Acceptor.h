#pragma once

#include <QHostAddress>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>

namespace pls {

class ConnectionTable;

// Listens and accepts on a thread of its own. A connection the table turns
// away (an address over its share, the service full) is closed right there,
// so a storm of them never wakes the thread that forwards room audio; an
// admitted one is handed on, with its slot taken, through `admitted` (called
// on the acceptor's thread).
class Acceptor {
public:
    using Admitted = std::function<void(qintptr fd, const QString& address)>;

    Acceptor(std::shared_ptr<ConnectionTable> table, Admitted admitted);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    bool listen(const QHostAddress& address, quint16 port);
    quint16 serverPort() const { return port_; }
    QString errorString() const { return error_; }
    // Stops accepting; safe to call more than once.
    void close();

private:
    class Server;
    QThread thread_;
    Server* server_ = nullptr;
    quint16 port_ = 0;
    QString error_;
};

}  // namespace pls
