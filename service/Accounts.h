#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include "Http.h"

class QWebSocket;

namespace pls {

class Store;

// Failed logins per account and per address within a window; beyond the
// limits, further attempts are refused until the window has passed.
class LoginThrottle {
public:
    static constexpr int kPerAccount = 5;
    static constexpr int kPerAddress = 20;
    static constexpr qint64 kWindowMs = 10 * 60 * 1000;
    static constexpr int kMaxTracked = 10000;

    // Milliseconds until the next attempt is allowed, 0 when it is.
    qint64 wait(const QString& account, const QString& address, qint64 nowMs) const;
    void failed(const QString& account, const QString& address, qint64 nowMs);
    void succeeded(const QString& account);

private:
    struct Entry {
        int count = 0;
        qint64 since = 0;
    };
    qint64 waitFor(const QHash<QString, Entry>& map, const QString& key, int limit,
                   qint64 nowMs) const;
    void bump(QHash<QString, Entry>& map, const QString& key, qint64 nowMs);

    QHash<QString, Entry> accounts_;
    QHash<QString, Entry> addresses_;
};

// The unified login (HTTPS) and the account socket (one JSON request per
// text frame, one reply per request, in order).
class Accounts : public QObject {
    Q_OBJECT
public:
    explicit Accounts(Store& store, QObject* parent = nullptr);

    void registerRoutes(Router& router);
    void accept(QWebSocket* ws);

    // Test hook: a clock in milliseconds for the throttle.
    std::function<qint64()> nowMs;

private:
    void login(const HttpRequest& req, const HttpReply& reply);
    QJsonObject answer(const QJsonObject& request);
    QJsonObject okReply(qint64 accountId, const QString& token);

    Store& store_;
    LoginThrottle throttle_;
};

}  // namespace pls
