// The Store's client releases: the manifest's entry and every archive
// published, kept in pieces so that no statement holds a whole archive.

#include <QCryptographicHash>
#include <QIODevice>
#include <QSqlQuery>

#include "Store.h"
#include "StoreDb.h"
#include "StoreSql.h"

namespace pls {

namespace {
const QString PLATFORM = QStringLiteral("mac");
constexpr qint64 PIECE_BYTES = 1 << 20;
}  // namespace

std::optional<ReleaseEntry> Store::currentRelease() const {
    QSqlQuery q = db_->query();
    if (!db_->exec(q,
                   QStringLiteral("SELECT ver, archive, sha256, notes, min_ver FROM releases "
                                  "WHERE platform = ?"),
                   {PLATFORM}) ||
        !q.next())
        return std::nullopt;
    return ReleaseEntry{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                        q.value(3).toString(), q.value(4).toString()};
}

bool Store::publishRelease(ReleaseEntry& entry, QIODevice& archive, QString* err) {
    auto fail = [err](const QString& why) {
        if (err) *err = why;
        return false;
    };
    sql::Transaction tx(*db_);
    if (!tx.ok()) return fail(QStringLiteral("storage unavailable: %1").arg(db_->lastError()));
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("DELETE FROM release_chunks WHERE archive = ?"),
                   {entry.archive}))
        return fail(QStringLiteral("storage error: %1").arg(db_->lastError()));
    QCryptographicHash sha(QCryptographicHash::Sha256);
    qint64 bytes = 0;
    for (int seq = 0; !archive.atEnd(); ++seq) {
        const QByteArray piece = archive.read(PIECE_BYTES);
        if (piece.isEmpty()) return fail(QStringLiteral("reading the archive failed"));
        sha.addData(piece);
        bytes += piece.size();
        if (!db_->exec(q,
                       QStringLiteral(
                           "INSERT INTO release_chunks (archive, seq, data) VALUES (?, ?, ?)"),
                       {entry.archive, seq, piece}))
            return fail(QStringLiteral("storage error: %1").arg(db_->lastError()));
    }
    entry.sha256 = QString::fromLatin1(sha.result().toHex());
    const qint64 now = nowSeconds();
    if (!db_->exec(q,
                   QStringLiteral("INSERT INTO release_archives (name, sha256, bytes, published) "
                                  "VALUES (?, ?, ?, ?) ON CONFLICT (name) DO UPDATE SET "
                                  "sha256 = excluded.sha256, bytes = excluded.bytes, "
                                  "published = excluded.published"),
                   {entry.archive, entry.sha256, bytes, now}) ||
        !db_->exec(q,
                   QStringLiteral("INSERT INTO releases (platform, ver, archive, sha256, notes, "
                                  "min_ver, published) VALUES (?, ?, ?, ?, ?, ?, ?) "
                                  "ON CONFLICT (platform) DO UPDATE SET ver = excluded.ver, "
                                  "archive = excluded.archive, sha256 = excluded.sha256, "
                                  "notes = excluded.notes, min_ver = excluded.min_ver, "
                                  "published = excluded.published"),
                   {PLATFORM, entry.ver, entry.archive, entry.sha256, sql::text(entry.notes),
                    sql::text(entry.minVer), now}))
        return fail(QStringLiteral("storage error: %1").arg(db_->lastError()));
    if (!tx.commit()) return fail(QStringLiteral("storage error: %1").arg(db_->lastError()));
    return true;
}

QString Store::releaseArchiveSha(const QString& name) const {
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("SELECT sha256 FROM release_archives WHERE name = ?"),
                   {name}) ||
        !q.next())
        return {};
    return q.value(0).toString();
}

bool Store::readReleaseArchive(const QString& name,
                               const std::function<bool(const QByteArray&)>& piece) const {
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("SELECT COUNT(*) FROM release_chunks WHERE archive = ?"),
                   {name}) ||
        !q.next())
        return false;
    const qint64 pieces = q.value(0).toLongLong();
    if (pieces == 0) return false;
    // One piece per statement: memory stays at one piece whatever the size.
    for (qint64 seq = 0; seq < pieces; ++seq) {
        if (!db_->exec(q,
                       QStringLiteral(
                           "SELECT data FROM release_chunks WHERE archive = ? AND seq = ?"),
                       {name, seq}) ||
            !q.next() || !piece(q.value(0).toByteArray()))
            return false;
    }
    return true;
}

}  // namespace pls
