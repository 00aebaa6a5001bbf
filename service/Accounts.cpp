/*
 * Serves password logins over HTTP and account requests over a WebSocket, with the store behind
 * both. A socket message passes from accept() into its session's queue, and pump() gives handle()
 * one request at a time, going on when that request's callback has delivered its reply. Password
 * hashing runs on the global thread pool with copied values only; its result returns through a
 * queued call on qApp's thread, where the store, the guard and the hashing slots are used. Login
 * and password change share guard_ and hashing_, and a slot entered before a job must be left when
 * its result comes back.
 */
#include "Accounts.h"

#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocket>

#include "AccountNames.h"
#include "Front.h"
#include "Profile.h"

namespace pls {

namespace {

QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QJsonObject error(const QString& msg) {
    return QJsonObject{{"t", "error"}, {"msg", msg}};
}

QString tooOften(qint64 waitMs) {
    // Rounds up to whole minutes, so a remaining wait never reads as 0: 1 ms and 60000 ms both
    // give 1, 60001 ms gives 2.
    return QStringLiteral("尝试太频繁，请 %1 分钟后再试").arg((waitMs + 59999) / 60000);
}

const QString EXPIRED = QStringLiteral("登录已失效，请重新登录");
const QString BUSY = QStringLiteral("服务器忙，请稍后再试");

}  // namespace

// --- throttle -------------------------------------------------------------

qint64 LoginThrottle::wait(const QString& account, const QString& address, qint64 nowMs) const {
    // The longer of the two waits decides, so a fresh address does not help against a throttled
    // name, nor a fresh name against a throttled address. Asking records nothing; failed() does
    // that.
    return std::max(LoginGuard::waitFor(accounts_, account, kPerAccount, nowMs),
                    LoginGuard::waitFor(addresses_, address, kPerAddress, nowMs));
}

void LoginThrottle::failed(const QString& account, const QString& address, qint64 nowMs) {
    LoginGuard::bump(accounts_, account, nowMs);
    LoginGuard::bump(addresses_, address, nowMs);
}

void LoginThrottle::succeeded(const QString& account) {
    // Only the name's count goes. The address keeps its own, so signing in to one account does not
    // wipe out the failures the same address collected on others.
    accounts_.remove(account);
}

// --- login and account socket ---------------------------------------------

Accounts::Accounts(Store& store, QObject* parent) : QObject(parent), store_(store) {
    // The throttle calls in this file all take their time from this callable, so replacing it
    // moves them together.
    nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void Accounts::registerRoutes(Router& router) {
    // The handlers capture a bare `this`, so the router must not dispatch to them once this object
    // is gone.
    router.on("POST", "/morvex/api/login",
              [this](const HttpRequest& req, const HttpReply& reply) { login(req, reply); });
    router.on("GET", "/register",
              [this](const HttpRequest& req, const HttpReply& reply) { signupPage(req, reply); });
    router.on("POST", "/register",
              [this](const HttpRequest& req, const HttpReply& reply) { signup(req, reply); });
}

void Accounts::login(const HttpRequest& req, const HttpReply& reply) {
    // Captures `reply` by reference, so it serves only the refusals made before this function
    // returns; the pool job takes its own copy of `reply`.
    auto refuse = [&](const QString& msg, int status) {
        reply(HttpResponse::json(compact(QJsonObject{{"ok", false}, {"msg", msg}}), status));
    };
    const QJsonDocument doc = QJsonDocument::fromJson(req.body);
    const QJsonObject body = doc.object();
    if (!doc.isObject() || !body.value("username").isString() || !body.value("password").isString())
        return refuse(QStringLiteral("请求格式不对"), 400);
    // Only the name is trimmed. Blanks around a password are part of it and reach the hash as
    // typed.
    const QString user = body.value("username").toString().trimmed();
    const QString password = body.value("password").toString();
    const QString address = req.peer.toString();
    // Throttled by the name's key, so "Alice" and "ALICE" share one count.
    const QString key = accountNameKey(user);

    // Comes before the store lookup and the hashing slot, so a throttled attempt costs neither.
    if (const qint64 wait = guard_.wait(key, address, nowMs()); wait > 0)
        return refuse(tooOften(wait), 429);
    // A database that does not answer (a shared one restarting) says nothing
    // about the name: not a wrong password, and not counted as one.
    const std::optional<Account> account = store_.account(user);
    if (!account && !store_.reachable()) return refuse(BUSY, 503);
    // From here on the slot is held until the queued callback calls leave(), so a new early return
    // belongs above this line. A refusal here also comes before begin(), so a busy server does not
    // register an attempt against the name.
    if (!hashing_.enter(address)) return refuse(BUSY, 503);
    // The guard hears of the attempt before the job starts rather than after it fails, so further
    // requests handled while the hash is still running meet a guard that already knows of this
    // one.
    guard_.begin(key, address, nowMs());

    // Unknown names cost the same hashing work as known ones.
    const QString hash = account ? store_.passwordHash(user) : Store::dummyPasswordHash();
    // The object may be deleted while the job runs. The worker only carries this pointer along; it
    // is tested and used back on qApp's thread.
    QPointer<Accounts> self(this);
    QThreadPool::globalInstance()->start([self, hash, password, user, key, address, reply,
                                          known = account.has_value()] {
        // verifyPassword stands first on purpose: with `known` in front, && would skip the hashing
        // for unknown names and the reply time would tell them apart. `known` also keeps a match
        // against the dummy hash from counting as a login.
        const bool match = Store::verifyPassword(hash, password) && known;
        // Pool threads outlive the job: release OpenSSL's per-thread state now.
        OPENSSL_thread_stop();
        QMetaObject::invokeMethod(
            qApp,
            [self, match, user, key, address, reply] {
                if (!self) return;
                self->hashing_.leave(address);
                // Read again because the account may have changed while the hash ran. The reply
                // then carries the stored spelling of the name, not the one typed.
                std::optional<Account> a = match ? self->store_.account(user) : std::nullopt;
                const QString token = a ? self->store_.issueToken(a->id) : QString();
                if (token.isEmpty() && match) {
                    // The right password, and the database went away.
                    self->guard_.succeeded(key, address, self->nowMs());
                    reply(HttpResponse::json(
                        compact(QJsonObject{{"ok", false}, {"msg", BUSY}}), 503));
                    return;
                }
                if (token.isEmpty()) {
                    // An unknown name and a wrong password get this same reply. No status is
                    // passed, unlike in the other refusals, so a client has to look at `ok`.
                    reply(HttpResponse::json(compact(
                        QJsonObject{{"ok", false}, {"msg", QStringLiteral("账号或密码不对")}})));
                    return;
                }
                self->guard_.succeeded(key, address, self->nowMs());
                reply(HttpResponse::json(
                    compact(QJsonObject{{"ok", true}, {"token", token}, {"username", a->name}})));
            },
            Qt::QueuedConnection);
    });
}

// --- account socket ----------------------------------------------------------

void Accounts::accept(QWebSocket* ws) {
    // An uploaded avatar travels inside a text message, so this limit bounds it too.
    ws->setMaxAllowedIncomingMessageSize(1024 * 1024);
    connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    // Shared by the message handler and the reply callbacks, so a session can outlive its socket
    // while a hash is running. The idle timer cannot: it is a child of ws, and s->idle may be
    // touched only after checking that the socket still exists.
    auto session = std::make_shared<Session>();
    session->clock.start();
    const QString peer = Front::clientOf(ws).toString();
    // Idle: the closing handshake first, then, if the peer does not answer
    // it, the connection is cut.
    session->idle = new QTimer(ws);
    session->idle->setSingleShot(true);
    // One timer serves both stages, told apart by the property: the first timeout sets it, starts
    // the closing handshake and rearms for kCloseGraceMs, the second finds it set and aborts.
    connect(session->idle, &QTimer::timeout, ws, [ws, idle = session->idle] {
        if (ws->property("pl_idle_closing").toBool()) return ws->abort();
        ws->setProperty("pl_idle_closing", true);
        ws->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("idle"));
        idle->start(kCloseGraceMs);
    });
    session->idle->start(idleMs);
    connect(ws, &QWebSocket::textMessageReceived, this,
            [this, session, ws, peer](const QString& text) {
                // A peer that does not read its replies is being cut: no
                // more work for it.
                if (Front::isDropping(ws)) return;
                if (!session->requests.take(1, session->clock.elapsed())) {
                    // At once: a burst already read would otherwise still be
                    // parsed message by message.
                    Front::drop(ws);
                    ws->abort();
                    return;
                }
                // Once closing has begun, a message must not rearm the timer, or a peer that keeps
                // sending would replace the short grace period with idleMs again and again.
                if (!ws->property("pl_idle_closing").toBool()) session->idle->start(idleMs);
                // Counts only waiting requests: the one being handled has already left the queue,
                // so a socket can have kMaxQueued waiting plus one in progress.
                if (session->queue.size() >= kMaxQueued) {
                    ws->close(QWebSocketProtocol::CloseCodePolicyViolated);
                    return;
                }
                session->queue.push_back(text);
                pump(session, ws, peer);
            });
}

// Runs queued requests one at a time; a request may answer later (on a
// worker's return), and the next one waits for it.
void Accounts::pump(const std::shared_ptr<Session>& s, QWebSocket* ws, const QString& peer) {
    // When a request is answered at once, its callback calls pump() from inside the loop. That
    // call returns here and the loop goes on, so a full queue does not recurse once per message.
    // When the answer comes later, the loop has ended with busy set, and the callback's pump()
    // starts a new one.
    if (s->pumping) return;  // the loop below picks up what was queued
    s->pumping = true;
    while (!s->busy && !s->queue.empty()) {
        // Tested on each round, because sending the previous reply may itself have led to the
        // socket being dropped.
        if (Front::isDropping(ws)) {
            s->queue.clear();
            break;
        }
        const QString text = std::move(s->queue.front());
        s->queue.pop_front();
        s->busy = true;
        QPointer<QWebSocket> guard(ws);
        handle(text, peer, [this, s, guard, peer](const QJsonObject& reply) {
            // With the socket gone there is nobody to answer, and the session's timer went with
            // it, so nothing below may run.
            if (!guard) return;
            Front::sendText(guard, QString::fromUtf8(compact(reply)));
            // A slow request (hashing) does not count as idle time.
            if (!guard->property("pl_idle_closing").toBool()) s->idle->start(idleMs);
            // Must be cleared before pump(), whose loop does not run while busy is set.
            s->busy = false;
            pump(s, guard, peer);
        });
    }
    s->pumping = false;
}

// Each request must lead to one call of `done`, now or later. Without it the session stays busy
// and the socket's remaining messages are never handled.
void Accounts::handle(const QString& text, const QString& peer, const Done& done) {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) return done(error(QStringLiteral("请求格式不对")));
    const QJsonObject request = doc.object();
    const QString t = request.value("t").toString();
    if (t == "sso") {
        const QString token = request.value("tk").toString();
        const std::optional<Account> a = store_.accountForToken(token);
        if (!a) return done(error(signInLost()));
        // A valid token is not enough: it must belong to the name the client claims, compared
        // exactly with the stored spelling.
        if (a->name != request.value("u").toString()) return done(error(EXPIRED));
        return done(okReply(a->id, token));
    }
    const QString token = request.value("token").toString();
    // This request and logout come before the account lookup because both have an answer even for
    // a token that is no longer good.
    if (t == "presets") return done(presets(token));
    if (t == "logout") return logout(token, done);
    // Filters unknown types before the token costs a store lookup. The branches below return for
    // four of these names and the code after them is setnick, so a name added here without its own
    // branch would be treated as a nickname change.
    static const QStringList withAccount = {"me", "redeem", "chpw", "setnick", "setav"};
    if (!withAccount.contains(t)) return done(error(QStringLiteral("暂不支持这个请求")));
    const std::optional<Account> a = store_.accountForToken(token);
    if (!a) return done(error(signInLost()));

