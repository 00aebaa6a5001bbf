// The Store's open rooms: one row per room from its creation until it is
// dissolved or closed, so a restarted service can take its members back.

#include <QSet>
#include <QSqlQuery>
#include <cstring>

#include "Store.h"
#include "StoreDb.h"
#include "StoreSql.h"

namespace pls {

namespace {
// A session lock per room name, in PostgreSQL's 64-bit advisory lock space.
qint64 roomLockKey(const QString& name) {
    const QByteArray h = sql::sha256(name.toUtf8());
    qint64 key = 0;
    std::memcpy(&key, h.constData(), sizeof key);
    return key;
}
}  // namespace

bool Store::claimRoom(const QString& name) {
    if (!shared()) return true;
    const qint64 key = roomLockKey(name);
    if (!db_->tryLock(key)) return false;
    claimed_.insert(key, name);
    return true;
}

void Store::releaseRoom(const QString& name) {
    if (!shared()) return;
    const qint64 key = roomLockKey(name);
    claimed_.remove(key);
    db_->unlock(key);
}

std::optional<int> Store::roomsRunningFor(qint64 ownerId) {
    if (!shared()) return std::nullopt;
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("SELECT name FROM rooms WHERE owner_id = ?"), {ownerId}))
        return std::nullopt;
    QSet<qint64> keys;
    while (q.next()) keys.insert(roomLockKey(q.value(0).toString()));
    if (keys.isEmpty()) return 0;
    // A row whose claim nobody holds is a room of a node that died, kept
    // for its members to bring back: it is not running.
    QSqlQuery locks = db_->query();
    if (!db_->exec(locks, QStringLiteral("SELECT classid, objid FROM pg_locks WHERE locktype = "
                                         "'advisory' AND objsubid = 1 AND granted")))
        return std::nullopt;
    int running = 0;
    while (locks.next()) {
        const quint64 key = (quint64(locks.value(0).toLongLong()) << 32) |
                            (quint64(locks.value(1).toLongLong()) & 0xffffffffu);
        running += keys.remove(qint64(key)) ? 1 : 0;
    }
    return running;
}

QStringList Store::lostRoomClaims() {
    QStringList names;
    for (qint64 key : db_->takeLostLocks()) names << claimed_.take(key);
    return names;
}

bool Store::saveRoom(const SavedRoom& room) {
    if (room.name.isEmpty() || room.pwHash.isEmpty() || room.ownerId <= 0) return false;
    QSqlQuery q = db_->query();
    return db_->exec(q,
                     QStringLiteral("INSERT INTO rooms (name, pw_hash, owner_id, cap, created) "
                                    "VALUES (?, ?, ?, ?, ?) ON CONFLICT (name) DO UPDATE SET "
                                    "pw_hash = excluded.pw_hash, owner_id = excluded.owner_id, "
                                    "cap = excluded.cap, created = excluded.created"),
                     {room.name, room.pwHash, room.ownerId, room.cap, nowSeconds()});
}

bool Store::forgetRoom(const QString& name) {
    QSqlQuery q = db_->query();
    return db_->exec(q, QStringLiteral("DELETE FROM rooms WHERE name = ?"), {name}) &&
           q.numRowsAffected() > 0;
}

std::optional<SavedRoom> Store::savedRoom(const QString& name) const {
    QSqlQuery q = db_->query();
    if (!db_->exec(q, QStringLiteral("SELECT name, pw_hash, owner_id, cap FROM rooms WHERE name = ?"),
                   {name}) ||
        !q.next())
        return std::nullopt;
    return SavedRoom{q.value(0).toString(), q.value(1).toString(), q.value(2).toLongLong(),
                     q.value(3).toInt()};
}

QList<SavedRoom> Store::savedRooms() const {
    QList<SavedRoom> out;
    QSqlQuery q = db_->query();
    if (!db_->exec(q,
                   QStringLiteral("SELECT name, pw_hash, owner_id, cap FROM rooms ORDER BY name")))
        return out;
    while (q.next()) {
        SavedRoom r;
        r.name = q.value(0).toString();
        r.pwHash = q.value(1).toString();
        r.ownerId = q.value(2).toLongLong();
        r.cap = q.value(3).toInt();
        out.append(r);
    }
    return out;
}

}  // namespace pls
