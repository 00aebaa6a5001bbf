// The recharge window: plans, an order per pick, its payment QR code kept
// fresh, and a poll until the order is paid or dead.

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include "AccountTexts.h"
#include "AppDelegate.h"
#include "Images.h"
#include "Palette.h"
#include "Tls.h"
#include "Web.h"
#include "Widgets.h"

namespace pl {

namespace {

// Much longer than the poll interval, so several order queries can be under way at once; their
// replies therefore compare the order key before they act.
constexpr int HTTP_TIMEOUT_MS = 22000;
constexpr int POLL_MS = 2500;
constexpr int QR_REFRESH_MS = 60000;
const QString TIP_IDLE = QStringLiteral("支持微信 / 支付宝 / 云闪付 扫码");

// An order key as one query value: a key with "&" or "#" in it stays one value.
QString queryValue(const QString& key) {
    // Percent-encoding leaves only ASCII, so fromLatin1 loses nothing: "a&b" becomes "a%26b".
    return QString::fromLatin1(QUrl::toPercentEncoding(key));
}

// Stands in when the server gives no usable plan. The rows use the keys that planTitle() and
// loadPlans() read, with the price as a string because planTitle() shows no other kind.
QJsonArray builtInPlans() {
    QJsonArray plans;
    const struct {
        const char *id, *price, *name;
        int gb;
    } rows[] = {{"g1", "2.00", "1 GB", 1},
                {"g5", "10.00", "5 GB", 5},
                {"g10", "20.00", "10 GB", 10},
                {"g20", "40.00", "20 GB", 20},
                {"g50", "100.00", "50 GB", 50}};
    for (const auto& r : rows)
        plans.append(QJsonObject{{"id", r.id}, {"gb", r.gb}, {"price", r.price}, {"name", r.name}});
    return plans;
}

// A string name is used as it is; otherwise the title is made from gb. A plan with gb 5, price
// "10.00" and no name reads "5 GB  ¥10.00".
QString planTitle(const QJsonObject& plan) {
    QString title;
    if (plan.value("name").isString())
        title = plan.value("name").toString();
    else
        title = (plan.contains("gb") ? QString::number(plan.value("gb").toDouble(), 'g', 15)
                                     : QString()) +
                " GB";
    if (plan.value("price").isString()) title += "  ¥" + plan.value("price").toString();
    return title;
}

}  // namespace

// Calls done with the reply's JSON object, or with nullopt when the address is invalid or the body
// is not an object. For an invalid address done runs before this method returns. The HTTP status
// is not looked at, so an error response with an object as its body still reaches the caller,
// which must check the fields.
void AppDelegate::httpJSON(const QString& path, const std::optional<QJsonObject>& body,
                           std::function<void(const std::optional<QJsonObject>&)> done) {
    // Strict parsing corrects nothing, so callers must encode the values they put into path.
    const QUrl url(WEB() + path, QUrl::StrictMode);
    if (!url.isValid()) return done(std::nullopt);
    QNetworkRequest req(url);
    req.setSslConfiguration(clientTls());
    req.setTransferTimeout(HTTP_TIMEOUT_MS);
    QNetworkReply* reply;
    if (body) {
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        reply = web_->post(req, QJsonDocument(*body).toJson(QJsonDocument::Compact));
    } else {
        reply = web_->get(req);
    }
    QPointer<AppDelegate> self(this);
    connect(reply, &QNetworkReply::finished, this, [self, reply, done = std::move(done)] {
        // The reply is still emitting finished here, so it is deleted later from the event loop
        // and not on the spot.
        reply->deleteLater();
        if (!self) return;
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        if (doc.isObject())
            done(doc.object());
        else
            done(std::nullopt);
    });
}

QString AppDelegate::accountLine() const {
    // The token, not the user name, decides whether someone is signed in.
    if (account.token.isEmpty()) return QStringLiteral("未登录 · 可先看套餐，登录后再扫码");
    return "账号 " + account.user + "   当前 " + balanceText(account.quotaB);
}

// The window is built on the first call and reused afterwards. A later call resets the order part
// to its idle look but leaves the plan buttons as they were loaded.
void AppDelegate::openRecharge() {
    if (payUi.win) {
        payTimer_.stop();
        payQrTimer_.stop();
        // With the keys empty, a late QR or poll reply for the earlier order no longer matches and
        // is dropped.
        pay = {};
        ++payAttempt_;  // an order still being made belongs to the closed visit
        payUi.qr->setImage({});
        payUi.placeholder->show();
        say(payUi.amt, "—", DIM());
        say(payUi.tip,
            account.token.isEmpty() ? QStringLiteral("未登录：可先看套餐，登录后再扫码") : TIP_IDLE,
            DIM());
        say(payUi.me, accountLine());
        payUi.win->show();
        payUi.win->raise();
        payUi.win->activateWindow();
        if (!account.token.isEmpty()) auth.me(account.token);
        return;
    }
    auto* win = new Window("充值流量", QSize(460, 520));
    payUi.win = win;
    auto add = [win](QWidget* w, int x, int top, int width, int height) {
        w->setParent(win);
        w->setGeometry(x, top, width, height);
        return w;
    };
    add(makeLabel("充值流量", 17, QFont::Bold, TXT()), 18, 18, 120, 24);
    add(makeLabel("扫码支付 · 到账即用", 11, QFont::Normal, DIM()), 132, 23, 200, 16);
    payUi.me = makeLabel(accountLine(), 11, QFont::Normal, DIM());
    add(payUi.me, 18, 48, 424, 16);
    // Covers the whole window, so the plan buttons are placed in window coordinates. The QR box is
    // added after it and therefore lies on top.
    payUi.plans = add(new QWidget, 0, 0, 460, 520);
    auto* box = new Box;
    box->setFill(CARD());
    box->setRadius(12);
    box->setBorder(LINE(), 1);
    add(box, 110, 206, 240, 240);
    payUi.qr = new ImageView(0, box);
    payUi.qr->setGeometry(8, 8, 224, 224);
    payUi.placeholder =
        makeLabel("选择上面的套餐\n即可显示支付二维码", 11, QFont::Normal, DIM(), Qt::AlignCenter);
    payUi.placeholder->setParent(box);
    payUi.placeholder->setObjectName("qrph");
    payUi.placeholder->setGeometry(10, 100, 220, 40);
    payUi.amt = makeLabel("—", 14, QFont::Bold, TXT(), Qt::AlignCenter);
    add(payUi.amt, 18, 456, 424, 20);
    payUi.tip = makeLabel(TIP_IDLE, 11, QFont::Normal, DIM(), Qt::AlignCenter);
    add(payUi.tip, 18, 482, 424, 16);

    QPointer<AppDelegate> self(this);
    payTimer_.setInterval(POLL_MS);
    payQrTimer_.setInterval(QR_REFRESH_MS);
    // Connected in the part that runs once, so reopening adds no second handler. The timer stops
    // itself at the first tick that finds the window hidden or no order key.
    connect(&payQrTimer_, &QTimer::timeout, this, [self] {
        if (!self) return;
        if (!self->payUi.win->isVisible() || self->pay.orderId.isEmpty())
            return self->payQrTimer_.stop();
        self->payFetchQR(false);
    });

    win->show();
    win->centre();
    win->raise();
    win->activateWindow();
    loadPlans(payUi.plans);
    if (!account.token.isEmpty()) auth.me(account.token);
}

// Fills the container with one button per plan when the reply arrives. The guarded pointer covers
// a container destroyed in the meantime.
void AppDelegate::loadPlans(QWidget* into) {
    QPointer<QWidget> container(into);
    httpJSON("/pay/plans", std::nullopt, [this, container](const std::optional<QJsonObject>& reply) {
        if (!container) return;
        QJsonArray plans;
        if (reply && reply->value("plans").isArray())
            for (const QJsonValue& v : reply->value("plans").toArray())
                if (v.isObject()) plans.append(v);
        // One fallback for a failed request, a missing array and an array without objects.
        if (plans.isEmpty()) plans = builtInPlans();
        QPointer<AppDelegate> self(this);
        for (int i = 0; i < plans.size(); ++i) {
            const QJsonObject plan = plans.at(i).toObject();
            // An id that is not a string becomes empty, and payPick() ignores a click on that
            // button.
            const QString id = plan.value("id").isString() ? plan.value("id").toString() : QString();
            auto* b = new PillButton(
                planTitle(plan),
                [self, id] {
                    if (self) self->payPick(id);
                },
                true, container);
            b->setTitleSize(12);
            b->setObjectName(id);
            // Two columns, 46 pixels from row to row: i = 3 goes to x 230, y 118. The fifth plan,
            // i = 4, ends at y 200, just above the QR box at 206.
            b->setGeometry(i % 2 == 0 ? 18 : 230, 72 + 46 * (i / 2), 200, 36);
            b->show();
        }
    });
}

// Lets a click through to an order only when signed in. Without a token no request is sent, and
// both the recharge window and the account message say why.
void AppDelegate::payPick(const QString& planId) {
    if (planId.isEmpty()) return;
    if (account.token.isEmpty()) {
        say(payUi.amt, "—", DIM());
        say(payUi.tip, "先登录账号，再回来扫这一档的码", PINK());
        say(acct.acctMsg, "充值前请先登录账号（现在可以先看套餐）", PINK());
        return;
    }
    payStart(planId);
}

// Clears the earlier order and its timers before asking for a new one. The timers start again only
// once the new order's reply has filled pay.
void AppDelegate::payStart(const QString& planId) {
    payTimer_.stop();
    payQrTimer_.stop();
    pay = {};
    payUi.qr->setImage({});
    payUi.placeholder->show();
    say(payUi.amt, "正在下单…", DIM());
    say(payUi.tip, "正在向支付网关下单，请稍候…", DIM());
    // Each pick is its own attempt: a reply to an earlier pick changes nothing.
    const quint64 attempt = ++payAttempt_;
    httpJSON("/pay/create",
             QJsonObject{{"u", account.user}, {"plan", planId}, {"token", account.token}},
             [this, attempt](const std::optional<QJsonObject>& reply) {
                 if (attempt != payAttempt_) return;
                 // Only a JSON true counts as success; 1 or "true" is handled as a refusal. The
                 // server's own err text is shown when there is one.
                 if (!reply || reply->value("ok") != QJsonValue(true)) {
                     say(payUi.amt, "—");
                     say(payUi.tip,
                         reply && reply->value("err").isString() ? reply->value("err").toString()
                                                                 : QStringLiteral("下单失败，换个套餐再试"),
                         PINK());
                     return;
                 }
                 // Two keys for one order: order goes to the status poll, orderId to the QR
                 // request. Either is empty if the reply holds no string for it.
                 pay.order = reply->value("order").toString();
                 pay.orderId = reply->value("orderId").toString();
                 const QJsonValue gb = reply->value("gb");
                 // A fraction is cut off and anything but a number gives 0. This figure is what
                 // paySucceed() later adds to the balance.
                 pay.gb = gb.isDouble() ? static_cast<qint64>(gb.toDouble()) : 0;
                 say(payUi.amt,
                     "¥ " + reply->value("amount").toString() + "    " + QString::number(pay.gb) +
                         " GB",
                     TXT());
                 say(payUi.tip, "正在生成支付二维码…", DIM());
                 // These calls need pay filled in: payFetchQR() reads orderId, and the poll is
                 // bound to the order key passed to it.
                 payFetchQR(true);
                 startPayPoll(pay.order);
                 payQrTimer_.start();
             });
}

// Asks for the order's state and its QR image in one request. Depending on the reply the order
// succeeds, ends or gets its picture renewed; first only chooses the wording and whether a missing
// image is reported.
void AppDelegate::payFetchQR(bool first) {
    if (pay.orderId.isEmpty()) return;
    const QString id = pay.orderId;
    // The key comes from the network: encoded, it cannot add to the query.
    httpJSON("/api/order/pay-info?orderId=" + queryValue(id), std::nullopt,
             [this, id, first](const std::optional<QJsonObject>& reply) {
                 // Also drops a reply that comes after the order was paid, since its key is
                 // cleared by then; otherwise the same payment could be added twice.
                 if (pay.orderId != id) return;
                 // A non-zero code without a data object ends the order. No reply at all does not:
                 // it goes on as empty data, with an empty status.
                 if (reply && !reply->value("data").isObject() && reply->value("code").isDouble() &&
                     reply->value("code").toInt() != 0)
                     return payInvalid();
                 const QJsonObject data =
                     reply ? reply->value("data").toObject() : QJsonObject();
                 const QString status = data.value("status").toString();
                 if (status == "paid") return paySucceed();
                 if (!status.isEmpty() && status != "pending") return payInvalid();
                 if (auto img = dataURLImage(data.value("qrDataUrl").toString())) {
                     payUi.qr->setImage(*img);
                     payUi.placeholder->hide();
                     say(payUi.tip,
                         first ? QStringLiteral("请用微信/支付宝扫码，付完自动到账")
                               : QStringLiteral("二维码已自动刷新，可继续扫码"),
                         DIM());
                 } else if (first) {
                     // Said only for the first image. A failed refresh leaves the code and the tip
                     // on show untouched.
                     say(payUi.tip, "二维码没取到，换个套餐再试", PINK());
                 }
             });
}

void AppDelegate::startPayPoll(const QString& oid) {
    // Removes the handler bound to the previous order; without this each pick would add another
    // query per tick.
    payTimer_.disconnect();
    QPointer<AppDelegate> self(this);
    connect(&payTimer_, &QTimer::timeout, this, [self, oid] {
        if (!self) return;
        AppDelegate& d = *self;
        if (!d.payUi.win->isVisible()) return d.payTimer_.stop();  // closed: the poll ends
        d.httpJSON("/pay/order?id=" + queryValue(oid), std::nullopt,
                   [self, oid](const std::optional<QJsonObject>& reply) {
                       // A failed request is passed over and the next tick asks again. The key
                       // check lets only the first of several overlapping "paid" replies count.
                       if (!self || self->pay.order != oid || !reply) return;
                       AppDelegate& d = *self;
                       const QString status = reply->value("status").toString();
                       // Only an explicit false ends the order; a reply without ok is judged by
                       // its status.
                       if (reply->contains("ok") && reply->value("ok") == QJsonValue(false)) {
                           d.payTimer_.stop();
                           return d.payInvalid();
                       }
                       if (status == "expired" || status == "closed" || status == "failed" ||
                           status == "canceled") {
                           d.payTimer_.stop();
                           return d.payInvalid();
                       }
                       if (status == "paid") {
                           d.payTimer_.stop();
                           d.paySucceed();
                       }
                   });
    });
    // The first query goes out after one full interval, not at once.
    payTimer_.start(POLL_MS);
}

void AppDelegate::payInvalid() {
    // With both keys already empty there is no order to end, so a second report leaves the window
    // as it is.
    if (pay.order.isEmpty() && pay.orderId.isEmpty()) return;
    payTimer_.stop();
    payQrTimer_.stop();
    pay.order.clear();
    pay.orderId.clear();
    payUi.qr->setImage({});
    payUi.placeholder->setText("订单已失效");
    payUi.placeholder->show();
    say(payUi.amt, "订单已失效", PINK());
    say(payUi.tip, "这笔订单已失效（可能已在别处支付或超过有效期），重新点一档套餐", PINK());
}

// Reached from the poll or from a QR refresh, whichever sees the payment first. The keys are
// cleared before the balance is raised, so the other one's late reply finds no match.
void AppDelegate::paySucceed() {
    const qint64 gb = pay.gb;
    payTimer_.stop();
    payQrTimer_.stop();
    pay.order.clear();
    pay.orderId.clear();
    say(payUi.amt, "支付成功  +" + QString::number(gb) + " GB", OKC());
    say(payUi.tip, "已到账，余额自动更新", OKC());
    // Turns gigabytes into bytes: 5 GB adds 5368709120. The labels below read the new balance, so
    // this comes before them.
    account.quotaB += static_cast<double>(gb) * 1073741824.0;
    say(acct.quotaLabel, balanceText(account.quotaB), OKC());
    say(payUi.me, accountLine());
    say(acct.acctMsg, "充值成功：+" + QString::number(gb) + " GB", OKC());
    if (!account.token.isEmpty()) auth.me(account.token);
}

}  // namespace pl
