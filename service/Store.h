#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <optional>

namespace pls {

// Quota and usage are in bytes; 1 GB is 2^30 bytes.
inline constexpr double BYTES_PER_GB = 1073741824.0;

struct Account {
    qint64 id = 0;
    QString name;
    QString nick;
    QString avatarB64;
    double quota = 0;
    double used = 0;
};

// Accounts, sign-in tokens and room invites in DIR/parlune.db. One Store owns
// one SQLite connection and must be used from the thread that created it;
// several Stores (or processes) may share a directory.
class Store {
public:
    explicit Store(const QString& dir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool ok() const { return ok_; }
    QString error() const { return error_; }

    // Names are 1..32 characters without whitespace or control characters and
    // are case-sensitive. On failure *err (if given) says why: "invalid name",
    // "account exists", "empty password", "invalid quota" or "storage error".
    std::optional<Account> addUser(const QString& name, const QString& password, double quotaBytes,
                                   QString* err);
    std::optional<Account> account(const QString& name) const;
    std::optional<Account> accountById(qint64 id) const;
    QList<Account> accounts() const;  // by id

    bool checkPassword(const QString& name, const QString& password) const;
    // The pieces of checkPassword, so the costly hashing can run on a worker
    // thread: the stored hash ("" for an unknown name), a well-formed hash no
    // password matches, and the thread-safe comparison.
    QString passwordHash(const QString& name) const;
    static QString dummyPasswordHash();
    static bool verifyPassword(const QString& hash, const QString& password);
    bool setPassword(const QString& name, const QString& password);
    bool setQuota(const QString& name, double bytes);
    bool setNick(qint64 id, const QString& nick);
    bool setAvatar(qint64 id, const QString& b64);
    bool addUsed(qint64 accountId, double bytes);  // usage never drops below zero

    // 64 lowercase hex characters; only their SHA-256 is kept. Empty on failure.
    QString issueToken(qint64 accountId);
    std::optional<Account> accountForToken(const QString& token) const;
    void revokeTokens(qint64 accountId);

    // Returns a URL-safe code ([A-Za-z0-9_-], 128 random bits) valid for
    // ttlSeconds (> 0) and `uses` redemptions (0 = unlimited); empty when the
    // arguments are out of range or storage fails.
    QString addInvite(const QString& room, const QString& pw, qint64 ttlSeconds, int uses);
    enum class InviteUse { Ok, Gone, Unknown };
    InviteUse useInvite(const QString& code, QString* room, QString* pw);

    // Work factor for newly set passwords; each hash keeps its own count, so
    // raising this only affects passwords set afterwards.
    static constexpr int DEFAULT_PASSWORD_ITERATIONS = 120000;
    int passwordIterations = DEFAULT_PASSWORD_ITERATIONS;

    // Unix time in seconds; replaceable for tests.
    std::function<qint64()> nowSeconds;

private:
    bool migrate();
    QString hashPassword(const QString& password) const;

    QString connection_;
    QSqlDatabase db_;
    bool ok_ = false;
    QString error_;
};

}  // namespace pls
