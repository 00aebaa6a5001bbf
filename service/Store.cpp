/*
 * Keeps accounts, sign-in tokens and invites in SQLite or PostgreSQL through one sql::Connection,
 * and upgrades the schema when it opens. The constructor opens the database and runs migrate();
 * ok_ is true only if both worked, with the reason for a failure in error_. Account lookups go
 * through oneAccount() and readAccount(), which share one column list. Passwords are stored as
 * salted PBKDF2 strings and tokens as SHA-256 hashes, so neither can be read back. Where two
 * writers could collide, the condition sits inside the SQL statement and the count of affected
 * rows tells who won.
 */
#include "Store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QDateTime>
#include <QDir>
#include <QSet>
#include <QSqlDriver>
#include <QTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <cmath>

#include "AccountNames.h"
#include "StoreDb.h"
#include "StoreSql.h"

namespace pls {
namespace {

// Counted in Unicode code points, not in QChar units; see validName().
constexpr int NAME_MAX_CHARS = 32;
constexpr int SALT_BYTES = 16;
// verifyPassword() refuses a stored digest of another length, so a change here locks out the
// existing passwords.
constexpr int HASH_BYTES = 32;
// A token is the hex form of these bytes, 64 characters, and validToken() insists on that length;
// a change here ends the tokens already issued.
constexpr int TOKEN_BYTES = 32;
// 16 bytes become a code of 22 base64url characters without padding.
constexpr int INVITE_BYTES = 16;
// Bounds what a damaged or hostile row can make a login cost.
constexpr int MAX_ITERATIONS = 10'000'000;
// The first field of a stored hash. verifyPassword() refuses other schemes, so a new method needs
// its own name and its own branch there.
const QString SCHEME = QStringLiteral("pbkdf2-sha256");
// A token's last use is written at most this often, not on every request.
constexpr qint64 TOKEN_TOUCH_SECONDS = 3600;
// The schema that brought name keys; the keys of existing accounts are
// computed in code after its statements run.
constexpr int NAME_KEY_SCHEMA = 3;

// Each entry upgrades the schema by one version; append, never edit. Written
// for SQLite; sql::schemaSql gives PostgreSQL its types.
const QList<QStringList>& migrations() {
    // The entry at index v lifts the schema from version v to v + 1, so the length of the list,
    // six here, is the current version. The unique index on name_key has a step of its own because
    // the keys are filled in after the statements of the step before; the NULL keys left over do
    // not clash in a unique index.
    static const QList<QStringList> steps = {
        {
            QStringLiteral("CREATE TABLE accounts ("
                           " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " name TEXT NOT NULL UNIQUE,"
                           " pw_hash TEXT NOT NULL,"
                           " nick TEXT NOT NULL DEFAULT '',"
                           " avatar TEXT NOT NULL DEFAULT '',"
                           " quota REAL NOT NULL DEFAULT 0,"
                           " used REAL NOT NULL DEFAULT 0,"
                           " created INTEGER NOT NULL)"),
            // PostgreSQL names the constraint that keeps names unique
            // accounts_name_key, which a later index is called.
            sql::POSTGRES_ONLY + QStringLiteral("ALTER TABLE accounts RENAME CONSTRAINT "
                                                "accounts_name_key TO accounts_name_unique"),
            QStringLiteral("CREATE TABLE tokens ("
                           " hash BLOB PRIMARY KEY,"
                           " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                           " created INTEGER NOT NULL)"),
            QStringLiteral("CREATE INDEX tokens_account ON tokens(account_id)"),
            QStringLiteral("CREATE TABLE invites ("
                           " code TEXT PRIMARY KEY,"
                           " room TEXT NOT NULL,"
                           " pw TEXT NOT NULL,"
                           " expires INTEGER NOT NULL,"
                           " max_uses INTEGER NOT NULL,"
                           " used INTEGER NOT NULL DEFAULT 0,"
                           " created INTEGER NOT NULL)"),
        },
        {
            QStringLiteral("CREATE TABLE codes ("
                           " code TEXT PRIMARY KEY,"
                           " bytes REAL NOT NULL,"
                           " max_uses INTEGER NOT NULL,"
                           " used INTEGER NOT NULL DEFAULT 0,"
                           " created INTEGER NOT NULL)"),
            // SQLite numbers every row (rowid); PostgreSQL is given the same
            // column, so codes are listed in the order they were added on both.
            sql::POSTGRES_ONLY + QStringLiteral("ALTER TABLE codes ADD COLUMN rowid "
                                                "BIGINT GENERATED ALWAYS AS IDENTITY"),
            QStringLiteral("CREATE TABLE redemptions ("
                           " code TEXT NOT NULL REFERENCES codes(code),"
                           " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                           " created INTEGER NOT NULL,"
                           " PRIMARY KEY (code, account_id))"),
            QStringLiteral("CREATE TABLE orders ("
                           " no TEXT PRIMARY KEY,"
                           " pay_id TEXT NOT NULL UNIQUE,"
                           " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                           " plan TEXT NOT NULL,"
                           " gb INTEGER NOT NULL,"
                           " amount TEXT NOT NULL,"
                           " status TEXT NOT NULL,"
                           " created INTEGER NOT NULL,"
                           " expires INTEGER NOT NULL,"
                           " paid_at INTEGER NOT NULL DEFAULT 0)"),
            QStringLiteral("CREATE INDEX orders_account ON orders(account_id, status)"),
        },
        {
            // NULL for an old account whose key an older account already
            // holds: it keeps signing in by its exact name.
            QStringLiteral("ALTER TABLE accounts ADD COLUMN name_key TEXT"),
            QStringLiteral("ALTER TABLE tokens ADD COLUMN used INTEGER NOT NULL DEFAULT 0"),
            QStringLiteral("UPDATE tokens SET used = created"),
            QStringLiteral("CREATE INDEX tokens_used ON tokens(used)"),
        },
        {
            QStringLiteral("CREATE UNIQUE INDEX accounts_name_key ON accounts(name_key)"),
        },
        {
            // Open rooms, so a restarted service still knows them.
            QStringLiteral("CREATE TABLE rooms ("
                           " name TEXT PRIMARY KEY,"
                           " pw_hash TEXT NOT NULL,"
                           " owner_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                           " cap INTEGER NOT NULL,"
                           " created INTEGER NOT NULL)"),
        },
        {
            // Client releases: every node serves the same manifest and
            // archives, whatever its own data folder holds.
            QStringLiteral("CREATE TABLE releases ("
                           " platform TEXT PRIMARY KEY,"
                           " ver TEXT NOT NULL,"
                           " archive TEXT NOT NULL,"
                           " sha256 TEXT NOT NULL,"
                           " notes TEXT NOT NULL,"
                           " min_ver TEXT NOT NULL,"
                           " published INTEGER NOT NULL)"),
            QStringLiteral("CREATE TABLE release_archives ("
                           " name TEXT PRIMARY KEY,"
                           " sha256 TEXT NOT NULL,"
                           " bytes INTEGER NOT NULL,"
                           " published INTEGER NOT NULL)"),
            QStringLiteral("CREATE TABLE release_chunks ("
                           " archive TEXT NOT NULL,"
                           " seq INTEGER NOT NULL,"
                           " data BLOB NOT NULL,"
                           " PRIMARY KEY (archive, seq))"),
        },
    };
    return steps;
}

using sql::randomBytes;
using sql::sha256;
using sql::text;
using sql::Transaction;

// PBKDF2 with HMAC-SHA256. An empty result means that OpenSSL failed; callers test the length
// before they use it, so a failure cannot pass for a digest.
QByteArray pbkdf2(const QString& password, const QByteArray& salt, int iterations) {
    const QByteArray pw = password.toUtf8();
    QByteArray out(HASH_BYTES, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(pw.constData(), int(pw.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), int(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return {};
    return out;
}

// Base64 has no $ in its alphabet, so the fields of a stored hash can be joined and split on that
// sign. The padding is not needed to decode.
QByteArray b64(const QByteArray& raw) {
    return raw.toBase64(QByteArray::OmitTrailingEquals);
}

// The UTF-16 test comes first because a lone surrogate has no code point of its own to count. The
// limit then counts code points: an emoji stored as a surrogate pair is one of the 32, though
// QString::size() counts it as two.
bool validName(const QString& name) {
    if (name.isEmpty() || !name.isValidUtf16()) return false;
    const QList<uint> points = name.toUcs4();
    if (points.size() > NAME_MAX_CHARS) return false;
    return !hasInvisibleCharacters(name);
}

// Keys for the accounts made before names had them, oldest account first:
// where two old names share a key, the older account keeps it.
bool fillNameKeys(sql::Connection& db, QSqlQuery& q) {
    // The rows are read into a list first, because the updates below run on the same query object
    // and would end the SELECT.
    if (!q.exec(QStringLiteral("SELECT id, name FROM accounts ORDER BY id"))) return false;
    QList<std::pair<qint64, QString>> rows;
    while (q.next()) rows.append({q.value(0).toLongLong(), q.value(1).toString()});
    q.finish();
    QSet<QString> taken;
    for (const auto& [id, name] : rows) {
        const QString key = accountNameKey(name);
        // Skipping leaves name_key NULL. If accounts 4 and 9 give the same key, 4 gets it and 9 is
        // found by its exact name only.
        if (taken.contains(key)) continue;
        taken.insert(key);
        if (!db.exec(q, QStringLiteral("UPDATE accounts SET name_key = ? WHERE id = ?"), {key, id}))
            return false;
    }
    return true;
}

// Accepts exactly what toHex() makes in issueToken(): 64 lowercase hex digits. Anything else is
// turned away without a query.
bool validToken(const QString& token) {
    if (token.size() != 2 * TOKEN_BYTES) return false;
    for (QChar c : token)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    return true;
}

// readAccount() reads by position, so the order here and the indexes there must change together.
const QString ACCOUNT_COLUMNS = QStringLiteral("id, name, nick, avatar, quota, used");

Account readAccount(const QSqlQuery& q) {
    Account a;
    a.id = q.value(0).toLongLong();
    a.name = q.value(1).toString();
    a.nick = q.value(2).toString();
    a.avatarB64 = q.value(3).toString();
    a.quota = q.value(4).toDouble();
    a.used = q.value(5).toDouble();
    return a;
}

// where goes into the SQL as text, so it must be a fixed clause written in the code; values belong
// in binds. A failed query and a missing row both give nullopt, so callers cannot tell them apart.
std::optional<Account> oneAccount(sql::Connection& db, const QString& where,
                                  const QVariantList& binds) {
    QSqlQuery q = db.query();
    if (!db.exec(q, QStringLiteral("SELECT %1 FROM accounts %2").arg(ACCOUNT_COLUMNS, where),
                 binds) ||
        !q.next())
        return std::nullopt;
    return readAccount(q);
}

}  // namespace

// A non-empty dbUrl selects PostgreSQL and dir is then not used here; otherwise the SQLite file is
// made inside dir. An early return leaves ok_ false. nowSeconds is a function object, and expiry
// is measured with it throughout, so replacing it moves the clock for tokens and invites alike.
Store::Store(const QString& dir, const QString& dbUrl)
    : nowSeconds([] { return QDateTime::currentSecsSinceEpoch(); }),
      db_(std::make_unique<sql::Connection>()) {
    if (!dbUrl.isEmpty()) {
        const std::optional<sql::DbUrl> url = sql::DbUrl::parse(dbUrl, &error_);
        // The chain stops at the first failure, so migrate() runs only on an open connection and
        // error_ keeps the reason of the step that failed.
        ok_ = url && db_->openPostgres(*url, &error_) && migrate();
        return;
    }
    if (!QDir().mkpath(dir)) {
        error_ = QStringLiteral("cannot create %1").arg(dir);
        return;
    }
    ok_ = db_->openSqlite(QDir(dir).filePath(QStringLiteral("parlune.db")), &error_) && migrate();
}

Store::~Store() = default;

bool Store::shared() const { return db_->engine() == sql::Engine::Postgres; }

// A round trip to the database that depends on no table.
bool Store::reachable() {
    QSqlQuery q = db_->query();
    return db_->exec(q, QStringLiteral("SELECT 1"));
}

int Store::reconnects() const {
    return db_->reconnects();
}

// Announced only on PostgreSQL, where other processes may be listening for it; with SQLite the
// call does nothing.
void Store::accountChanged(qint64 accountId) {
    if (shared()) publish(QString::fromLatin1(kAccountChannel), QString::number(accountId));
}

bool Store::publish(const QString& channel, const QString& payload) {
    return db_->notify(channel, payload);
}

// Registers one handler per channel; a second call for the same channel replaces the first
// handler. False with SQLite, and also when the LISTEN itself fails, though the handler is then
// already stored.
bool Store::listen(const QString& channel, std::function<void(const QString&)> heard) {
    if (!shared()) return false;
    // Done once, on the first call: a single connection to the driver's signal serves the channels
    // together and picks the handler by name.
    if (!events_) {
        // The receiver of both connections below and the parent of the timer, so destroying it
        // ends the callbacks and the timer together.
        events_ = std::make_unique<QObject>();
        QObject::connect(db_->db().driver(), &QSqlDriver::notification, events_.get(),
                         [this](const QString& name, QSqlDriver::NotificationSource,
                                const QVariant& payload) {
                             // A notification on a channel without a handler is dropped.
                             auto it = listeners_.find(name);
                             if (it != listeners_.end()) it->second(payload.toString());
                         });
        // A connection that only listens would not notice a restarted server.
        auto* keepAlive = new QTimer(events_.get());
        QObject::connect(keepAlive, &QTimer::timeout, events_.get(), [this] { db_->keepAlive(); });
        keepAlive->start(2000);
    }
    // Stored before the LISTEN, so a notification that follows at once finds its handler.
    listeners_[channel] = std::move(heard);
    return db_->listen(channel);
}

// Brings the schema up to the length of migrations(). The steps, the name keys and the new version
// number share one transaction and are committed together at the end, so a failed upgrade does not
// record a version whose steps did not run.
bool Store::migrate() {
    Transaction tx(*db_);
    QSqlQuery q = db_->query();
    // The lock comes before the version is read. The other way round, two services starting on one
    // database could read the same old version and both run its steps.
    const std::optional<int> have =
        tx.ok() && db_->lockSchema() ? db_->schemaVersion() : std::nullopt;
    if (!have) {
        error_ = QStringLiteral("cannot read schema version: %1").arg(db_->lastError());
        return false;
    }
    const auto& steps = migrations();
    // An older program does not know what later steps changed, so it refuses instead of writing to
    // tables it may misread.
    if (*have > steps.size()) {
        error_ = QStringLiteral("database schema %1 is newer than this program").arg(*have);
        return false;
    }
    // A database at version 2 starts at steps[2], the third entry, and goes on to the last; one
    // that is up to date skips the loop. A new database starts at whatever version schemaVersion()
    // reports for it, with no separate path for creation.
    for (qsizetype v = *have; v < steps.size(); ++v) {
        for (const QString& statement : steps[v]) {
            const QString text = sql::schemaSql(db_->engine(), statement);
            // A statement whose translation comes back empty is skipped, so a step can hold
            // statements meant for one engine only.
            if (!text.isEmpty() && !q.exec(text)) {
                error_ = QStringLiteral("schema upgrade failed: %1").arg(q.lastError().text());
                return false;
            }
        }
        // Runs right after the statements of version 3 have added the column, and before the next
        // step puts a unique index on it.
        if (v + 1 == NAME_KEY_SCHEMA && !fillNameKeys(*db_, q)) {
            error_ = QStringLiteral("schema upgrade failed: %1").arg(q.lastError().text());
            return false;
        }
    }
    // The version is written only if steps ran, but the transaction is committed either way.
    if ((*have < steps.size() && !db_->setSchemaVersion(int(steps.size()))) || !tx.commit()) {
        error_ = QStringLiteral("cannot store schema version: %1").arg(db_->lastError());
        return false;
    }
    return true;
}

// Gives scheme$iterations$salt$digest, the form verifyPassword() splits again. It is static and
// reads no member, so the registration page can run it on a pool thread. The iteration count must
// lie in the range verifyPassword() accepts, or the account could not sign in; an empty string
// stands for failure.
QString Store::makePasswordHash(const QString& password, int iterations) {
    const QByteArray salt = randomBytes(SALT_BYTES);
    if (salt.isEmpty() || iterations < 1 || iterations > MAX_ITERATIONS) return {};
    const QByteArray hash = pbkdf2(password, salt, iterations);
    if (hash.isEmpty()) return {};
    return QStringLiteral("%1$%2$%3$%4")
        .arg(SCHEME, QString::number(iterations), QString::fromLatin1(b64(salt)),
             QString::fromLatin1(b64(hash)));
}

// Hashes on the calling thread with the store's current cost, and so blocks it for that long.
QString Store::hashPassword(const QString& password) const {
    return makePasswordHash(password, passwordIterations);
}

// Does everything on the calling thread, hashing included. A caller that must not wait makes the
// hash elsewhere and calls addUserHashed() with it.
std::optional<Account> Store::addUser(const QString& name, const QString& password,
                                      double quotaBytes, QString* err) {
    // Checked before the costly hashing; addUserHashed checks the rest.
    const char* why = !validName(name)     ? "invalid name"
                      : password.isEmpty() ? "empty password"
                                           : nullptr;
    // With a bad name or an empty password the hash is left empty and the reason already found is
    // reported.
    const QString hash = why ? QString() : hashPassword(password);
    if (!why && hash.isEmpty()) why = "storage error";
    if (why) {
        if (err) *err = QString::fromLatin1(why);
        return std::nullopt;
    }
    return addUserHashed(name, hash, quotaBytes, err);
}

// The texts passed to fail() are more than messages: the registration page compares against
// "account exists" to choose its status. err may be null.
std::optional<Account> Store::addUserHashed(const QString& name, const QString& hash,
                                            double quotaBytes, QString* err) {
    auto fail = [err](const char* why) -> std::optional<Account> {
        if (err) *err = QString::fromLatin1(why);
        return std::nullopt;
    };
    if (!validName(name)) return fail("invalid name");
    // Only new names: accounts made before these rules keep working.
    if (mixesLookAlikeScripts(name)) return fail("mixed scripts");
    if (hash.isEmpty()) return fail("empty password");
    // isfinite() is needed beside the sign test, because NaN < 0 is false and would let NaN
    // through.
    if (!std::isfinite(quotaBytes) || quotaBytes < 0) return fail("invalid quota");
    if (!ok_) return fail("storage error");
    QSqlQuery q = db_->query();
    // account() also looks by name key, so a new name that shares its key with an existing one is
    // refused too.
    if (account(name)) return fail("account exists");
    const std::optional<qint64> id = db_->insertId(
        q,
        QStringLiteral("INSERT INTO accounts (name, name_key, pw_hash, quota, created) "
                       "VALUES (?, ?, ?, ?, ?)"),
        {name, accountNameKey(name), hash, quotaBytes, nowSeconds()});
    // Another writer can take the name between the lookup above and the insert, and the unique
    // columns then make the insert fail. Looking again separates that case from a database error.
    if (!id) return fail(account(name) ? "account exists" : "storage error");
    return accountById(*id);
}

bool Store::isValidName(const QString& name) {
    return validName(name);
}

// At most two lookups. An empty name is turned away before either one.
std::optional<Account> Store::account(const QString& name) const {
    // The exact name first: an old account whose key went to an older
    // look-alike is still found by its own spelling.
    if (name.isEmpty()) return std::nullopt;
    if (auto exact = oneAccount(*db_, QStringLiteral("WHERE name = ?"), {name})) return exact;
    // Finds an account typed in another spelling that has the same key.
    return oneAccount(*db_, QStringLiteral("WHERE name_key = ?"), {accountNameKey(name)});
}

std::optional<Account> Store::accountById(qint64 id) const {
    return oneAccount(*db_, QStringLiteral("WHERE id = ?"), {id});
}

// A failed query gives an empty list, the same as a database without accounts.
QList<Account> Store::accounts() const {
    QList<Account> out;
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("SELECT %1 FROM accounts ORDER BY id").arg(ACCOUNT_COLUMNS)))
        return out;
    while (q.next()) out.append(readAccount(q));
    return out;
}

// Takes the iteration count and the salt from the stored string, so hashes made with an earlier
// cost still verify after passwordIterations changes. Malformed strings fail before any PBKDF2
// work is done.
bool Store::verifyPassword(const QString& hash, const QString& password) {
    const QStringList parts = hash.split(u'$');
    if (parts.size() != 4 || parts[0] != SCHEME) return false;
    bool numeric = false;
    const int iterations = parts[1].toInt(&numeric);
    if (!numeric || iterations < 1 || iterations > MAX_ITERATIONS) return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    if (salt.isEmpty() || expected.size() != HASH_BYTES) return false;
    const QByteArray actual = pbkdf2(password, salt, iterations);
    // CRYPTO_memcmp takes the same time wherever the first difference lies. The length test before
    // it keeps an empty result of a failed pbkdf2() from being read.
    return actual.size() == HASH_BYTES &&
           CRYPTO_memcmp(actual.constData(), expected.constData(), HASH_BYTES) == 0;
}

bool Store::checkPassword(const QString& name, const QString& password) const {
    // Unknown names cost the same work, so timing does not reveal which exist.
    const QString hash = passwordHash(name);
    // The order of the two operands matters: with the emptiness test first, && would skip the
    // hashing for unknown names.
    return verifyPassword(hash.isEmpty() ? dummyPasswordHash() : hash, password) && !hash.isEmpty();
}

// Empty for an unknown name and for a failed query alike; checkPassword() refuses both.
QString Store::passwordHash(const QString& name) const {
    const std::optional<Account> a = account(name);
    QSqlQuery q = db_->query();
    if (!a || !db_->exec(q, QStringLiteral("SELECT pw_hash FROM accounts WHERE id = ?"), {a->id}) ||
        !q.next())
        return {};
    return q.value(0).toString();
}

// A function-local static is made once, on first use, and then stays the same for the life of the
// process. It has to keep the format verifyPassword() accepts, or the dummy check would return
// early without the costly part.
QString Store::dummyPasswordHash() {
    // Random salt and digest: no password can be found that matches.
    static const QString dummy = QStringLiteral("%1$%2$%3$%4")
                                     .arg(SCHEME, QString::number(DEFAULT_PASSWORD_ITERATIONS),
                                          QString::fromLatin1(b64(randomBytes(SALT_BYTES))),
                                          QString::fromLatin1(b64(randomBytes(HASH_BYTES))));
    return dummy;
}

// Sets a password without asking for the old one and leaves the account's tokens alone;
// revokeTokens() drops those.
bool Store::setPassword(const QString& name, const QString& password) {
    if (password.isEmpty()) return false;
    const std::optional<Account> a = account(name);
    const QString hash = a ? hashPassword(password) : QString();
    if (hash.isEmpty()) return false;
    QSqlQuery q = db_->query();
    return db_->exec(q, QStringLiteral("UPDATE accounts SET pw_hash = ? WHERE id = ?"),
                     {hash, a->id}) &&
           q.numRowsAffected() == 1;
}

// oldHash is the stored hash the caller checked the old password against. The update applies only
// while that hash is still in place, so if two changes start from the same old password, the
// second matches no row and returns false. The new hash and the sign-out of the other sessions are
// committed together.
bool Store::changePassword(qint64 accountId, const QString& oldHash, const QString& newHash,
                           const QString& keepToken) {
    if (newHash.isEmpty()) return false;
    Transaction tx(*db_);
    QSqlQuery q = db_->query();
    if (!tx.ok() ||
        !db_->exec(q,
                   QStringLiteral("UPDATE accounts SET pw_hash = ? WHERE id = ? AND pw_hash = ?"),
                   {newHash, accountId, oldHash}) ||
        q.numRowsAffected() != 1)
        return false;
    // Tokens are stored hashed, so the one to keep is compared by its hash; the account's other
    // tokens go.
    if (!db_->exec(q, QStringLiteral("DELETE FROM tokens WHERE account_id = ? AND hash <> ?"),
                   {accountId, sha256(keepToken.toLatin1())}))
        return false;
    return tx.commit();
}

// Refuses NaN, infinity and negative values before they reach the database.
bool Store::setQuota(const QString& name, double bytes) {
    const std::optional<Account> a = account(name);
    if (!a || !std::isfinite(bytes) || bytes < 0) return false;
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("UPDATE accounts SET quota = ? WHERE id = ?"), {bytes, a->id}) ||
        q.numRowsAffected() != 1)
        return false;
    // Sent only after the update took effect, so a listener that reads the account on this signal
    // finds the new quota.
    accountChanged(a->id);
    return true;
}

