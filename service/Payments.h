#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "Http.h"

namespace pls {

class Store;

struct Plan {
    QString id;     // [A-Za-z0-9_-]{1,32}, sent back as "plan"
    qint64 gb = 0;  // whole GB
    QString price;  // yuan, "10.00"
    QString name;   // button title
};

// The plans sold when the data folder has no plans.json.
QList<Plan> builtInPlans();

// DIR/plans.json (an array of plans, or {"plans": [...]}) when it exists, else
// the built-in plans. nullopt with *err when the file is unreadable or a plan
// is malformed: a wrong price list must not go on sale.
std::optional<QList<Plan>> loadPlans(const QString& dataDir, QString* err);

// A QR code of `text` as PNG bytes (4-module quiet zone); empty on failure.
QByteArray qrPng(const QByteArray& text);

// Recharge by QR code. The gateway is simulated: the QR code of an order
// leads to the service's own confirm page, and confirming it is the payment.
class Payments {
public:
    Payments(Store& store, QList<Plan> plans, qint64 orderTtlSeconds);

    void registerRoutes(Router& router);
    // host[:port] the confirm links point to; known once the port is.
    void setPublicHost(const QString& host) { publicHost_ = host; }

    // Unpaid, unexpired orders one account may have at once.
    static constexpr int kMaxPending = 10;

private:
    void create(const HttpRequest& req, const HttpReply& reply);
    void payInfo(const HttpRequest& req, const HttpReply& reply);
    void status(const HttpRequest& req, const HttpReply& reply);
    void confirmPage(const HttpRequest& req, const HttpReply& reply);
    void confirm(const HttpRequest& req, const HttpReply& reply);
    QString confirmUrl(const QString& payId) const;

    Store& store_;
    QList<Plan> plans_;
    qint64 ttl_;
    QString publicHost_;
};

}  // namespace pls
