/*
 * Uses a local socket as a per-user lock: claim() first tries to reach a running instance and
 * listens only if none answers within a second.
 */
#include "SingleInstance.h"

#include <QLocalSocket>
#include <unistd.h>

#include "Secrets.h"

namespace pl {

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) {
            // The connection itself is the knock: its bytes are not read, and the socket is freed
            // once control returns to the event loop.
            s->deleteLater();
            if (onKnock) onKnock();
        }
    });
}

QString SingleInstance::socketName() {
    return QString("%1.%2").arg(SECRET_SERVICE).arg(getuid());
}

bool SingleInstance::claim() {
    const QString name = socketName();
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(1000)) {
        probe.write("show\n");
        probe.waitForBytesWritten(1000);
        probe.disconnectFromServer();
        return false;
    }
    // Nobody answered: whatever is left at the name is a crashed instance's.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (server_.listen(name)) return true;
    QLocalServer::removeServer(name);
    return server_.listen(name);
}

}  // namespace pl
