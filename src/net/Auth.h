#pragma once

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>

class QNetworkReply;
class QWebSocket;

namespace pl {

// The client of the account service: the unified login over HTTPS, and the
// account socket ("wss://<host>/ws?auth=1") carrying one JSON request or reply
// per text frame. It keeps no login of its own: the caller holds the token and
// passes it into every request.
//
// Threads: create, call and destroy on the main thread. Every outcome arrives
// later through one callback, also on the main thread; an unset callback
// drops the outcome. A request whose reply never comes reports nothing.
//
// The service answers each socket request exactly once, in the order sent, so
// replies are matched to the pending requests first in, first out. When the
// socket fails, the newest pending request reports the failure (once) and the
// others are dropped; the next request opens a fresh socket. A socket with
// nothing pending is closed after idleCloseMs, before the service would
// close it for being idle, so a request never meets a socket going away.
class Auth : public QObject {
    Q_OBJECT
public:
    explicit Auth(QObject* parent = nullptr);
    ~Auth() override;

    // Login ("sso", and "me"; also "ok" to "chpw"): ok, msg, account name,
    // token, quota and used in bytes.
    std::function<void(bool ok, const QString& msg, const QString& user, const QString& token,
                       double quota, double used)>
        onResult;
    // "redeem": ok, msg, quota and used in bytes.
    std::function<void(bool ok, const QString& msg, double quota, double used)> onRedeem;
    // "chpw", and any "done" reply outside the profile requests: ok, msg.
    std::function<void(bool ok, const QString& msg)> onChpw;
    // "presets", "setnick", "setav": ok, msg and the whole reply, whose further
    // keys ("presets", "nick", "avb64") the caller reads.
    std::function<void(bool ok, const QString& msg, const QJsonObject& reply)> onAux;

    // The latest reply object read from the socket.
    QJsonObject last;

    // Inside a callback: the request whose outcome it reports ("login" for the
    // HTTP step, "sso", "me", "presets", ...). Elsewhere: the latest request.
    QString op() const { return routing_.isEmpty() ? latest_ : routing_; }

    // Account name and password → token over HTTPS, then "sso" on the socket;
    // the "sso" reply completes the login through onResult.
    void vantreLogin(const QString& user, const QString& pass);
    void me(const QString& token);
    void presets(const QString& token);
    void redeem(const QString& token, const QString& code);
    void chpw(const QString& token, const QString& oldPw, const QString& newPw);
    void setNick(const QString& token, const QString& nick);
    // img: standard base64 of a 128 × 128 PNG, without a data-URL prefix.
    void setAv(const QString& token, const QString& img);
    // preset: index in the service's preset list, sent as "p<index>".
    void setAv(const QString& token, int preset);
    // Asks the service to end the token. Nothing is reported either way: the
    // caller forgets the token whether or not the service could be reached.
    void logout(const QString& token);

    // Requests sent on the socket and not yet answered, oldest first.
    QStringList pendingRequests() const;
    bool hasSocket() const { return ws_ != nullptr; }

    static constexpr int kLoginTimeoutMs = 15000;
    // The largest reply taken from the account socket: the preset list and an
    // account with an avatar fit many times over; more is a broken service.
    static constexpr qint64 kMaxReplyBytes = 8 * 1024 * 1024;
    int idleCloseMs = 60000;

private:
    void request(QJsonObject req);
    void ensure();
    void flush();
    void closeIdle();
    void onText(const QString& text);
    void onFailed(const QString& why);
    void route(const QString& name, const QJsonObject& reply);
    void result(bool ok, const QString& msg, const QString& user = {}, const QString& token = {},
                double quota = 0, double used = 0);
    void loginDone(const QString& typedUser, QNetworkReply* reply);

    QNetworkAccessManager nam_;
    QWebSocket* ws_ = nullptr;
    quint64 gen_ = 0;              // number of the current socket
    bool open_ = false;            // ws_ has connected; until then sends wait in outbox_
    QStringList outbox_;           // texts sent before the socket opened
    std::deque<QString> pending_;  // names of the requests awaiting a reply
    QString latest_ = QStringLiteral("login");
    QString routing_;  // set while a callback runs
    QTimer idle_;
};

}  // namespace pl