    if (t == "me") return done(okReply(a->id, token));
    if (t == "redeem") return done(redeem(*a, token, request.value("code").toString(), peer));
    if (t == "chpw") return changePassword(*a, token, request, peer, done);
    if (t == "setav") return done(setAvatar(*a, token, request));
    QString why;
    const std::optional<QString> nick = checkNick(request.value("nick").toString(), &why);
    if (!nick) return done(error(why));
    if (!store_.setNick(a->id, *nick)) return done(error(QStringLiteral("修改失败，请稍后再试")));
    QJsonObject reply = okReply(a->id, token);
    reply["msg"] = QStringLiteral("昵称已修改");
    return done(reply);
}

QString Accounts::signInLost() {
    // A database that does not answer has not said the token is bad: the
    // client keeps its saved sign-in for the next try.
    return store_.reachable() ? EXPIRED : BUSY;
}

QJsonObject Accounts::presets(const QString& token) {
    QJsonArray list;
    for (const QString& p : presetAvatars()) list.append(p);
    // The list is public; the account fields come along when the token is
    // good, so the reply also serves as a validation.
    const std::optional<Account> a = store_.accountForToken(token);
    // With a bad token the reply is an error that still carries the list, so a client should read
    // `presets` whatever `t` says.
    QJsonObject reply = a ? okReply(a->id, token) : error(signInLost());
    reply["presets"] = list;
    return reply;
}

