/*
 * Talks to the account service. vantreLogin() posts the credentials over HTTPS, and loginDone()
 * passes the token it gets into a WebSocket request named "sso". That and the other socket
 * requests go through request(), which notes the name in pending_ and opens the socket on demand.
 * Replies are matched to requests by order alone, so pending_ must keep the order of sending.
 * route() then passes the outcome to onResult, onRedeem, onChpw or onAux. An idle or failed socket
 * is dropped, and the next request opens a new one.
 */
#include "Auth.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>

#include "Log.h"
#include "Tls.h"
#include "Web.h"

namespace pl {

namespace {

QString compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A reply's text member, or `fallback` when it is absent or not text.
QString text(const QJsonObject& o, const char* key, const QString& fallback) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

bool isProfile(const QString& name) {
    return name == u"presets" || name == u"setav" || name == u"setnick";
}

// Names the request a callback answers, for op(); nests when a callback
// runs an event loop that routes another reply.
class Routing {
public:
    // saved_ copies the old name before the body overwrites the slot, so nested scopes unwind:
    // "me" inside "login" ends with "login" again.
    Routing(QString& slot, const QString& name) : slot_(slot), saved_(slot) { slot_ = name; }
    ~Routing() { slot_ = saved_; }

private:
    QString& slot_;
    QString saved_;
};

const QString FAILED = QStringLiteral("失败");

}  // namespace

Auth::Auth(QObject* parent) : QObject(parent) {
    idle_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, &Auth::closeIdle);
}

Auth::~Auth() {
    // Nothing torn down here may call back into a half-destroyed client.
    for (QNetworkReply* r : nam_.findChildren<QNetworkReply*>()) {
        // abort() emits finished at once, which would otherwise run loginDone() and its callback.
        r->disconnect(this);
        r->abort();
    }
    if (ws_) {
        ws_->disconnect(this);
        ws_->abort();
    }
}

QStringList Auth::pendingRequests() const {
    return QStringList(pending_.begin(), pending_.end());
}

// --- unified login ----------------------------------------------------------

void Auth::vantreLogin(const QString& user, const QString& pass) {
    latest_ = QStringLiteral("login");
    // One copy of the address serves both the URL and the Origin header, so the two agree even if
    // the setting changes between lookups.
    const QString web = WEB();
    QNetworkRequest req(QUrl(web + QStringLiteral("/morvex/api/login")));
    req.setSslConfiguration(clientTls());
    req.setTransferTimeout(kLoginTimeoutMs);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setRawHeader("Origin", web.toUtf8());
    const QByteArray body = QJsonDocument(QJsonObject{{"username", user}, {"password", pass}})
                                .toJson(QJsonDocument::Compact);
    log(("AUTH LOGIN " + user).toStdString());
    QNetworkReply* reply = nam_.post(req, body);
    connect(reply, &QNetworkReply::finished, this, [this, user, reply] {
        // Deletion waits for the event loop, so loginDone() can still read the reply.
        reply->deleteLater();
        loginDone(user, reply);
    });
}

// Handles the HTTPS half of the login. Each failure here ends in result(false, ...); success
// reports nothing yet and goes on to the "sso" request.
void Auth::loginDone(const QString& typedUser, QNetworkReply* reply) {
    Routing scope(routing_, QStringLiteral("login"));
    // A response of any status is read; only a failure to get one is a
    // transport error.
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (!answered && reply->error() != QNetworkReply::NoError) {
        // An expired transfer timeout aborts the reply, which shows up as OperationCanceledError,
        // so that code is reported as a timeout too.
        const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError ||
                              reply->error() == QNetworkReply::TimeoutError;
        const QString why = timedOut ? QStringLiteral("请求超时") : reply->errorString();
        log(("AUTH LOGIN FAIL: " + why).toStdString());
        return result(false, QStringLiteral("连不上统一账号服务：") + why);
    }
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    if (!doc.isObject()) {
        log("AUTH LOGIN FAIL: unreadable response");
        return result(false, QStringLiteral("统一账号服务返回异常，稍后再试"));
    }
    const QJsonObject o = doc.object();
    // Only the JSON value true passes; the number 1 or the text "true" counts as refused.
    if (o.value("ok") != QJsonValue(true)) {
        const QString msg = text(o, "msg", {});
        log(("AUTH LOGIN REFUSED: " + msg).toStdString());
        return result(false, msg.isEmpty() ? QStringLiteral("账号或密码不对") : msg);
    }
    const QString token = text(o, "token", {});
    if (token.isEmpty()) {
        log("AUTH LOGIN FAIL: no token");
        return result(false, QStringLiteral("登录成功但没拿到令牌，稍后再试"));
    }
    // The token goes to the socket; its "sso" reply completes the login.
    request(QJsonObject{{"t", "sso"}, {"u", text(o, "username", typedUser)}, {"tk", token}});
}

