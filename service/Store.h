#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QIODevice;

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

struct RedeemCode {
    QString code;
    double bytes = 0;  // credited per use
    int maxUses = 1;
    int used = 0;
};

// A recharge order. `no` is what the buyer's client polls; `payId` is the
// payment gateway's id, which the QR code and the confirm page carry. Both
// are random and unguessable.
struct Order {
    QString no, payId;
    qint64 accountId = 0;
    QString plan;
    qint64 gb = 0;
    QString amount;  // price text, e.g. "10.00"
    QString status;  // "pending", "paid" or "expired"
    qint64 created = 0, expires = 0, paidAt = 0;
};

// A room as it is kept across a restart of the service: enough to know it
// again and let its members and its owner back in.
// The client release the update manifest offers.
struct ReleaseEntry {
    QString ver, archive, sha256, notes, minVer;  // sha256 in hex; minVer may be empty
};

struct SavedRoom {
    QString name;
    QString pwHash;  // as made by Store::makePasswordHash
    qint64 ownerId = 0;
    int cap = 20;
};

namespace sql {
class Connection;
}

// Accounts, sign-in tokens, room invites, open rooms, redeem codes and
// recharge orders, in DIR/parlune.db (SQLite) or, given a
// postgresql://USER[:PASS]@HOST[:PORT]/DBNAME URL, in a PostgreSQL database
// that several service processes share. One Store owns one connection and
// must be used from the thread that created it; several Stores (threads,
// processes) may share a directory or a database.
class Store {
public:
    explicit Store(const QString& dir, const QString& dbUrl = QString());
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool ok() const { return ok_; }
    QString error() const { return error_; }

    // Names are 1..32 characters with nothing invisible or blank-looking in
    // them (see AccountNames.h). They are kept as typed but unique by their
    // key: "Alice" exists once "alice" does. A new name may not mix Latin,
    // Greek and Cyrillic letters. On failure *err (if given) says why:
    // "invalid name", "mixed scripts", "account exists", "empty password",
    // "invalid quota" or "storage error".
    std::optional<Account> addUser(const QString& name, const QString& password, double quotaBytes,
                                   QString* err);
    // The same with a hash made by makePasswordHash (e.g. on a worker thread).
    std::optional<Account> addUserHashed(const QString& name, const QString& hash,
                                         double quotaBytes, QString* err);
    static bool isValidName(const QString& name);
    // By the exact name, else by its key (any case or width); passwordHash,
    // setPassword and setQuota find accounts the same way.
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
    // Thread-safe; empty on failure.
    static QString makePasswordHash(const QString& password, int iterations);
    // Replaces the hash only if it is still oldHash (no change slipped in
    // since it was checked) and ends every token of the account but keepToken.
    bool changePassword(qint64 accountId, const QString& oldHash, const QString& newHash,
                        const QString& keepToken);
    bool setQuota(const QString& name, double bytes);
    bool setNick(qint64 id, const QString& nick);
    bool setAvatar(qint64 id, const QString& b64);
    bool addUsed(qint64 accountId, double bytes);  // usage never drops below zero

    // 64 lowercase hex characters; only their SHA-256 is kept. Empty on failure.
    QString issueToken(qint64 accountId);
    // The token's account. A token unused for tokenTtlSeconds has expired
    // and is deleted; a valid one has its last use noted (at most hourly).
    std::optional<Account> accountForToken(const QString& token);
    // Ends one token (a log-out); false when it was not a live token.
    bool revokeToken(const QString& token);
    void revokeTokens(qint64 accountId);
    // Deletes expired tokens (also done whenever one is issued); the count.
    int pruneTokens();

    static constexpr qint64 DEFAULT_TOKEN_TTL_SECONDS = 30 * 24 * 3600;
    qint64 tokenTtlSeconds = DEFAULT_TOKEN_TTL_SECONDS;

    // Returns a URL-safe code ([A-Za-z0-9_-], 128 random bits) valid for
    // ttlSeconds (> 0) and `uses` redemptions (0 = unlimited); empty when the
    // arguments are out of range or storage fails.
    QString addInvite(const QString& room, const QString& pw, qint64 ttlSeconds, int uses);
    enum class InviteUse { Ok, Gone, Unknown };
    InviteUse useInvite(const QString& code, QString* room, QString* pw);
    // The invite's state and room without spending a use (for previews).
    InviteUse peekInvite(const QString& code, QString* room);

