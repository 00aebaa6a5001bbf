#pragma once

// The store's tests run on either engine: SQLite in a temp folder by default,
// PostgreSQL when PL_TEST_PG names a database (scripts/with-postgres sets it;
// each test empties that database first).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "StoreDb.h"

namespace pltest {

inline QString pgUrl() {
    return qEnvironmentVariable("PL_TEST_PG");
}
inline bool onPostgres() {
    return !pgUrl().isEmpty();
}

// A second, independent connection to where a Store in dir keeps its data,
// for old schemas and for looking at what was really written.
class RawDb {
public:
    explicit RawDb(const QString& dir) : dir_(dir) {
        QString err;
        bool open = false;
        if (onPostgres()) {
            const auto url = pls::sql::DbUrl::parse(pgUrl(), &err);
            open = url && c_.openPostgres(*url, &err);
        } else {
            open = c_.openSqlite(QDir(dir).filePath(QStringLiteral("parlune.db")), &err);
        }
        EXPECT_TRUE(open) << err.toStdString();
    }

    // Runs sql, written for SQLite (PostgreSQL gets its column types, as the
    // Store's own schema does, and pls::sql::POSTGRES_ONLY statements); the
    // first column of each row.
    QStringList column(const QString& sql, const QVariantList& binds = {}) {
        QStringList out;
        QSqlQuery q = c_.query();
        const QString text = pls::sql::schemaSql(c_.engine(), sql);
        if (text.isEmpty()) return out;  // for the other engine
        EXPECT_TRUE(c_.exec(q, text, binds))
            << text.toStdString() << ": " << q.lastError().text().toStdString();
        while (q.next()) out << q.value(0).toString();
        return out;
    }

    int schemaVersion() { return c_.schemaVersion().value_or(-1); }
    void setSchemaVersion(int version) {
        schemaVersion();  // makes PostgreSQL's table where there is none yet
        EXPECT_TRUE(c_.setSchemaVersion(version));
    }

    // Everything stored: SQLite's files (recent writes sit in the WAL), or
    // every row of every table as PostgreSQL prints it (bytes in hex).
    QByteArray contents() {
        QByteArray all;
        if (!onPostgres()) {
            for (const QString& f :
                 QDir(dir_).entryList({QStringLiteral("parlune.db*")}, QDir::Files)) {
                QFile file(QDir(dir_).filePath(f));
                EXPECT_TRUE(file.open(QIODevice::ReadOnly));
                all += file.readAll();
            }
            return all;
        }
        const QStringList tables = column(
            QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                           "current_schema()"));
        EXPECT_FALSE(tables.isEmpty());
        for (const QString& t : tables)
            all +=
                column(QStringLiteral("SELECT r::text FROM \"%1\" r").arg(t)).join(u'\n').toUtf8();
        return all;
    }

private:
    QString dir_;
    pls::sql::Connection c_;
};

// Where one test's Store lives: a temp data folder and, on PostgreSQL, the
// test database emptied of whatever an earlier test left.
class StoreHome {
public:
    StoreHome() {
        if (!onPostgres()) return;
        RawDb raw(dir());
        raw.column(QStringLiteral("DROP SCHEMA public CASCADE"));
        raw.column(QStringLiteral("CREATE SCHEMA public"));
    }
    QString dir() const { return tmp_.path(); }
    QString url() const { return pgUrl(); }

private:
    QTemporaryDir tmp_;
};

}  // namespace pltest