QJsonObject Accounts::redeem(const Account& a, const QString& token, const QString& code,
                             const QString& peer) {
    if (const qint64 wait = redeemThrottle_.wait(a.name, peer, nowMs()); wait > 0)
        return error(tooOften(wait));
    double credited = 0;
    QString msg;
    // Ok and Failed return from inside the switch. Only the three answers that reject the code
    // itself reach failed() below, so trouble in the store does not count as guessing.
    switch (store_.redeem(a.id, code, &credited)) {
        case Store::Redeem::Ok: {
            // Built after the redemption, so the quota in it is read from the store afterwards.
            // The amount shows up to six significant digits: a credit of 1.5 times BYTES_PER_GB
            // reads "+1.5 GB".
            QJsonObject reply = okReply(a.id, token);
            reply["msg"] =
                QStringLiteral("兑换成功：+%1 GB").arg(credited / BYTES_PER_GB, 0, 'g', 6);
            return reply;
        }
        case Store::Redeem::Unknown:
            msg = QStringLiteral("兑换码不存在，请检查后再试");
            break;
        case Store::Redeem::UsedUp:
            msg = QStringLiteral("这个兑换码已被用完");
            break;
        case Store::Redeem::AlreadyUsed:
            msg = QStringLiteral("这个兑换码你已经兑换过了");
            break;
        case Store::Redeem::Failed:
            return error(QStringLiteral("兑换失败，请稍后再试"));
    }
    redeemThrottle_.failed(a.name, peer, nowMs());
    return error(msg);
}

