#include "Accounts.h"

#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>
#include <QWebSocket>

#include "Store.h"

namespace pls {

namespace {

QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QJsonObject error(const QString& msg) {
    return QJsonObject{{"t", "error"}, {"msg", msg}};
}

}  // namespace

// --- throttle -------------------------------------------------------------

qint64 LoginThrottle::waitFor(const QHash<QString, Entry>& map, const QString& key, int limit,
                              qint64 nowMs) const {
    auto it = map.find(key);
    if (it == map.end() || it->count < limit) return 0;
    const qint64 left = it->since + kWindowMs - nowMs;
    return left > 0 ? left : 0;
}

qint64 LoginThrottle::wait(const QString& account, const QString& address, qint64 nowMs) const {
    return std::max(waitFor(accounts_, account, kPerAccount, nowMs),
                    waitFor(addresses_, address, kPerAddress, nowMs));
}

void LoginThrottle::bump(QHash<QString, Entry>& map, const QString& key, qint64 nowMs) {
    if (map.size() >= kMaxTracked) {
        // Forget expired windows; if all are live, start afresh rather than grow.
        for (auto it = map.begin(); it != map.end();)
            it = nowMs - it->since > kWindowMs ? map.erase(it) : std::next(it);
        if (map.size() >= kMaxTracked) map.clear();
    }
    Entry& e = map[key];
    if (nowMs - e.since > kWindowMs) e = Entry{0, nowMs};
    ++e.count;
}

void LoginThrottle::failed(const QString& account, const QString& address, qint64 nowMs) {
    bump(accounts_, account, nowMs);
    bump(addresses_, address, nowMs);
}

void LoginThrottle::succeeded(const QString& account) {
    accounts_.remove(account);
}

// --- login and account socket ---------------------------------------------

Accounts::Accounts(Store& store, QObject* parent) : QObject(parent), store_(store) {
    nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void Accounts::registerRoutes(Router& router) {
    router.on("POST", "/morvex/api/login",
              [this](const HttpRequest& req, const HttpReply& reply) { login(req, reply); });
}

void Accounts::login(const HttpRequest& req, const HttpReply& reply) {
    auto refuse = [&](const QString& msg, int status) {
        reply(HttpResponse::json(compact(QJsonObject{{"ok", false}, {"msg", msg}}), status));
    };
    const QJsonDocument doc = QJsonDocument::fromJson(req.body);
    const QJsonObject body = doc.object();
    if (!doc.isObject() || !body.value("username").isString() || !body.value("password").isString())
        return refuse(QStringLiteral("请求格式不对"), 400);
    const QString user = body.value("username").toString().trimmed();
    const QString password = body.value("password").toString();
    const QString address = req.peer.toString();

    if (const qint64 wait = throttle_.wait(user, address, nowMs()); wait > 0) {
        const qint64 minutes = (wait + 59999) / 60000;
        return refuse(QStringLiteral("尝试太频繁，请 %1 分钟后再试").arg(minutes), 429);
    }

    // Unknown names cost the same hashing work as known ones.
    const std::optional<Account> account = store_.account(user);
    const QString hash = account ? store_.passwordHash(user) : Store::dummyPasswordHash();
    QPointer<Accounts> self(this);
    QThreadPool::globalInstance()->start([self, hash, password, user, address, reply,
                                          known = account.has_value()] {
        const bool match = Store::verifyPassword(hash, password) && known;
        // Pool threads outlive the job: release OpenSSL's per-thread state now.
        OPENSSL_thread_stop();
        QMetaObject::invokeMethod(
            qApp,
            [self, match, user, address, reply] {
                if (!self) return;
                std::optional<Account> a = match ? self->store_.account(user) : std::nullopt;
                const QString token = a ? self->store_.issueToken(a->id) : QString();
                if (token.isEmpty()) {
                    self->throttle_.failed(user, address, self->nowMs());
                    reply(HttpResponse::json(compact(
                        QJsonObject{{"ok", false}, {"msg", QStringLiteral("账号或密码不对")}})));
                    return;
                }
                self->throttle_.succeeded(user);
                reply(HttpResponse::json(
                    compact(QJsonObject{{"ok", true}, {"token", token}, {"username", a->name}})));
            },
            Qt::QueuedConnection);
    });
}

void Accounts::accept(QWebSocket* ws) {
    ws->setMaxAllowedIncomingMessageSize(1024 * 1024);
    connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& text) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        const QJsonObject reply =
            doc.isObject() ? answer(doc.object()) : error(QStringLiteral("请求格式不对"));
        ws->sendTextMessage(QString::fromUtf8(compact(reply)));
    });
}

QJsonObject Accounts::answer(const QJsonObject& request) {
    const QString t = request.value("t").toString();
    if (t == "sso") {
        const QString token = request.value("tk").toString();
        const std::optional<Account> a = store_.accountForToken(token);
        if (!a || a->name != request.value("u").toString())
            return error(QStringLiteral("登录已失效，请重新登录"));
        return okReply(a->id, token);
    }
    if (t == "me") {
        const QString token = request.value("token").toString();
        const std::optional<Account> a = store_.accountForToken(token);
        if (!a) return error(QStringLiteral("登录已失效，请重新登录"));
        return okReply(a->id, token);
    }
    return error(QStringLiteral("暂不支持这个请求"));
}

QJsonObject Accounts::okReply(qint64 accountId, const QString& token) {
    const std::optional<Account> a = store_.accountById(accountId);
    if (!a) return error(QStringLiteral("账号不存在"));
    return QJsonObject{
        {"t", "ok"},       {"u", a->name},    {"token", token},       {"quota", a->quota},
        {"used", a->used}, {"nick", a->nick}, {"avb64", a->avatarB64}};
}

}  // namespace pls