// False when no account has this id, since the update then touches no row; setAvatar() works the
// same way.
bool Store::setNick(qint64 id, const QString& nick) {
    QSqlQuery q = db_->query();
    return db_->exec(q, QStringLiteral("UPDATE accounts SET nick = ? WHERE id = ?"),
                     {text(nick), id}) &&
           q.numRowsAffected() == 1;
}

bool Store::setAvatar(qint64 id, const QString& b64) {
    QSqlQuery q = db_->query();
    return db_->exec(q, QStringLiteral("UPDATE accounts SET avatar = ? WHERE id = ?"),
                     {text(b64), id}) &&
           q.numRowsAffected() == 1;
}

// The sum is made in the database, so charges from several writers add up instead of overwriting
// each other. A negative amount gives traffic back but stops at zero: 100 used and -150 leave 0,
// not -50.
bool Store::addUsed(qint64 accountId, double bytes) {
    if (!std::isfinite(bytes)) return false;
    QSqlQuery q = db_->query();
    return db_->exec(q,
                     QStringLiteral("UPDATE accounts SET used = %1(0, used + ?) WHERE id = ?")
                         .arg(db_->greatest()),
                     {bytes, accountId}) &&
           q.numRowsAffected() == 1;
}

// Returns the token in clear this one time; the table gets only its SHA-256. One fast hash is
// enough here, unlike for a password, because 32 random bytes cannot be guessed by trying.
QString Store::issueToken(qint64 accountId) {
    const QByteArray raw = randomBytes(TOKEN_BYTES);
    if (raw.isEmpty()) return {};
    const QByteArray token = raw.toHex();
    const qint64 now = nowSeconds();
    // Pruning at each sign-in keeps expired rows from piling up while the service runs.
    pruneTokens();
    QSqlQuery q = db_->query();
    if (!db_->exec(q,
                   QStringLiteral(
                       "INSERT INTO tokens (hash, account_id, created, used) VALUES (?, ?, ?, ?)"),
                   {sha256(token), accountId, now, now}))
        return {};
    return QString::fromLatin1(token);
}

