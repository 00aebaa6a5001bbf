#pragma once

// The Store's database connection: SQLite in the data folder or a shared
// PostgreSQL server, through Qt SQL. Everything that differs between the two
// engines (column types, the schema version, locking, reconnecting) is here;
// the Store's statements are written once for both.

#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

namespace pls::sql {

class ServerProbe;

enum class Engine { Sqlite, Postgres };

// postgresql://USER[:PASS]@HOST[:PORT]/DBNAME[?key=value&...]; the query's
// items are libpq connection settings (sslmode, connect_timeout, host=/dir
// for a unix socket folder). Without a password in the URL libpq looks in
// PGPASSWORD and ~/.pgpass, which keeps it out of process listings.
struct DbUrl {
    QString user, password, host, name;
    int port = 5432;
    QStringList options;  // "key=value"

    static std::optional<DbUrl> parse(const QString& url, QString* err);
    // The URL as it may be printed or logged: any password is masked.
    static QString masked(const QString& url);
};

// A statement for the schema, written with SQLite's types, as the engine
// needs it: on PostgreSQL 64-bit integers, identity ids, DOUBLE PRECISION and
// BYTEA. A statement starting with POSTGRES_ONLY runs on PostgreSQL alone.
inline const QString POSTGRES_ONLY = QStringLiteral("@postgres ");
QString schemaSql(Engine engine, const QString& sql);  // empty: not on this engine

// One named Qt SQL connection, used from the thread that opened it.
class Connection {
public:
    Connection();
    ~Connection();  // out of line: ServerProbe is only declared here
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // SQLite file at path (made private first) or a PostgreSQL server. On
    // failure, false and *err says why (never with the password).
    bool openSqlite(const QString& path, QString* err);
    bool openPostgres(const DbUrl& url, QString* err);

    Engine engine() const { return engine_; }
    QSqlDatabase& db() { return db_; }
    QSqlQuery query() const { return QSqlQuery(db_); }
    QString lastError() const;

    // Prepares and runs sql with binds. A PostgreSQL connection found dead
    // (the server restarted) is opened again and the statement run once
    // more, unless a transaction was under way: that one is lost whole and
    // its caller reports a failure.
    bool exec(QSqlQuery& q, const QString& sql, const QVariantList& binds = {});
    // An INSERT into a table with an `id` column; the new row's id.
    std::optional<qint64> insertId(QSqlQuery& q, const QString& sql, const QVariantList& binds);

    // SQLite takes its write lock up front (BEGIN IMMEDIATE), so transactions
    // run one at a time; PostgreSQL runs them side by side, and statements
    // that must not interleave lock their rows (see forUpdate) or make their
    // update conditional.
    bool begin();
    bool commit();
    void rollback();
    bool inTransaction() const { return inTx_; }
    // Appended to a SELECT that reads a row it is about to change.
    QString forUpdate() const;
    // The larger of two numbers, in SQL.
    QString greatest() const;

    // PostgreSQL's LISTEN / NOTIFY: `channel` is ours (a fixed word), the
    // payload any text. Listening survives a reconnect.
    bool listen(const QString& channel);
    bool notify(const QString& channel, const QString& payload);
    // Runs a trivial statement, reconnecting a connection found dead: a
    // connection that only listens would not notice a restarted server.
    void keepAlive();
    // Times a lost connection was made again (a restarted server).
    int reconnects() const { return reconnects_; }

    // PostgreSQL session locks (advisory): true when this session holds
    // `key`, already or now. Held locks are taken again right after a
    // reconnect (the server dropped them with the old session); one another
    // session took meanwhile is lost and reported by takeLostLocks().
    bool tryLock(qint64 key);
    void unlock(qint64 key);
    QList<qint64> takeLostLocks();

    // Serialises schema upgrades of processes starting together (within a
    // transaction), and the stored schema version.
    bool lockSchema();
    std::optional<int> schemaVersion();
    bool setSchemaVersion(int version);

private:
    bool startSession(QString* err);
    bool alive();
    bool reconnect();
    // A reconnect, unless one failed before and the server has not been
    // reached since: statements then fail at once instead of each waiting
    // out the connect timeout.
    bool reconnectIfReachable();

    Engine engine_ = Engine::Sqlite;
    QString name_;
    QSqlDatabase db_;
    bool inTx_ = false;
    QStringList channels_;  // listened to
    QSet<qint64> locks_;    // held by this session
    QList<qint64> lostLocks_;
    std::unique_ptr<ServerProbe> probe_;  // for a server over TCP
    bool down_ = false;                   // the last reconnect failed
    int reconnects_ = 0;
};

// Rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& c) : c_(c), open_(c.begin()) {}
    ~Transaction() {
        if (open_) c_.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool ok() const { return open_; }
    bool commit() {
        if (open_ && c_.commit()) open_ = false;
        return !open_;
    }

private:
    Connection& c_;
    bool open_ = false;
};

}  // namespace pls::sql
