#pragma once

#include <QHash>
#include <QString>

namespace pls {

// Who may try a password now. Every check is counted when it starts, as a
// failure until it succeeds, so guesses sent all at once meet the same
// limits as guesses sent one after another.
//
// Failures are counted per account and address pair (the usual limit), per
// address over all accounts, and per account over all addresses. The last is
// a backstop against guessing from many addresses: it is higher, and it does
// not apply to an address the account has signed in from lately, so a
// stranger's wrong guesses cannot keep the owner out from their usual
// places, and five guesses from one address keep nobody else out at all.
class LoginGuard {
public:
    static constexpr int kPerPair = 5;
    static constexpr int kPerAddress = 20;
    static constexpr int kPerAccount = 30;
    static constexpr qint64 kWindowMs = 10 * 60 * 1000;
    // How long a successful sign-in exempts its address from the backstop.
    static constexpr qint64 kTrustMs = 30LL * 24 * 3600 * 1000;
    static constexpr int kMaxTracked = 10000;

    // Milliseconds until `account` may be tried from `address`, 0 when now.
    qint64 wait(const QString& account, const QString& address, qint64 nowMs) const;
    // A check starts: counted as a failure from now on.
    void begin(const QString& account, const QString& address, qint64 nowMs);
    // The check found the right password: what begin counted is taken back,
    // the pair starts afresh and the address is trusted for the account.
    void succeeded(const QString& account, const QString& address, qint64 nowMs);

    // Failures per key in a window that starts with the first of them; also
    // what the simpler throttles (redeem codes, registration) count with.
    struct Entry {
        int count = 0;
        qint64 since = 0;
    };
    using Counts = QHash<QString, Entry>;
    // Milliseconds until `key` is below `limit` again, 0 when it is.
    static qint64 waitFor(const Counts& map, const QString& key, int limit, qint64 nowMs);
    // One more failure for `key`; the table never holds more than kMaxTracked.
    static void bump(Counts& map, const QString& key, qint64 nowMs);

private:
    static void takeBack(Counts& map, const QString& key);
    bool trusted(const QString& pair, qint64 nowMs) const;

    Counts pairs_, addresses_, accounts_;
    QHash<QString, qint64> trusted_;  // pair -> time of its last success
};

// Bounds the password hashing waiting for the worker threads, so that one
// address cannot queue minutes of work in front of everyone else's login.
// Beyond kShared an address that already has one waiting must wait its turn;
// the rest up to kMax is kept for addresses that have none.
class HashQueue {
public:
    static constexpr int kPerAddress = 8;
    static constexpr int kShared = 32;
    static constexpr int kMax = 64;

    // False when the request must be refused as busy; otherwise leave()
    // must follow once the hashing is done.
    bool enter(const QString& address);
    void leave(const QString& address);
    int pending() const { return total_; }

private:
    QHash<QString, int> byAddress_;
    int total_ = 0;
};

}  // namespace pls
