// The Store's money side: redeem codes and recharge orders. Every credit is
// one transaction with a conditional update, so a code or an order can never
// pay out more often than it should, even across processes sharing one
// PostgreSQL database: there the update waits for a racing one to commit and
// then finds its condition no longer true.

#include <QRegularExpression>
#include <QSqlQuery>
#include <cmath>

#include "Store.h"
#include "StoreDb.h"
#include "StoreSql.h"

namespace pls {
namespace {

using sql::Transaction;

// Sixteen raw bytes become 32 hex characters in an order's no and pay_id.
constexpr int ORDER_BYTES = 16;

// Empty when no random bytes could be had, so callers must check before storing the result.
QString randomId() {
    const QByteArray raw = sql::randomBytes(ORDER_BYTES);
    return raw.isEmpty() ? QString() : QString::fromLatin1(raw.toHex());
}

// readOrder picks these columns by position, so a change in their order here has to be made there
// too.
const QString ORDER_COLUMNS =
    QStringLiteral("no, pay_id, account_id, plan, gb, amount, status, created, expires, paid_at");

// Turns a row selected with ORDER_COLUMNS into an Order as seen at `now`. An order is expired from
// the second `expires` names: created at 1000 with a ttl of 600, it is pending at 1599 and expired
// at 1600. The SQL in createOrder and confirmOrder draws the same line with `expires > ?`.
Order readOrder(const QSqlQuery& q, qint64 now) {
    Order o;
    o.no = q.value(0).toString();
    o.payId = q.value(1).toString();
    o.accountId = q.value(2).toLongLong();
    o.plan = q.value(3).toString();
    o.gb = q.value(4).toLongLong();
    o.amount = q.value(5).toString();
    o.status = q.value(6).toString();
    o.created = q.value(7).toLongLong();
    o.expires = q.value(8).toLongLong();
    o.paidAt = q.value(9).toLongLong();
    // Expiry is a matter of time, not of a stored state.
    if (o.status == u"pending" && o.expires <= now) o.status = QStringLiteral("expired");
    return o;
}

// A storage error and a missing row both come back as nullopt, so callers cannot tell them apart.
// The key is bound as a parameter; only the column names are spliced into the statement.
std::optional<Order> oneOrder(sql::Connection& db, const char* column, const QString& key,
                              qint64 now) {
    if (key.isEmpty()) return std::nullopt;
    QSqlQuery q = db.query();
    // `column` is one of our two literals, never input.
    if (!db.exec(q, QStringLiteral("SELECT %1 FROM orders WHERE %2 = ?").arg(ORDER_COLUMNS, column),
                 {key}) ||
        !q.next())
        return std::nullopt;
    return readOrder(q, now);
}

}  // namespace

// Gives the one spelling under which a code is stored and looked up: " ab-12 " becomes "AB-12",
// while "ab1" is too short and gives an empty string. addCode and redeem both go through here,
// which is why case and outer spaces do not matter to users.
QString Store::normalizeCode(const QString& code) {
    static const QRegularExpression valid(QStringLiteral("^[A-Z0-9_-]{4,64}$"));
    const QString c = code.trimmed().toUpper();
    return valid.match(c).hasMatch() ? c : QString();
}

bool Store::addCode(const QString& code, double bytes, int uses, QString* err) {
    auto fail = [err](const char* why) {
        if (err) *err = QString::fromLatin1(why);
        return false;
    };
    const QString c = normalizeCode(code);
    if (c.isEmpty()) return fail("invalid code");
    // NaN compares false with everything and would pass `bytes <= 0`, hence the separate finite
    // test.
    if (!std::isfinite(bytes) || bytes <= 0 || uses < 1) return fail("invalid amount");
    QSqlQuery q = db_->query();
    if (!db_->exec(q,
                   QStringLiteral("INSERT INTO codes (code, bytes, max_uses, created) "
                                  "VALUES (?, ?, ?, ?)"),
                   {c, bytes, uses, nowSeconds()})) {
        // The failed insert does not say why it failed, so a lookup decides: a row for this code
        // means a duplicate, anything else is reported as a storage error.
        QSqlQuery probe = db_->query();
        const bool exists =
            db_->exec(probe, QStringLiteral("SELECT 1 FROM codes WHERE code = ?"), {c}) &&
            probe.next();
        return fail(exists ? "code exists" : "storage error");
    }
    return true;
}

// A storage error gives an empty list, the same as having no codes.
QList<RedeemCode> Store::codes() const {
    QList<RedeemCode> out;
    QSqlQuery q = db_->query();
    if (!db_->exec(q,
                   QStringLiteral("SELECT code, bytes, max_uses, used FROM codes ORDER BY rowid")))
        return out;
    while (q.next())
        out.append(
            {q.value(0).toString(), q.value(1).toDouble(), q.value(2).toInt(), q.value(3).toInt()});
    return out;
}

// Counts the use, records who redeemed, then credits the quota, all in one transaction. Each
// return before the commit leaves the code, the redemption and the quota as they were.
Store::Redeem Store::redeem(qint64 accountId, const QString& code, double* creditedBytes) {
    const QString c = normalizeCode(code);
    if (c.isEmpty()) return Redeem::Unknown;
    Transaction tx(*db_);
    if (!tx.ok()) return Redeem::Failed;
    QSqlQuery q = db_->query();
    // The use is counted first: the conditional update holds the code's row
    // until commit, so racing redemptions of it (from any process) go one at
    // a time and never past max_uses.
    if (!db_->exec(q,
                   QStringLiteral("UPDATE codes SET used = used + 1 "
                                  "WHERE code = ? AND used < max_uses"),
                   {c}))
        return Redeem::Failed;
    // With max_uses 1 the first redemption raises used from 0 to 1; the second finds 1 < 1 false
    // and changes no row. An unknown code changes no row either, so a lookup separates the two
    // cases.
    if (q.numRowsAffected() != 1) {
        if (!db_->exec(q, QStringLiteral("SELECT 1 FROM codes WHERE code = ?"), {c}))
            return Redeem::Failed;
        return q.next() ? Redeem::UsedUp : Redeem::Unknown;
    }
    // Rolled back with the use when this account already had the code.
    if (!db_->exec(q,
                   QStringLiteral("INSERT INTO redemptions (code, account_id, created) "
                                  "VALUES (?, ?, ?) ON CONFLICT DO NOTHING"),
                   {c, accountId, nowSeconds()}))
        return Redeem::Failed;
    // ON CONFLICT DO NOTHING turns a repeat into zero rows rather than an error, and returning
    // here also undoes the use counted above.
    if (q.numRowsAffected() != 1) return Redeem::AlreadyUsed;
    if (!db_->exec(q, QStringLiteral("SELECT bytes FROM codes WHERE code = ?"), {c}) || !q.next())
        return Redeem::Failed;
    const double bytes = q.value(0).toDouble();
    q.finish();
    // Exactly one account row must change. If the account does not exist the whole redemption is
    // undone, so no use is lost on it.
    if (!db_->exec(q, QStringLiteral("UPDATE accounts SET quota = quota + ? WHERE id = ?"),
                   {bytes, accountId}) ||
        q.numRowsAffected() != 1 || !tx.commit())
        return Redeem::Failed;
    // Reported only after the commit, so nobody hears of a credit that was rolled back.
    if (creditedBytes) *creditedBytes = bytes;
    accountChanged(accountId);
    return Redeem::Ok;
}

// Returns the order only once it is committed. Refusals and errors all give nullopt; *tooMany is
// what singles out the pending limit.
std::optional<Order> Store::createOrder(qint64 accountId, const QString& plan, qint64 gb,
                                        const QString& amount, qint64 ttlSeconds, int maxPending,
                                        bool* tooMany) {
    if (tooMany) *tooMany = false;
    if (gb <= 0 || ttlSeconds <= 0) return std::nullopt;
    const qint64 now = nowSeconds();
    Transaction tx(*db_);
    QSqlQuery q = db_->query();
    // The account's row is held while its pending orders are counted, so
    // orders placed at once on several nodes still respect maxPending.
    if (!tx.ok() ||
        !db_->exec(q, QStringLiteral("SELECT id FROM accounts WHERE id = ?") + db_->forUpdate(),
                   {accountId}) ||
        !q.next())
        return std::nullopt;
    q.finish();
    // Orders past their time still say 'pending' in the table, so the count has to leave them out
    // by `expires`, or old unpaid orders would block new ones.
    if (!db_->exec(q,
                   QStringLiteral("SELECT COUNT(*) FROM orders WHERE account_id = ? "
                                  "AND status = 'pending' AND expires > ?"),
                   {accountId, now}) ||
        !q.next())
        return std::nullopt;
    // With maxPending 3, an account holding two pending orders may place a third, and the next is
    // refused.
    if (q.value(0).toInt() >= maxPending) {
        if (tooMany) *tooMany = true;
        return std::nullopt;
    }
    q.finish();
    Order o;
    // The two ids are drawn independently: order() finds by the first, orderByPayId() and
    // confirmOrder() by the second, and neither can be worked out from the other.
    o.no = randomId();
    o.payId = randomId();
    if (o.no.isEmpty() || o.payId.isEmpty()) return std::nullopt;
    o.accountId = accountId;
    o.plan = plan;
    o.gb = gb;
    o.amount = amount;
    o.status = QStringLiteral("pending");
    o.created = now;
    o.expires = now + ttlSeconds;
    if (!db_->exec(
            q,
            QStringLiteral("INSERT INTO orders (no, pay_id, account_id, plan, gb, amount, "
                           "status, created, expires) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {o.no, o.payId, accountId, plan, gb, sql::text(amount), o.status, now, o.expires}) ||
        !tx.commit())
        return std::nullopt;
    return o;
}

std::optional<Order> Store::order(const QString& no) const {
    return oneOrder(*db_, "no", no, nowSeconds());
}

std::optional<Order> Store::orderByPayId(const QString& payId) const {
    return oneOrder(*db_, "pay_id", payId, nowSeconds());
}

// May be called repeatedly for one payment: only the call that moves the order from pending to
// paid adds quota, later ones get AlreadyPaid.
Store::Confirm Store::confirmOrder(const QString& payId) {
    const qint64 now = nowSeconds();
    Transaction tx(*db_);
    if (!tx.ok()) return Confirm::Failed;
    QSqlQuery q = db_->query();
    if (!db_->exec(q,
                   QStringLiteral("UPDATE orders SET status = 'paid', paid_at = ? "
                                  "WHERE pay_id = ? AND status = 'pending' AND expires > ?"),
                   {now, payId, now}))
        return Confirm::Failed;
    // No row changed, so the order is read back to learn why. One that exists but is not paid is
    // reported as Expired.
    if (q.numRowsAffected() != 1) {
        const std::optional<Order> o = orderByPayId(payId);
        if (!o) return Confirm::Unknown;
        return o->status == u"paid" ? Confirm::AlreadyPaid : Confirm::Expired;
    }
    // Size and account come from the order's own row, not from the caller: an order with gb 5 adds
    // 5 * BYTES_PER_GB. If no account row changes, the paid mark is rolled back too.
    if (!db_->exec(q,
                   QStringLiteral("UPDATE accounts SET quota = quota + "
                                  "(SELECT gb FROM orders WHERE pay_id = ?) * ? "
                                  "WHERE id = (SELECT account_id FROM orders WHERE pay_id = ?)"),
                   {payId, BYTES_PER_GB, payId}) ||
        q.numRowsAffected() != 1 || !tx.commit())
        return Confirm::Failed;
    // The credit is already committed here, so the result is Paid even if this lookup finds
    // nothing.
    if (const std::optional<Order> o = orderByPayId(payId)) accountChanged(o->accountId);
    return Confirm::Paid;
}

}  // namespace pls
