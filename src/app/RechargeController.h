#pragma once

#include <QColor>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace pl {

class ImageView;
class Label;
class Window;

// The recharge window: plans, an order per pick, its payment QR code kept
// fresh, and a poll until the order is paid or dead.
class RechargeController : public QObject {
    Q_OBJECT
public:
    // What the window needs of the signed-in account; an empty token is a guest.
    struct Account {
        QString token, user;
        double quotaBytes = 0;
    };
    // `account` is asked each time the window needs the current account.
    explicit RechargeController(std::function<Account()> account, QObject* parent = nullptr);
    ~RechargeController() override;

    // Shows the window (made on first use) afresh: no order, the plans, the
    // account line; a signed-in account is checked with the service.
    void open();
    // The account changed: an open window's account line follows.
    void accountChanged();
    // The window once opened, else nullptr.
    Window* window() const { return win_.get(); }

signals:
    // The signed-in account's figures should be fetched from the service again.
    void accountCheckWanted();
    // An order was paid: `gb` gigabytes more, before the service's figures arrive.
    void credited(qint64 gb);
    // A line for the account card.
    void accountNotice(const QString& text, const QColor& color);

private:
    // The current order; current while either key is set.
    struct Order {
        QString order, orderId;
        qint64 gb = 0;
    };

    void build();
    void loadPlans();
    void pick(const QString& planId);
    void placeOrder(const QString& planId);
    void fetchQr(bool first);
    void poll();
    void orderDead();
    void orderPaid();
    void stopTimers();
    QString accountLine() const;
    // GET (no body) or POST of JSON under the service's web address; `done`
    // gets the reply object, or none for anything else.
    void httpJSON(const QString& path, const std::optional<QJsonObject>& body,
                  std::function<void(const std::optional<QJsonObject>&)> done);

    std::function<Account()> account_;
    QNetworkAccessManager* web_;
    Order order_;
    quint64 attempt_ = 0;  // numbers the plan picks
    QTimer pollTimer_;
    QTimer qrTimer_;
    // The window and the widgets it shows the order in.
    std::unique_ptr<Window> win_;
    QWidget* plans_ = nullptr;
    ImageView* qr_ = nullptr;
    Label* placeholder_ = nullptr;
    Label* amount_ = nullptr;
    Label* tip_ = nullptr;
    Label* me_ = nullptr;
};

}  // namespace pl