void Accounts::logout(const QString& token, const Done& done) {
    // Whether or not the token was still good, it is not any more: the
    // answer is the same, and says nothing about the token.
    store_.revokeToken(token);
    done(QJsonObject{{"t", "done"}, {"msg", QStringLiteral("已退出登录")}});
}

void Accounts::changePassword(const Account& a, const QString& token, const QJsonObject& request,
                              const QString& peer, const Done& done) {
    const QString oldPw = request.value("old").toString();
    const QString newPw = request.value("new").toString();
    if (oldPw.isEmpty() || newPw.isEmpty())
        return done(error(QStringLiteral("原密码和新密码都要填")));
    // The checks that need no hashing come first, so a new password that breaks the rules neither
    // takes a slot nor registers an attempt with the guard.
    if (const QString problem = passwordProblem(newPw, true); !problem.isEmpty())
        return done(error(problem));
    // Guessing the old password is guessing a login.
    const QString key = accountNameKey(a.name);
    if (const qint64 wait = guard_.wait(key, peer, nowMs()); wait > 0)
        return done(error(tooOften(wait)));
    if (!hashing_.enter(peer)) return done(error(BUSY));
    guard_.begin(key, peer, nowMs());

    const QString hash = store_.passwordHash(a.name);
    // Copied here so that the worker does not read the store from its own thread.
    const int iterations = store_.passwordIterations;
    QPointer<Accounts> self(this);
    QThreadPool::globalInstance()->start(
        [self, hash, oldPw, newPw, iterations, a, key, token, peer, done] {
            const bool match = Store::verifyPassword(hash, oldPw);
            // The new hash is made only after the old password matched, so a wrong guess costs one
            // hashing run and a right one two.
            const QString newHash = match ? Store::makePasswordHash(newPw, iterations) : QString();
            OPENSSL_thread_stop();
            QMetaObject::invokeMethod(
                qApp,
                [self, match, newHash, hash, a, key, token, peer, done] {
                    // `done` holds a bare pointer to this object when it comes from pump(), so it
                    // must not be called either once the object is gone.
                    if (!self) return;
                    self->hashing_.leave(peer);
                    if (!match) return done(error(QStringLiteral("原密码不对")));
                    // The old password was right whatever the store says next, so the guard is
                    // told before the write that may fail.
                    self->guard_.succeeded(key, peer, self->nowMs());
                    // Passes the hash that was verified along with the new one, which lets the
                    // store notice a password changed while the job ran. The token identifies the
                    // session that asked.
                    if (!self->store_.changePassword(a.id, hash, newHash, token))
                        return done(error(QStringLiteral("修改失败，请重新登录后再试")));
                    done(QJsonObject{{"t", "done"},
                                     {"msg", QStringLiteral("密码已修改，其他设备需要重新登录")}});
                },
                Qt::QueuedConnection);
        });
}