// The expiry slides: it counts from the last recorded use, not from the sign-in. That record can
// lag by up to an hour of use, so a token may expire that much earlier than its true last use
// would allow.
std::optional<Account> Store::accountForToken(const QString& token) {
    if (!validToken(token)) return std::nullopt;
    const QByteArray hash = sha256(token.toLatin1());
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("SELECT account_id, used FROM tokens WHERE hash = ?"),
                   {hash}) ||
        !q.next())
        return std::nullopt;
    const qint64 accountId = q.value(0).toLongLong();
    const qint64 used = q.value(1).toLongLong();
    // Ends the SELECT, because q is used again for the delete or the update.
    q.finish();
    const qint64 now = nowSeconds();
    // Expired at exactly the limit, the same boundary as in pruneTokens(): with a limit of
    // 2,592,000 seconds a token last used at 0 works at 2,591,999 and not one second later.
    if (now - used >= tokenTtlSeconds) {
        db_->exec(q, QStringLiteral("DELETE FROM tokens WHERE hash = ?"), {hash});
        return std::nullopt;
    }
    // A write per request would be wasted: the expiry is counted in days.
    if (now - used >= TOKEN_TOUCH_SECONDS)
        db_->exec(q, QStringLiteral("UPDATE tokens SET used = ? WHERE hash = ?"), {now, hash});
    // Reached even if recording the use failed, so the sign-in does not depend on that write.
    return accountById(accountId);
}

