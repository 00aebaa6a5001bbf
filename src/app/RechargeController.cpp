/*
 * Sells traffic plans in a window of its own: a picked plan becomes an order, whose payment QR
 * code is shown and renewed while a second timer asks whether it is paid. The first open() builds
 * the window and loads the plans as buttons; a click passes through pick() to placeOrder(), whose
 * reply fills order_ and starts both timers. Replies to either request can finish the order
 * through orderPaid() or orderDead(), which clear its keys so that late replies no longer match.
 * The account is read through a callback, and changes to it leave as signals.
 */
#include "RechargeController.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include "AccountTexts.h"
#include "Images.h"
#include "Palette.h"
#include "PillButton.h"
#include "Tls.h"
#include "Views.h"
#include "Web.h"
#include "Widgets.h"

namespace pl {

namespace {

constexpr int HTTP_TIMEOUT_MS = 22000;
constexpr int POLL_MS = 2500;
// The image is renewed far less often than the status is polled: 24 polls fit between two
// refreshes.
constexpr int QR_REFRESH_MS = 60000;
const QString TIP_IDLE = QStringLiteral("支持微信 / 支付宝 / 云闪付 扫码");

// An order key as one query value: a key with "&" or "#" in it stays one value.
QString queryValue(const QString& key) {
    // For example "a#b" is sent as "a%23b"; unencoded, the "#" would end the query there.
    return QString::fromLatin1(QUrl::toPercentEncoding(key));
}

// Used by loadPlans() when the reply holds no plan object. The id of a row is what placeOrder()
// sends as the plan.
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

// Prefers the plan's name to its gb. Up to 15 significant digits are printed, so a gb of 0.5 reads
// "0.5 GB"; a price that is not a string is left out.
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

// The statuses that end an order in the poll. One that is not listed lets the poll go on, whereas
// fetchQr() ends the order on any status other than empty, "pending" or "paid".
bool orderEnded(const QString& status) {
    return status == "expired" || status == "closed" || status == "failed" || status == "canceled";
}

}  // namespace

// Sets the intervals and connects both timers once, so a new order only has to start them. Their
// handlers use win_ unchecked, which holds because they are started only by an order's reply,
// after build().
RechargeController::RechargeController(std::function<Account()> account, QObject* parent)
    : QObject(parent), account_(std::move(account)), web_(new QNetworkAccessManager(this)) {
    pollTimer_.setInterval(POLL_MS);
    connect(&pollTimer_, &QTimer::timeout, this, &RechargeController::poll);
    qrTimer_.setInterval(QR_REFRESH_MS);
    connect(&qrTimer_, &QTimer::timeout, this, [this] {
        if (!win_->isVisible() || order_.orderId.isEmpty()) return qrTimer_.stop();
        fetchQr(false);
    });
}

RechargeController::~RechargeController() = default;

// Hands done an object or nullopt, so callers have one failure case for a bad address, a timeout
// and an unreadable body. A bad address is reported at once, before the call returns.
void RechargeController::httpJSON(const QString& path, const std::optional<QJsonObject>& body,
                                  std::function<void(const std::optional<QJsonObject>&)> done) {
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
    // With this as the context the connection ends when the controller is destroyed, so done can
    // use its members.
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        reply->deleteLater();
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        if (doc.isObject())
            done(doc.object());
        else
            done(std::nullopt);
    });
}

QString RechargeController::accountLine() const {
    // Asked once, so the token, name and balance in the line come from the same answer.
    const Account a = account_();
    if (a.token.isEmpty()) return QStringLiteral("未登录 · 可先看套餐，登录后再扫码");
    return "账号 " + a.user + "   当前 " + balanceText(a.quotaBytes);
}

void RechargeController::accountChanged() {
    // Before the first open() there is no window and no label. A hidden window is skipped because
    // open() writes the line anew.
    if (win_ && win_->isVisible()) me_->setText(accountLine());
}

// Builds and fills the window the first time, later only resets it. The plans are thus requested
// once and their buttons stay from visit to visit.
void RechargeController::open() {
    const bool signedIn = !account_().token.isEmpty();
    if (win_) {
        stopTimers();
        // Emptied so that replies for the previous visit's order fail the key comparison.
        order_ = {};
        ++attempt_;  // an order still being made belongs to the closed visit
        qr_->setImage({});
        placeholder_->show();
        say(amount_, "—", DIM());
        say(tip_, signedIn ? TIP_IDLE : QStringLiteral("未登录：可先看套餐，登录后再扫码"), DIM());
        say(me_, accountLine());
        win_->show();
        win_->raise();
        win_->activateWindow();
        if (signedIn) emit accountCheckWanted();
        return;
    }
    build();
    win_->show();
    win_->centre();
    win_->raise();
    win_->activateWindow();
    loadPlans();
    if (signedIn) emit accountCheckWanted();
}

