/*
 * Limits password attempts by counting them in fixed time windows, and limits how much hashing may
 * wait. A caller asks wait first, calls begin when the check starts and succeeded if the password
 * was right; a failed check needs no call, since begin already counted it. Times come in from the
 * caller, and nothing here locks.
 */
#include "LoginGuard.h"

#include <algorithm>

namespace pls {

namespace {

QString pairKey(const QString& account, const QString& address) {
    // Neither part can hold a newline (names are checked, addresses are ours).
    return account + u'\n' + address;
}

}  // namespace

// With a limit of 5, a fifth failure one minute into the window gives a wait of nine minutes,
// because time runs from the first failure, not the last.
qint64 LoginGuard::waitFor(const Counts& map, const QString& key, int limit, qint64 nowMs) {
    auto it = map.find(key);
    if (it == map.end() || it->count < limit) return 0;
    return std::max<qint64>(0, it->since + kWindowMs - nowMs);
}

bool LoginGuard::trusted(const QString& pair, qint64 nowMs) const {
    auto it = trusted_.find(pair);
    return it != trusted_.end() && nowMs - *it < kTrustMs;
}

qint64 LoginGuard::wait(const QString& account, const QString& address, qint64 nowMs) const {
    const QString pair = pairKey(account, address);
    qint64 w = std::max(waitFor(pairs_, pair, kPerPair, nowMs),
                        waitFor(addresses_, address, kPerAddress, nowMs));
    if (!trusted(pair, nowMs)) w = std::max(w, waitFor(accounts_, account, kPerAccount, nowMs));
    return w;
}

void LoginGuard::bump(Counts& map, const QString& key, qint64 nowMs) {
    if (map.size() >= kMaxTracked) {
        // Forget ended windows; if all are live, start afresh rather than grow.
        for (auto it = map.begin(); it != map.end();)
            it = nowMs - it->since > kWindowMs ? map.erase(it) : std::next(it);
        if (map.size() >= kMaxTracked) map.clear();
    }
    Entry& e = map[key];
    // A new entry has since 0, so with clock times it looks like an ended window and starts here
    // at nowMs.
    if (nowMs - e.since > kWindowMs) e = Entry{0, nowMs};
    ++e.count;
}

void LoginGuard::takeBack(Counts& map, const QString& key) {
    // The key can be gone if bump emptied the table after begin.
    auto it = map.find(key);
    if (it == map.end()) return;
    if (--it->count <= 0) map.erase(it);
}

void LoginGuard::begin(const QString& account, const QString& address, qint64 nowMs) {
    bump(pairs_, pairKey(account, address), nowMs);
    bump(addresses_, address, nowMs);
    bump(accounts_, account, nowMs);
}

void LoginGuard::succeeded(const QString& account, const QString& address, qint64 nowMs) {
    const QString pair = pairKey(account, address);
    pairs_.remove(pair);
    // Only this attempt is taken back; earlier failures of the address and the account still
    // count.
    takeBack(addresses_, address);
    takeBack(accounts_, account);
    if (trusted_.size() >= kMaxTracked) {
        for (auto it = trusted_.begin(); it != trusted_.end();)
            it = nowMs - *it >= kTrustMs ? trusted_.erase(it) : std::next(it);
        if (trusted_.size() >= kMaxTracked) trusted_.clear();
    }
    trusted_.insert(pair, nowMs);
}

bool HashQueue::enter(const QString& address) {
    int& mine = byAddress_[address];
    // With 40 waiting, an address with none gets in (40 < 64), while one that has a single request
    // waiting is refused (40 >= 32).
    const bool admit = mine == 0 ? total_ < kMax : (mine < kPerAddress && total_ < kShared);
    if (!admit) {
        // The lookup above created a zero entry; drop it so refused addresses do not pile up.
        if (mine == 0) byAddress_.remove(address);
        return false;
    }
    ++mine;
    ++total_;
    return true;
}

void HashQueue::leave(const QString& address) {
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return;
    --total_;
    if (--*it <= 0) byAddress_.erase(it);
}

}  // namespace pls
