/*
 * Hands work to the mailbox's thread in batches, in posting order. Only a post into an empty queue
 * signals; later ones join that batch.
 */
#include "Mailbox.h"

#include <utility>

namespace pls {

Mailbox::Mailbox(QObject* parent) : QObject(parent) {
    connect(this, &Mailbox::posted, this, &Mailbox::runPosted, Qt::QueuedConnection);
}

void Mailbox::post(std::function<void()> work) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = queue_.empty();
        queue_.push_back(std::move(work));
    }
    if (first) emit posted();
}

void Mailbox::runPosted() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
    }
    // Runs without the lock, so work may itself post.
    for (auto& work : batch) work();
}

}  // namespace pls
