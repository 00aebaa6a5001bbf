#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>

#include "Http.h"
#include "LoginGuard.h"
#include "Store.h"
#include "TokenBucket.h"

class QTimer;
class QWebSocket;

namespace pls {

// Failures per key (an account, a name being registered) and per address
// within a window; beyond the limits, further attempts are refused until the
// window has passed. Wrong redeem codes and registrations use it; passwords
// have the finer LoginGuard.
class LoginThrottle {
public:
    static constexpr int kPerAccount = 5;
    static constexpr int kPerAddress = 20;
    static constexpr qint64 kWindowMs = LoginGuard::kWindowMs;

    // Milliseconds until the next attempt is allowed, 0 when it is.
    qint64 wait(const QString& account, const QString& address, qint64 nowMs) const;
    void failed(const QString& account, const QString& address, qint64 nowMs);
    void succeeded(const QString& account);

private:
    LoginGuard::Counts accounts_;
    LoginGuard::Counts addresses_;
};

// The unified login and the registration page (HTTPS), and the account
// socket: one JSON request per text frame, answered once each, in order.
class Accounts : public QObject {
    Q_OBJECT
public:
    explicit Accounts(Store& store, QObject* parent = nullptr);

    void registerRoutes(Router& router);
    void accept(QWebSocket* ws);

    // Requests a socket may have waiting behind a slow one (a password
    // change hashes for a while); a client that sends more is dropped.
    static constexpr int kMaxQueued = 16;

    // Requests one socket may send: a person's errands come a few at a time,
    // so a socket that keeps asking faster than this is a script and is cut
    // before its requests cost the service more than a burst's worth.
    static constexpr double kRequestsPerSecond = 10;
    static constexpr double kRequestBurst = 30;

    // An account socket with no request for this long is closed; clients
    // open one per errand and may close it themselves sooner.
    int idleMs = 5 * 60 * 1000;
    // After the closing handshake is sent, how long the peer has to answer.
    static constexpr int kCloseGraceMs = 5000;

    // Quota of an account made on the registration page.
    double signupQuotaBytes = BYTES_PER_GB;

    // Test hook: a clock in milliseconds for the throttles.
    std::function<qint64()> nowMs;

private:
    using Done = std::function<void(const QJsonObject&)>;
    struct Session {
        TokenBucket requests{kRequestsPerSecond, kRequestBurst};
        QElapsedTimer clock;  // started with the session
        std::deque<QString> queue;
        bool busy = false, pumping = false;
        QTimer* idle = nullptr;  // owned by the socket
    };

    void login(const HttpRequest& req, const HttpReply& reply);
    void signupPage(const HttpRequest& req, const HttpReply& reply);
    void signup(const HttpRequest& req, const HttpReply& reply);

    void pump(const std::shared_ptr<Session>& s, QWebSocket* ws, const QString& peer);
    void handle(const QString& text, const QString& peer, const Done& done);
    void logout(const QString& token, const Done& done);
    void changePassword(const Account& a, const QString& token, const QJsonObject& request,
                        const QString& peer, const Done& done);
    QJsonObject redeem(const Account& a, const QString& token, const QString& code,
                       const QString& peer);
    QJsonObject setAvatar(const Account& a, const QString& token, const QJsonObject& request);
    QJsonObject presets(const QString& token);
    QJsonObject okReply(qint64 accountId, const QString& token);
    // Why a token was not taken: gone, or the database not answering.
    QString signInLost();

    Store& store_;
    LoginGuard guard_;              // logins and password changes
    HashQueue hashing_;             // logins, password changes and registrations
    LoginThrottle redeemThrottle_;  // wrong redeem codes
    LoginThrottle signupThrottle_;  // every registration attempt
};

}  // namespace pls