// True only if the token existed and is now gone; a second call with the same token gives false.
bool Store::revokeToken(const QString& token) {
    if (!validToken(token)) return false;
    QSqlQuery q = db_->query();
    return db_->exec(q, QStringLiteral("DELETE FROM tokens WHERE hash = ?"),
                     {sha256(token.toLatin1())}) &&
           q.numRowsAffected() == 1;
}

// Returns how many rows went, and 0 also when the query failed. tokenTtlSeconds must hold the
// configured value by then, or tokens are judged by its default.
int Store::pruneTokens() {
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("DELETE FROM tokens WHERE used <= ?"),
                   {nowSeconds() - tokenTtlSeconds}))
        return 0;
    return q.numRowsAffected();
}

// Signs the account out everywhere. The result is not reported, so a caller cannot see a failure.
void Store::revokeTokens(qint64 accountId) {
    QSqlQuery q = db_->query();
    db_->exec(q, QStringLiteral("DELETE FROM tokens WHERE account_id = ?"), {accountId});
}

// Returns the code, or an empty string if the input is refused or the insert fails. uses may be 0,
// which peekInvite() and useInvite() read as no limit; the lifetime must be positive.
QString Store::addInvite(const QString& room, const QString& pw, qint64 ttlSeconds, int uses) {
    if (room.isEmpty() || ttlSeconds <= 0 || uses < 0) return {};
    const QByteArray raw = randomBytes(INVITE_BYTES);
    if (raw.isEmpty()) return {};
    // The URL alphabet has neither / nor +, so the code can stand in a link's path as it is.
    const QString code = QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const qint64 now = nowSeconds();
    QSqlQuery q = db_->query();
    if (!db_->exec(
            q,
            QStringLiteral("INSERT INTO invites (code, room, pw, expires, max_uses, created) "
                           "VALUES (?, ?, ?, ?, ?, ?)"),
            {code, room, text(pw), now + ttlSeconds, uses, now}))
        return {};
    return code;
}