void RechargeController::build() {
    // win_ owns the window, and each widget below gets it or one of its children as parent; the
    // raw pointers are valid only as long as it is.
    win_ = std::make_unique<Window>("充值流量", QSize(460, 520));
    Window* win = win_.get();
    auto add = [win](QWidget* w, int x, int top, int width, int height) {
        w->setParent(win);
        w->setGeometry(x, top, width, height);
        return w;
    };
    add(makeLabel("充值流量", 17, QFont::Bold, TXT()), 18, 18, 120, 24);
    add(makeLabel("扫码支付 · 到账即用", 11, QFont::Normal, DIM()), 132, 23, 200, 16);
    me_ = makeLabel(accountLine(), 11, QFont::Normal, DIM());
    me_->setObjectName("payAccount");
    add(me_, 18, 48, 424, 16);
    // As large as the window, so button positions count from the window's corner; the QR box comes
    // later and is stacked above it.
    plans_ = add(new QWidget, 0, 0, 460, 520);
    auto* box = new Box;
    box->setFill(CARD());
    box->setRadius(12);
    box->setBorder(LINE(), 1);
    add(box, 110, 206, 240, 240);
    qr_ = new ImageView(0, box);
    qr_->setGeometry(8, 8, 224, 224);
    placeholder_ =
        makeLabel("选择上面的套餐\n即可显示支付二维码", 11, QFont::Normal, DIM(), Qt::AlignCenter);
    placeholder_->setParent(box);
    placeholder_->setObjectName("qrph");
    placeholder_->setGeometry(10, 100, 220, 40);
    amount_ = makeLabel("—", 14, QFont::Bold, TXT(), Qt::AlignCenter);
    amount_->setObjectName("payAmount");
    add(amount_, 18, 456, 424, 20);
    tip_ = makeLabel(TIP_IDLE, 11, QFont::Normal, DIM(), Qt::AlignCenter);
    tip_->setObjectName("payTip");
    add(tip_, 18, 482, 424, 16);
}

void RechargeController::loadPlans() {
    httpJSON("/pay/plans", std::nullopt, [this](const std::optional<QJsonObject>& reply) {
        QJsonArray plans;
        if (reply && reply->value("plans").isArray())
            for (const QJsonValue& v : reply->value("plans").toArray())
                if (v.isObject()) plans.append(v);
        // Covers a failed request as well as a list that is empty or holds no objects.
        if (plans.isEmpty()) plans = builtInPlans();
        for (int i = 0; i < plans.size(); ++i) {
            const QJsonObject plan = plans.at(i).toObject();
            const QString id = plan.value("id").isString() ? plan.value("id").toString() : QString();
            // The button dies with the window, before this controller.
            auto* b = new PillButton(planTitle(plan), true, plans_);
            connect(b, &QAbstractButton::clicked, this, [this, id] { pick(id); });
            b->setTitleSize(12);
            b->setObjectName(id);
            // Even indexes go left, odd ones right: i = 2 starts the second row at x 18, y 118. A
            // sixth plan still ends at y 200; a seventh would start at 210, where the QR box
            // already begins at 206.
            b->setGeometry(i % 2 == 0 ? 18 : 230, 72 + 46 * (i / 2), 200, 36);
            b->show();
        }
    });
}

// Stops plans without an id and users without a token before any request is made. An order already
// on show keeps its keys and timers when the token is missing.
void RechargeController::pick(const QString& planId) {
    if (planId.isEmpty()) return;
    if (account_().token.isEmpty()) {
        say(amount_, "—", DIM());
        say(tip_, "先登录账号，再回来扫这一档的码", PINK());
        emit accountNotice("充值前请先登录账号（现在可以先看套餐）", PINK());
        return;
    }
    placeOrder(planId);
}

void RechargeController::placeOrder(const QString& planId) {
    stopTimers();
    // Done before the request, so the old order cannot be paid or ended on screen while the new
    // one is being made.
    order_ = {};
    qr_->setImage({});
    placeholder_->show();
    say(amount_, "正在下单…", DIM());
    say(tip_, "正在向支付网关下单，请稍候…", DIM());
    // Each pick is its own attempt: a reply to an earlier pick changes nothing.
    const quint64 attempt = ++attempt_;
    // One copy, so the name and the token sent belong to the same account.
    const Account a = account_();
    httpJSON("/pay/create", QJsonObject{{"u", a.user}, {"plan", planId}, {"token", a.token}},
             [this, attempt](const std::optional<QJsonObject>& reply) {
                 if (attempt != attempt_) return;
                 // The comparison is by type too: a missing ok, 1 or "true" all count as failure.
                 if (!reply || reply->value("ok") != QJsonValue(true)) {
                     say(amount_, "—");
                     say(tip_,
                         reply && reply->value("err").isString() ? reply->value("err").toString()
                                                                 : QStringLiteral("下单失败，换个套餐再试"),
                         PINK());
                     return;
                 }
                 order_.order = reply->value("order").toString();
                 order_.orderId = reply->value("orderId").toString();
                 const QJsonValue gb = reply->value("gb");
                 // 20.7 becomes 20, and a string such as "5" becomes 0. orderPaid() reports this
                 // number as the credit.
                 order_.gb = gb.isDouble() ? static_cast<qint64>(gb.toDouble()) : 0;
                 say(amount_,
                     "¥ " + reply->value("amount").toString() + "    " +
                         QString::number(order_.gb) + " GB",
                     TXT());
                 say(tip_, "正在生成支付二维码…", DIM());
                 // order_ must be filled by now, as fetchQr() returns at once without an orderId.
                 // Starting the timers last gives the new order full intervals.
                 fetchQr(true);
                 pollTimer_.start();
                 qrTimer_.start();
             });
}