// --- socket requests ----------------------------------------------------------

void Auth::me(const QString& token) {
    request(QJsonObject{{"t", "me"}, {"token", token}});
}

void Auth::presets(const QString& token) {
    request(QJsonObject{{"t", "presets"}, {"token", token}});
}

void Auth::redeem(const QString& token, const QString& code) {
    request(QJsonObject{{"t", "redeem"}, {"token", token}, {"code", code}});
}

void Auth::chpw(const QString& token, const QString& oldPw, const QString& newPw) {
    request(QJsonObject{{"t", "chpw"}, {"token", token}, {"old", oldPw}, {"new", newPw}});
}

void Auth::setNick(const QString& token, const QString& nick) {
    request(QJsonObject{{"t", "setnick"}, {"token", token}, {"nick", nick}});
}

void Auth::setAv(const QString& token, const QString& img) {
    request(QJsonObject{{"t", "setav"}, {"token", token}, {"img", img}});
}

// A preset travels as text in "p", where the other overload sends "img": preset 3 is sent as "p3".
void Auth::setAv(const QString& token, int preset) {
    request(QJsonObject{{"t", "setav"}, {"token", token}, {"p", "p" + QString::number(preset)}});
}

// route() ignores the reply, but onText() still takes its entry off pending_, which keeps later
// replies matched to their requests.
void Auth::logout(const QString& token) {
    request(QJsonObject{{"t", "logout"}, {"token", token}});
}

// Sends the text now or parks it in outbox_ until the socket connects. pending_ and the wire must
// share one order, so a new kind of request has to go through here too.
void Auth::request(QJsonObject req) {
    idle_.stop();
    const QString name = req.value("t").toString();
    latest_ = name;
    pending_.push_back(name);
    // Only the request's name: its other members are secrets or large.
    log(("AUTH SEND " + name).toStdString());
    // Must come before the test of open_, because creating a socket resets it to false.
    ensure();
    const QString wire = compact(req);
    if (open_)
        ws_->sendTextMessage(wire);
    else
        outbox_ << wire;
}

// Leaves an existing socket alone, even one still connecting. gen_ changes whenever ws_ is
// replaced or cleared here, in closeIdle() or in onFailed(), so a handler whose gen still matches
// can use ws_ without a null check.
void Auth::ensure() {
    if (ws_) return;
    auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    ws->setSslConfiguration(clientTls());
    ws->setMaxAllowedIncomingMessageSize(kMaxReplyBytes);
    ws->setMaxAllowedIncomingFrameSize(kMaxReplyBytes);
    ws_ = ws;
    open_ = false;
    // Reports of a socket that has since been replaced are ignored.
    const quint64 gen = ++gen_;
    connect(ws, &QWebSocket::connected, this, [this, gen] {
        if (gen != gen_) return;
        open_ = true;
        flush();
    });
    connect(ws, &QWebSocket::textMessageReceived, this, [this, gen](const QString& t) {
        if (gen == gen_) onText(t);
    });
    // Queued: a socket that cannot even start fails inside open(), and the
    // report must come after the request method has returned. The first of
    // an error and the disconnect that follows is the one failure.
    connect(
        ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [this, gen](QAbstractSocket::SocketError) {
            if (gen == gen_) onFailed(ws_->errorString());
        },
        Qt::QueuedConnection);
    connect(
        ws, &QWebSocket::disconnected, this,
        [this, gen] {
            if (gen != gen_) return;
            const QString reason = ws_->closeReason();
            onFailed(reason.isEmpty()
                         ? QStringLiteral("连接已关闭（%1）").arg(int(ws_->closeCode()))
                         : reason);
        },
        Qt::QueuedConnection);
    ws->open(QUrl(authWsUrl()));
}