    // Open rooms. saveRoom replaces a room of the same name; forgetRoom is
    // true when there was one to forget.
    bool saveRoom(const SavedRoom& room);
    bool forgetRoom(const QString& name);
    QList<SavedRoom> savedRooms() const;  // by name
    std::optional<SavedRoom> savedRoom(const QString& name) const;
    // On a shared database, which node runs a room: a claim is held by this
    // process's connection until released, or until the connection ends (the
    // process died), so two nodes never run one room. False when another node
    // holds it or the database does not answer. Always true on a private one.
    // Claiming a room already held is a no-op. After a reconnect the claims
    // are taken again at once; those another node took in the gap are lost
    // and listed (once) by lostRoomClaims().
    bool claimRoom(const QString& name);
    void releaseRoom(const QString& name);
    QStringList lostRoomClaims();
    // On a shared database, the rooms `ownerId` has running on any node
    // (saved and claimed); nullopt on a private one or when it does not answer.
    std::optional<int> roomsRunningFor(qint64 ownerId);

    // Client releases. publishRelease stores the archive read from `archive`
    // (its name entry.archive) in pieces, and makes `entry` the manifest's,
    // in one transaction; entry.sha256 is filled in from the bytes read.
    // Archives published before stay. On failure false and *err says why.
    std::optional<ReleaseEntry> currentRelease() const;
    bool publishRelease(ReleaseEntry& entry, QIODevice& archive, QString* err);
    // A stored archive's SHA-256 (hex), or empty when there is none.
    QString releaseArchiveSha(const QString& name) const;
    // Hands a stored archive's bytes to `piece` in order, a piece at a
    // time; false when it is not stored, storage fails or `piece` says stop.
    bool readReleaseArchive(const QString& name,
                            const std::function<bool(const QByteArray&)>& piece) const;

    // Redeem codes: upper-cased; 4..64 of [A-Z0-9_-]. `uses` >= 1. On failure
    // *err says "invalid code", "code exists", "invalid amount" or "storage error".
    static QString normalizeCode(const QString& code);
    bool addCode(const QString& code, double bytes, int uses, QString* err);
    QList<RedeemCode> codes() const;
    // Credits the account once per code and account, within the code's uses.
    enum class Redeem { Ok, Unknown, UsedUp, AlreadyUsed, Failed };
    Redeem redeem(qint64 accountId, const QString& code, double* creditedBytes);

    // Orders. createOrder refuses (nullopt, *tooMany set) when the account
    // already has maxPending unexpired pending orders.
    std::optional<Order> createOrder(qint64 accountId, const QString& plan, qint64 gb,
                                     const QString& amount, qint64 ttlSeconds, int maxPending,
                                     bool* tooMany);
    std::optional<Order> order(const QString& no) const;
    std::optional<Order> orderByPayId(const QString& payId) const;
    // Marks a pending, unexpired order paid and credits its GB, both or
    // neither; a second confirmation finds it paid and credits nothing.
    enum class Confirm { Paid, AlreadyPaid, Expired, Unknown, Failed };
    Confirm confirmOrder(const QString& payId);

    // Work factor for newly set passwords; each hash keeps its own count, so
    // raising this only affects passwords set afterwards.
    static constexpr int DEFAULT_PASSWORD_ITERATIONS = 120000;
    int passwordIterations = DEFAULT_PASSWORD_ITERATIONS;

    // Unix time in seconds; replaceable for tests.
    std::function<qint64()> nowSeconds;

    // Events between the service processes that share a PostgreSQL store
    // (LISTEN / NOTIFY). With SQLite there is one process and nothing to
    // tell: publish() and listen() return false.
    bool shared() const;
    // Whether the database answers now (a lost connection is made again).
    bool reachable();
    // Times the connection to a shared database was made again.
    int reconnects() const;
    // What the store itself publishes: an account's quota grew or was set
    // (a payment, a code, the admin tool), payload its id.
    static constexpr char kAccountChannel[] = "pl_account";
    // Tells every process listening on `channel` (this one too).
    bool publish(const QString& channel, const QString& payload);
    // `heard` runs on this Store's thread, from its event loop, for every
    // payload published on `channel` by any process.
    bool listen(const QString& channel, std::function<void(const QString&)> heard);

private:
    bool migrate();
    void accountChanged(qint64 accountId);
    QString hashPassword(const QString& password) const;

    std::unique_ptr<sql::Connection> db_;
    QHash<qint64, QString> claimed_;  // room claims held, by lock key
    std::unique_ptr<QObject> events_;  // context of the notification hook and its keep-alive
    std::map<QString, std::function<void(const QString&)>> listeners_;
    bool ok_ = false;
    QString error_;
};

}  // namespace pls