// Looks without counting a use. The validity rule is the one in useInvite(), and the two must stay
// alike, or the page would offer a password that the button then refuses. An invite made at 1000
// for 60 seconds works at 1059 and is gone at 1060.
Store::InviteUse Store::peekInvite(const QString& code, QString* room) {
    QSqlQuery q = db_->query();
    if (!db_->exec(q,
                   QStringLiteral("SELECT room, expires > ? AND (max_uses = 0 OR used < max_uses) "
                                  "FROM invites WHERE code = ?"),
                   {nowSeconds(), code}) ||
        !q.next())
        return InviteUse::Unknown;
    if (!q.value(1).toBool()) return InviteUse::Gone;
    if (room) *room = q.value(0).toString();
    return InviteUse::Ok;
}

// Checks and counts in a single UPDATE, so two requests for the last use cannot both get it. The
// SELECT after it fetches the room and password, and also tells a spent or expired invite from a
// code that does not exist.
Store::InviteUse Store::useInvite(const QString& code, QString* room, QString* pw) {
    Transaction tx(*db_);
    if (!tx.ok()) return InviteUse::Unknown;
    QSqlQuery q = db_->query();
    if (!db_->exec(
            q,
            QStringLiteral("UPDATE invites SET used = used + 1 WHERE code = ? AND expires > ? "
                           "AND (max_uses = 0 OR used < max_uses)"),
            {code, nowSeconds()}))
        return InviteUse::Unknown;
    // Read before the SELECT, which reuses q and replaces its row count.
    const bool counted = q.numRowsAffected() == 1;
    if (!db_->exec(q, QStringLiteral("SELECT room, pw FROM invites WHERE code = ?"), {code}) ||
        !q.next())
        return InviteUse::Unknown;
    // Returns without a commit; the update matched no row, so there is nothing to keep.
    if (!counted) return InviteUse::Gone;
    // Copied out before finish(), which drops the row. The caller's strings are filled only after
    // the commit, so a password is not handed out for a use that was not recorded.
    const QString r = q.value(0).toString();
    const QString p = q.value(1).toString();
    q.finish();
    if (!tx.commit()) return InviteUse::Unknown;
    if (room) *room = r;
    if (pw) *pw = p;
    return InviteUse::Ok;
}

}  // namespace pls
