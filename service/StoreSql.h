#pragma once

// SQL helpers shared by the Store's source files; not part of its interface.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace pls::sql {

// Qt binds a null QString as SQL NULL; NOT NULL text columns need "".
inline QString text(const QString& s) {
    return s.isNull() ? QString::fromLatin1("") : s;
}

inline bool exec(QSqlQuery& q, const QString& sql, const QVariantList& binds = {}) {
    if (!q.prepare(sql)) return false;
    for (const QVariant& b : binds) q.addBindValue(b);
    return q.exec();
}

inline QByteArray randomBytes(int n) {
    QByteArray out(n, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) return {};
    return out;
}

inline QByteArray sha256(const QByteArray& data) {
    QByteArray out(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), data.size(), reinterpret_cast<unsigned char*>(out.data()),
                   &len, EVP_sha256(), nullptr) != 1)
        return {};
    out.resize(len);
    return out;
}

// BEGIN IMMEDIATE takes the write lock up front, so a read-then-write cannot
// race another connection; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(const QSqlDatabase& db) : db_(db) {
        QSqlQuery q(db_);
        open_ = q.exec(QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~Transaction() {
        if (open_) QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool ok() const { return open_; }
    bool commit() {
        if (open_ && QSqlQuery(db_).exec(QStringLiteral("COMMIT"))) open_ = false;
        return !open_;
    }

private:
    QSqlDatabase db_;
    bool open_ = false;
};

}  // namespace pls::sql
