#include "Relay.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <iterator>

#include "RelayThread.h"
#include "Rooms.h"
#include "WebSocketDoor.h"

namespace pls {

namespace {
// Sign-ins on the shared store: JSON {node, account, dev}.
constexpr char kSignInChannel[] = "pl_signin";
// How long a node shutting down keeps trying to save the traffic it carried.
constexpr qint64 kFinalFlushMs = 10000;
}  // namespace

RelayStats& RelayStats::operator+=(const RelayStats& o) {
    joins += o.joins;
    forwarded += o.forwarded;
    rejected += o.rejected;
    slowDropped += o.slowDropped;
    rateDropped += o.rateDropped;
    passwordThrottled += o.passwordThrottled;
    rooms += o.rooms;
    members += o.members;
    return *this;
}

RelayStats RelayCounters::read() const {
    constexpr auto r = std::memory_order_relaxed;
    RelayStats s;
    s.joins = joins.load(r);
    s.forwarded = forwarded.load(r);
    s.rejected = rejected.load(r);
    s.slowDropped = slowDropped.load(r);
    s.rateDropped = rateDropped.load(r);
    s.passwordThrottled = passwordThrottled.load(r);
    s.rooms = rooms.load(r);
    s.members = members.load(r);
    return s;
}

qint64 SharedPasswordThrottle::wait(const QString& room, const QHostAddress& address) const {
    std::lock_guard lock(mutex_);
    return throttle_.wait(room, address, clock_.elapsed());
}

void SharedPasswordThrottle::failed(const QString& room, const QHostAddress& address) {
    std::lock_guard lock(mutex_);
    throttle_.failed(room, address, clock_.elapsed());
}

int Relay::threadFor(const QString& room, int threads) {
    // FNV-1a over the name's UTF-16 code units: the same on every run and
    // every machine, unlike Qt's seeded hashes.
    quint64 h = 1469598103934665603ull;
    for (const QChar c : room) {
        h ^= c.unicode();
        h *= 1099511628211ull;
    }
    return static_cast<int>(h % static_cast<quint64>(std::max(1, threads)));
}

Relay::Relay(Store& store, RelayConfig config, int threads, QObject* parent)
    : QObject(parent),
      store_(store),
      config_(std::move(config)),
      mailbox_(this),
      node_(QUuid::createUuid().toString(QUuid::Id128)) {
    threads = std::max(1, threads);
    std::vector<std::vector<RestoredRoom>> restored(static_cast<std::size_t>(threads));
    // On a shared store the rooms of the other nodes are there too: each comes
    // back where its members are sent, when they come (see onAsk).
    for (const SavedRoom& saved : store_.shared() ? QList<SavedRoom>() : store_.savedRooms()) {
        open_.insert(saved.name, saved.ownerId);
        restored[static_cast<std::size_t>(threadFor(saved.name, threads))].push_back(
            RestoredRoom{saved, chargeFor(saved.ownerId).remaining()});
    }
    for (int i = 0; i < threads; ++i) {
        threads_.push_back(std::make_unique<RelayThread>(*this, i, config_, passwords_,
                                                         std::move(restored[std::size_t(i)])));
        threads_.back()->begin();
    }
    connect(&flushTimer_, &QTimer::timeout, this, &Relay::flushCharges);
    flushTimer_.start(config_.chargeFlushMs);
    if (store_.shared()) {
        store_.listen(QString::fromLatin1(kSignInChannel),
                      [this](const QString& p) { onRemoteSignIn(p); });
        store_.listen(QString::fromLatin1(Store::kAccountChannel),
                      [this](const QString& p) { onAccountChanged(p.toLongLong()); });
    }
}

Relay::~Relay() {
    flushTimer_.stop();
    QHash<qint64, double> unsent;
    for (auto& t : threads_) {
        const QHash<qint64, double> left = t->finish();
        for (auto it = left.cbegin(); it != left.cend(); ++it) unsent[it.key()] += it.value();
    }
    stopping_ = true;
    // What the threads posted last, their charges among it.
    mailbox_.runPosted();
    onCharged(unsent);
    flushCharges();
    // The database may be restarting right now: traffic carried is not
    // given up at the first try.
    QElapsedTimer waited;
    waited.start();
    while (chargesPending() && waited.elapsed() < kFinalFlushMs) {
        QThread::msleep(250);
        flushCharges();
    }
    for (auto it = charges_.cbegin(); it != charges_.cend(); ++it)
        if (it->pending > 0)
            qWarning("traffic of account %lld not saved: %.0f bytes", it.key(), it->pending);
    threads_.clear();
}

WebSocketDoor* Relay::doorFor(const QString& room) const {
    return threads_[std::size_t(threadFor(room, threadCount()))]->door();
}

RelayStats Relay::stats() const {
    RelayStats sum;
    for (const auto& t : threads_) sum += t->counters().read();
    return sum;
}

std::vector<RelayStats> Relay::threadStats() const {
    std::vector<RelayStats> out;
    for (const auto& t : threads_) out.push_back(t->counters().read());
    return out;
}

void Relay::onThread(int i, std::function<void(Rooms&)> work) {
    if (stopping_ || i < 0 || i >= threadCount()) return;
    threads_[std::size_t(i)]->post(std::move(work));
}

void Relay::toAllThreads(const std::function<void(Rooms&)>& work) {
    for (int i = 0; i < threadCount(); ++i) onThread(i, work);
}

Relay::Charge& Relay::chargeFor(qint64 accountId) {
    auto it = charges_.find(accountId);
    if (it == charges_.end()) {
        Charge c;
        if (const std::optional<Account> a = store_.accountById(accountId)) {
            c.quota = a->quota;
            c.used = a->used;
        }
        it = charges_.insert(accountId, c);
    }
    return *it;
}

// --- posted from the relay threads ---

void Relay::ask(JoinAsk a) {
    mailbox_.post([this, a = std::move(a)] { onAsk(a); });
}

void Relay::signedIn(int thread, qint64 accountId, const QString& dev, qint64 signIn) {
    mailbox_.post([this, thread, accountId, dev, signIn] {
        for (int i = 0; i < threadCount(); ++i)
            if (i != thread)
                onThread(i, [accountId, dev, signIn](Rooms& r) { r.signOut(accountId, dev, signIn); });
        // Other nodes on the shared store sign the account out there too.
        if (store_.shared())
            store_.publish(QString::fromLatin1(kSignInChannel),
                           QString::fromUtf8(QJsonDocument(QJsonObject{{"node", node_},
                                                                       {"account", accountId},
                                                                       {"dev", dev}})
                                                 .toJson(QJsonDocument::Compact)));
    });
}

void Relay::onRemoteSignIn(const QString& payload) {
    const QJsonObject o = QJsonDocument::fromJson(payload.toUtf8()).object();
    const qint64 account = o.value("account").toInteger(-1);
    if (o.value("node").toString() == node_ || account < 0) return;
    // Every connection of the account signed in here so far is older.
    const qint64 upTo = signIns_ + 1;
    const QString dev = o.value("dev").toString();
    toAllThreads([id = account, dev, upTo](Rooms& r) { r.signOut(id, dev, upTo); });
}

void Relay::onAccountChanged(qint64 accountId) {
    auto it = charges_.find(accountId);
    if (it == charges_.end()) return;  // no room of it here
    if (const std::optional<Account> a = store_.accountById(accountId)) {
        it->quota = a->quota;
        it->used = a->used;
    }
    const QHash<qint64, double> remaining{{accountId, it->remaining()}};
    toAllThreads([remaining](Rooms& r) { r.setRemaining(remaining); });
}

void Relay::roomOpened(const SavedRoom& room) {
    mailbox_.post([this, room] {
        if (!room.pwHash.isEmpty()) store_.saveRoom(room);
    });
}

void Relay::roomClosing(const QString& name, bool forget) {
    mailbox_.post([this, name, forget] {
        // The row goes before the claim, so no other node finds the room
        // unclaimed and still saved, and brings it back.
        if (forget && !store_.forgetRoom(name) && !store_.reachable()) unforgotten_.insert(name);
        if (open_.remove(name)) store_.releaseRoom(name);
    });
}

void Relay::forgetUnforgotten() {
    for (auto it = unforgotten_.begin(); it != unforgotten_.end();) {
        const QString name = *it;
        // Opened again since, here or on another node: its row is that room's.
        if (open_.contains(name)) {
            it = unforgotten_.erase(it);
            continue;
        }
        if (!store_.claimRoom(name)) {
            it = store_.reachable() ? unforgotten_.erase(it) : std::next(it);
            continue;
        }
        const bool done = store_.forgetRoom(name) || store_.reachable();
        store_.releaseRoom(name);
        it = done ? unforgotten_.erase(it) : std::next(it);
    }
}

bool Relay::chargesPending() const {
    return std::any_of(charges_.cbegin(), charges_.cend(),
                       [](const Charge& c) { return c.pending > 0; });
}

void Relay::charged(QHash<qint64, double> bytes) {
    mailbox_.post([this, bytes = std::move(bytes)] { onCharged(bytes); });
}

void Relay::inviteWanted(int thread, const QString& room, const QString& pw, int memberId, int ttl,
                         int uses) {
    mailbox_.post([=, this] {
        const QString code = store_.addInvite(room, pw, ttl, uses);
        if (code.isEmpty()) return;
        const QString link = "https://" + config_.publicHost + "/i/" + code;
        onThread(thread, [=](Rooms& r) { r.inviteMade(room, memberId, link, ttl, uses); });
    });
}

// --- on this thread ---

void Relay::onAsk(const JoinAsk& a) {
    JoinAnswer answer;
    answer.ticket = a.ticket;
    // A lookup that found nothing means "no such token" or "no such room"
    // only if the database answered at all.
    auto turnBack = [&] {
        answer.unavailable = true;
        onThread(a.thread, [answer](Rooms& r) { r.answered(answer); });
    };
    auto unavailable = [&] {
        if (store_.reachable()) return false;
        turnBack();
        return true;
    };
    // A room opens here only while no other node runs it: a member the
    // front sends here while its node lives (nginx took it for down for a
    // moment) is turned back to try again, not given a second room.
    auto claimed = [&] {
        if (store_.claimRoom(a.room)) return true;
        turnBack();
        return false;
    };
    if (!a.uid.isEmpty() || !a.token.isEmpty()) {
        std::optional<Account> account = store_.accountForToken(a.token);
        if (!account && unavailable()) return;
        if (!account || account->name != a.uid) {
            answer.error = QStringLiteral("登录已失效，请重新登录");
            answer.needLogin = true;
        } else {
            answer.account = std::move(account);
            answer.signIn = ++signIns_;
        }
    }
    if (store_.shared() && !open_.contains(a.room)) {
        // Dissolved here while the database was away: its row goes now.
        if (unforgotten_.contains(a.room)) forgetUnforgotten();
        // Its node went away: the room comes back here, whoever comes first.
        if (std::optional<SavedRoom> saved = store_.savedRoom(a.room)) {
            if (!claimed()) return;
            open_.insert(a.room, saved->ownerId);
            Charge& c = chargeFor(saved->ownerId);
            if (const std::optional<Account> owner = store_.accountById(saved->ownerId)) {
                c.quota = owner->quota;
                c.used = owner->used;
            }
            answer.restoreRemaining = c.remaining();
            answer.restore = std::move(saved);
        } else if (!answer.account && unavailable()) {
            return;
        }
    }
    if (answer.account && !open_.contains(a.room)) {
        const Account& account = *answer.account;
        Charge& c = chargeFor(account.id);
        c.quota = account.quota;  // just read: recharges count at once
        const int here = static_cast<int>(
            std::count_if(open_.cbegin(), open_.cend(), [&](qint64 o) { return o == account.id; }));
        // On a shared database the limit holds over every node.
        const int owned = std::max(here, store_.roomsRunningFor(account.id).value_or(here));
        // Traffic not yet saved counts too.
        if (c.used + c.pending >= c.quota)
            answer.createError = QStringLiteral("流量已用完，请先充值");
        else if (owned >= config_.maxRoomsPerAccount)
            answer.createError = QStringLiteral("每个账号最多同时开 %1 个房间，请先解散不用的房间")
                                     .arg(config_.maxRoomsPerAccount);
        else {
            if (!claimed()) return;
            answer.mayCreate = true;
            answer.ownerRemaining = c.remaining();
            open_.insert(a.room, account.id);
        }
    }
    onThread(a.thread, [answer](Rooms& r) { r.answered(answer); });
}

void Relay::onCharged(const QHash<qint64, double>& bytes) {
    QHash<qint64, double> spent;
    for (auto it = bytes.cbegin(); it != bytes.cend(); ++it) {
        Charge& c = chargeFor(it.key());
        c.pending += it.value();
        if (c.remaining() <= 0) spent.insert(it.key(), c.remaining());
    }
    // Every thread carrying the owner's rooms learns at once.
    if (!spent.isEmpty()) toAllThreads([spent](Rooms& r) { r.setRemaining(spent); });
}

void Relay::flushCharges() {
    // Claims the database dropped with a lost connection are taken again as
    // it comes back; one another node took in the gap stays lost. That room
    // runs on, here and there, until its members leave one of them: turning
    // ours away would only send them back here to be refused again.
    for (const QString& name : store_.lostRoomClaims())
        qWarning("room %s was opened on another node meanwhile", qUtf8Printable(name));
    forgetUnforgotten();
    QHash<qint64, double> remaining;
    for (auto it = charges_.begin(); it != charges_.end(); ++it) {
        // Kept while the store cannot take it (the database restarting): it
        // goes with the next flush, and still counts against the quota.
        if (it->pending > 0 && store_.addUsed(it.key(), it->pending)) it->pending = 0;
        // Picks up quota changes made meanwhile (recharges, the admin tool).
        if (const std::optional<Account> a = store_.accountById(it.key())) {
            it->quota = a->quota;
            it->used = a->used;
        }
        remaining.insert(it.key(), it->remaining());
    }
    if (!remaining.isEmpty()) toAllThreads([remaining](Rooms& r) { r.setRemaining(remaining); });
}

}  // namespace pls
