#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace pl {

// One client per user: the first process listens on a local socket named
// from the application id and the user id; a later one connects, asks the
// first to come forward and is told to quit. The socket lives in the temp
// folder ($TMPDIR), so separate temp folders make separate instances.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);

    static QString socketName();

    // True when this process is the one instance (and now listens); false
    // when another answered and was asked to come forward.
    bool claim();

    // Called on the main thread when a later launch knocks.
    std::function<void()> onKnock;

private:
    QLocalServer server_;
};

}  // namespace pl