// Gets the status and the image together, so a refresh can also notice a payment or a dead order
// before the poll does.
void RechargeController::fetchQr(bool first) {
    if (order_.orderId.isEmpty()) return;
    const QString id = order_.orderId;
    // The key comes from the network: encoded, it cannot add to the query.
    httpJSON("/api/order/pay-info?orderId=" + queryValue(id), std::nullopt,
             [this, id, first](const std::optional<QJsonObject>& reply) {
                 // The order may have been replaced, paid or ended since the request went out.
                 if (order_.orderId != id) return;
                 // For example code 404 without a data object ends the order, while code 0 or a
                 // missing reply goes on as empty data and leaves it alive.
                 if (reply && !reply->value("data").isObject() && reply->value("code").isDouble() &&
                     reply->value("code").toInt() != 0)
                     return orderDead();
                 const QJsonObject data = reply ? reply->value("data").toObject() : QJsonObject();
                 const QString status = data.value("status").toString();
                 if (status == "paid") return orderPaid();
                 if (!status.isEmpty() && status != "pending") return orderDead();
                 if (auto img = dataURLImage(data.value("qrDataUrl").toString())) {
                     qr_->setImage(*img);
                     placeholder_->hide();
                     say(tip_,
                         first ? QStringLiteral("请用微信/支付宝扫码，付完自动到账")
                               : QStringLiteral("二维码已自动刷新，可继续扫码"),
                         DIM());
                 } else if (first) {
                     // Later refreshes stay silent on a missing image, and the code already shown
                     // remains.
                     say(tip_, "二维码没取到，换个套餐再试", PINK());
                 }
             });
}

void RechargeController::poll() {
    if (!win_->isVisible()) return pollTimer_.stop();  // closed: the poll ends
    // Kept with the request, so the reply can be checked against the order that is current when it
    // arrives.
    const QString oid = order_.order;
    httpJSON("/pay/order?id=" + queryValue(oid), std::nullopt,
             [this, oid](const std::optional<QJsonObject>& reply) {
                 // A failed query changes nothing; the timer is still running and asks again.
                 if (order_.order != oid || !reply) return;
                 const QString status = reply->value("status").toString();
                 if ((reply->contains("ok") && reply->value("ok") == QJsonValue(false)) ||
                     orderEnded(status))
                     return orderDead();
                 if (status == "paid") orderPaid();
             });
}

void RechargeController::orderDead() {
    // Several requests may report the same dead order; after the first one both keys are empty and
    // the rest stop here.
    if (order_.order.isEmpty() && order_.orderId.isEmpty()) return;
    stopTimers();
    order_.order.clear();
    order_.orderId.clear();
    qr_->setImage({});
    placeholder_->setText("订单已失效");
    placeholder_->show();
    say(amount_, "订单已失效", PINK());
    say(tip_, "这笔订单已失效（可能已在别处支付或超过有效期），重新点一档套餐", PINK());
}

void RechargeController::orderPaid() {
    // Only the two keys are cleared below; they mark the order as done, so overlapping "paid"
    // replies credit it once.
    const qint64 gb = order_.gb;
    stopTimers();
    order_.order.clear();
    order_.orderId.clear();
    say(amount_, "支付成功  +" + QString::number(gb) + " GB", OKC());
    say(tip_, "已到账，余额自动更新", OKC());
    // Sent before accountLine() is read, so a directly connected receiver that adds the credit has
    // already done so and the line shows the new balance.
    emit credited(gb);
    say(me_, accountLine());
    emit accountNotice("充值成功：+" + QString::number(gb) + " GB", OKC());
    if (!account_().token.isEmpty()) emit accountCheckWanted();
}

// Stops further requests but cancels none under way; their replies are sorted out by the key and
// attempt checks.
void RechargeController::stopTimers() {
    pollTimer_.stop();
    qrTimer_.stop();
}

}  // namespace pl