QJsonObject Accounts::setAvatar(const Account& a, const QString& token,
                                const QJsonObject& request) {
    QString avatar, why;
    // An uploaded image wins when both fields are sent; an empty `img` counts as absent and lets
    // `p` decide. What is stored is checkAvatar's result, not the raw input.
    if (const QString img = request.value("img").toString(); !img.isEmpty()) {
        const std::optional<QString> checked = checkAvatar(img, &why);
        if (!checked) return error(why);
        avatar = *checked;
    } else if (request.value("p").isString()) {
        const std::optional<int> i = presetIndex(request.value("p").toString());
        if (!i) return error(QStringLiteral("没有这个预设头像"));
        // Stores the preset's own content rather than its name or index, so uploads and presets
        // are kept in the same field.
        avatar = presetAvatars().at(*i);
    } else {
        return error(QStringLiteral("请选择头像"));
    }
    if (!store_.setAvatar(a.id, avatar)) return error(QStringLiteral("修改失败，请稍后再试"));
    QJsonObject reply = okReply(a.id, token);
    reply["msg"] = QStringLiteral("头像已更换");
    return reply;
}

QJsonObject Accounts::okReply(qint64 accountId, const QString& token) {
    // Reads the account afresh instead of taking the caller's copy, which dates from before the
    // change: after setnick, setav or redeem the reply thus shows the new values. An account
    // removed in the meantime gives an error object.
    const std::optional<Account> a = store_.accountById(accountId);
    if (!a) return error(QStringLiteral("账号不存在"));
    return QJsonObject{
        {"t", "ok"},       {"u", a->name},    {"token", token},       {"quota", a->quota},
        {"used", a->used}, {"nick", a->nick}, {"avb64", a->avatarB64}};
}

}  // namespace pls
