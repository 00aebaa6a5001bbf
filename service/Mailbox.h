#pragma once

#include <QObject>
#include <functional>
#include <mutex>
#include <vector>

namespace pls {

// Work for the thread a mailbox lives on, posted from any thread. The work
// and everything it captures cross through a standard mutex, which race
// checkers see (Qt's own event queue they do not); a queued signal, connected
// before anything is posted, wakes the owner once per batch.
class Mailbox : public QObject {
    Q_OBJECT
public:
    explicit Mailbox(QObject* parent = nullptr);

    void post(std::function<void()> work);
    // Runs what waits now, on the mailbox's thread (also used at shutdown).
    void runPosted();

signals:
    void posted();

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> queue_;
};

}  // namespace pls