// The texts go out in the order they were queued, which is the order of their names in pending_.
void Auth::flush() {
    const QStringList texts = std::exchange(outbox_, {});
    for (const QString& t : texts) ws_->sendTextMessage(t);
}

void Auth::closeIdle() {
    if (!ws_ || !pending_.empty()) return;
    // Retired quietly: its goodbye is nobody's failure.
    QWebSocket* ws = std::exchange(ws_, nullptr);
    // disconnect() does not recall queued reports already posted; the new number makes them stale.
    ++gen_;
    open_ = false;
    ws->disconnect(this);
    connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    ws->close();
    // A service that does not answer the goodbye does not keep it.
    QTimer::singleShot(5000, ws, &QObject::deleteLater);
    log("AUTH SOCKET IDLE: closed");
}

void Auth::onText(const QString& frame) {
    const QJsonDocument doc = QJsonDocument::fromJson(frame.toUtf8());
    // Ignored without touching pending_, so the real reply still finds its request.
    if (!doc.isObject()) return;
    // Each reply answers the oldest request still waiting; one that answers
    // nothing is taken for the latest request.
    QString name = latest_;
    if (!pending_.empty()) {
        // With "me" and "redeem" waiting, the first reply goes to "me" and the second to "redeem".
        name = pending_.front();
        pending_.pop_front();
    }
    last = doc.object();
    log(("AUTH RECV " + last.value("t").toString() + " for " + name).toStdString());
    // Started before route(), so that a request made from a callback stops it again.
    if (pending_.empty()) idle_.start(idleCloseMs);
    route(name, last);
}

// Gives up all waiting requests but reports once, for the newest: with "me" and "chpw" waiting,
// only onChpw is called.
void Auth::onFailed(const QString& why) {
    QWebSocket* ws = std::exchange(ws_, nullptr);
    ++gen_;
    ws->disconnect(this);
    ws->abort();
    ws->deleteLater();
    open_ = false;
    outbox_.clear();
    const QString name = pending_.empty() ? QString() : pending_.back();
    // Cleared before the callbacks run, so a request made from one starts with a new socket and an
    // empty queue.
    pending_.clear();
    log(("AUTH SOCKET FAIL: " + why + (name.isEmpty() ? "" : " (" + name + ")")).toStdString());
    if (name.isEmpty() || name == u"logout") return;  // nobody is waiting to hear it
    Routing scope(routing_, name);
    const QString msg = QStringLiteral("连不上账号服务：") + why;
    if (name == u"redeem") {
        if (onRedeem) onRedeem(false, msg, 0, 0);
    } else if (name == u"chpw") {
        if (onChpw) onChpw(false, msg);
    } else {
        result(false, msg);
    }
}

// The request's name picks the callback and the reply's "t" the outcome. Profile requests are
// handled first, so their "ok", "done" and "error" all reach onAux; for the rest, "done" goes to
// onChpw and "ok" to onRedeem or result().
void Auth::route(const QString& name, const QJsonObject& r) {
    if (name == u"logout") return;  // the caller has already moved on
    const QString t = r.value("t").toString();
    if (t != u"ok" && t != u"done" && t != u"error") return;
    Routing scope(routing_, name);
    const QString msg = text(r, "msg", FAILED);
    const double quota = r.value("quota").toDouble(0);
    const double used = r.value("used").toDouble(0);
    if (isProfile(name)) {
        if (onAux) onAux(t != u"error", t == u"ok" ? QString() : msg, r);
        return;
    }
    if (t == u"done") {
        if (onChpw) onChpw(true, msg);
    } else if (t == u"ok") {
        if (name == u"redeem") {
            if (onRedeem) onRedeem(true, text(r, "msg", QStringLiteral("兑换成功")), quota, used);
        } else {
            // Completes "sso" and "me" alike; a member missing from the reply comes through as
            // empty text or 0.
            result(true, QString(), r.value("u").toString(), r.value("token").toString(), quota,
                   used);
        }
    } else if (name == u"redeem") {
        if (onRedeem) onRedeem(false, msg, 0, 0);
    } else if (name == u"chpw") {
        if (onChpw) onChpw(false, msg);
    } else {
        result(false, msg);
    }
}

void Auth::result(bool ok, const QString& msg, const QString& user, const QString& token,
                  double quota, double used) {
    if (onResult) onResult(ok, msg, user, token, quota, used);
}

}  // namespace pl
