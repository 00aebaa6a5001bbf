/*
 * Sells data plans: serves the plan list, creates orders, shows a QR code for each pending one and
 * confirms payment. The client posts to /pay/create, then fetches the QR code from
 * /api/order/pay-info; the code opens /pay/confirm, whose form posts back and has the store settle
 * the order. Meanwhile the client can read the status at /pay/order. Orders and their states live
 * in the Store, so the handlers keep nothing between requests beyond the plans, the lifetime and
 * the public host.
 */
#include "Payments.h"

#include <qrencode.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <memory>

#include "Store.h"

namespace pls {
namespace {

constexpr int QR_SCALE = 8;   // pixels per module: sharp when shown at 224 px
constexpr int QR_MARGIN = 4;  // modules of quiet zone, as scanners expect

HttpResponse json(const QJsonObject& o, int status = 200) {
    return HttpResponse::json(QJsonDocument(o).toJson(QJsonDocument::Compact), status);
}

// The shape of a refusal for /pay/create and /pay/order; payInfo answers with code and msg
// instead.
HttpResponse refuse(const QString& err, int status) {
    return json(QJsonObject{{"ok", false}, {"err", err}}, status);
}

HttpResponse page(const QString& title, const QString& body, int status = 200) {
    return HttpResponse::html(htmlPage(title, body), status);
}

QString gbText(qint64 gb) {
    return QString::number(gb) + QStringLiteral(" GB");
}

}  // namespace

// Used when plans.json does not exist. Prices are text with two decimals, the form loadPlans
// demands, so no amount passes through floating point.
QList<Plan> builtInPlans() {
    return {{"g1", 1, "2.00", "1 GB"},
            {"g5", 5, "10.00", "5 GB"},
            {"g10", 10, "20.00", "10 GB"},
            {"g20", 20, "40.00", "20 GB"},
            {"g50", 50, "100.00", "50 GB"}};
}

// A missing file means the built-in plans, but a file that is there and wrong is an error: one bad
// plan refuses the whole list, so a typo cannot quietly bring back the built-in prices. `err` may
// be null.
std::optional<QList<Plan>> loadPlans(const QString& dataDir, QString* err) {
    auto fail = [err](const QString& why) -> std::optional<QList<Plan>> {
        if (err) *err = QStringLiteral("plans.json: ") + why;
        return std::nullopt;
    };
    QFile f(QDir(dataDir).filePath(QStringLiteral("plans.json")));
    if (!f.exists()) return builtInPlans();
    if (!f.open(QIODevice::ReadOnly)) return fail(f.errorString());
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError) return fail(parse.errorString());
    // Takes a bare array or an object with a "plans" array. Anything else converts to an empty
    // array and fails as "no plans".
    const QJsonArray list = doc.isArray() ? doc.array() : doc.object().value("plans").toArray();
    if (list.isEmpty()) return fail(QStringLiteral("no plans"));

    static const QRegularExpression id(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    // "10.00" passes; "10", "10.5" and "-1.00" do not.
    static const QRegularExpression price(QStringLiteral("^[0-9]{1,7}\\.[0-9]{2}$"));
    QList<Plan> plans;
    QSet<QString> ids;
    for (qsizetype i = 0; i < list.size(); ++i) {
        // An entry that is not an object becomes an empty one here and fails at the id check
        // below.
        const QJsonObject o = list[i].toObject();
        const QString where = QStringLiteral("plan %1: ").arg(i + 1);
        Plan p;
        p.id = o.value("id").toString();
        if (!id.match(p.id).hasMatch()) return fail(where + "id must be 1-32 of [A-Za-z0-9_-]");
        if (ids.contains(p.id)) return fail(where + "duplicate id " + p.id);
        ids.insert(p.id);
        // A missing or non-numeric gb becomes -1 and fails the range check. The range and
        // whole-number checks come before the cast, so the cast loses nothing: 1.5 is refused, not
        // cut to 1.
        const double gb = o.value("gb").toDouble(-1);
        if (gb < 1 || gb > 1e6 || gb != std::floor(gb))
            return fail(where + "gb must be a whole number from 1 to 1000000");
        p.gb = qint64(gb);
        p.price = o.value("price").toString();
        if (!price.match(p.price).hasMatch()) return fail(where + "price must read like \"10.00\"");
        // Only an absent name gets the default, such as "5 GB". A name that is present but not a
        // string reads as empty and is refused.
        p.name = o.contains("name") ? o.value("name").toString() : gbText(p.gb);
        if (p.name.isEmpty() || p.name.size() > 32)
            return fail(where + "name must be 1-32 characters");
        plans.append(p);
    }
    return plans;
}

// Returns an empty array when the text cannot be encoded or the image cannot be written, which
// callers must check for.
QByteArray qrPng(const QByteArray& text) {
    // Version 0 lets the library pick the smallest symbol that fits, and the last argument keeps
    // upper and lower case apart, which a URL needs. The unique_ptr frees the code on every way
    // out.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    if (!code) return {};
    // A symbol of 21 modules gives (21 + 2 * 4) * 8 = 232 pixels a side.
    const int modules = code->width, side = (modules + 2 * QR_MARGIN) * QR_SCALE;
    QImage img(side, side, QImage::Format_Grayscale8);
    img.fill(255);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x) {
            if (!(code->data[y * modules + x] & 1)) continue;  // bit 0: dark module
            // Each dark module becomes a block of 8 by 8 pixels, at one byte a pixel. Module (0,
            // 0) covers pixels 32 to 39 both ways, just inside the margin.
            for (int dy = 0; dy < QR_SCALE; ++dy) {
                uchar* row = img.scanLine((y + QR_MARGIN) * QR_SCALE + dy);
                std::fill_n(row + (x + QR_MARGIN) * QR_SCALE, QR_SCALE, uchar(0));
            }
        }
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    return img.save(&buf, "PNG") ? png : QByteArray();
}

Payments::Payments(Store& store, QList<Plan> plans, qint64 orderTtlSeconds)
    : store_(store), plans_(std::move(plans)), ttl_(orderTtlSeconds) {}

// The handlers capture `this`, so this object must outlive the router's use of them. The confirm
// path has two routes: GET shows the order and its button, and only POST asks the store to confirm
// it.
void Payments::registerRoutes(Router& router) {
    router.on("GET", "/pay/plans", [this](const HttpRequest&, const HttpReply& reply) {
        QJsonArray list;
        for (const Plan& p : plans_)
            list.append(
                QJsonObject{{"id", p.id}, {"gb", p.gb}, {"price", p.price}, {"name", p.name}});
        reply(json(QJsonObject{{"plans", list}}));
    });
    router.on("POST", "/pay/create",
              [this](const HttpRequest& r, const HttpReply& reply) { create(r, reply); });
    router.on("GET", "/api/order/pay-info",
              [this](const HttpRequest& r, const HttpReply& reply) { payInfo(r, reply); });
    router.on("GET", "/pay/order",
              [this](const HttpRequest& r, const HttpReply& reply) { status(r, reply); });
    router.on("GET", "/pay/confirm",
              [this](const HttpRequest& r, const HttpReply& reply) { confirmPage(r, reply); });
    router.on("POST", "/pay/confirm",
              [this](const HttpRequest& r, const HttpReply& reply) { confirm(r, reply); });
}

QString Payments::confirmUrl(const QString& payId) const {
    // The scheme is added here, so publicHost_ must hold only the host, with a port if one is
    // needed.
    return QStringLiteral("https://%1/pay/confirm?id=%2").arg(publicHost_, payId);
}

void Payments::create(const HttpRequest& req, const HttpReply& reply) {
    const QJsonDocument doc = QJsonDocument::fromJson(req.body);
    const QJsonObject body = doc.object();
    if (!doc.isObject() || !body.value("u").isString() || !body.value("plan").isString())
        return reply(refuse(QStringLiteral("请求格式不对"), 400));
    // Only the account's own sign-in buys for it. A missing token, a bad one
    // and someone else's name get the same answer, so nobody learns from it
    // which names exist.
    const std::optional<Account> account = store_.accountForToken(body.value("token").toString());
    // Checked before the 401, so a store that cannot be reached is not reported to a signed-in
    // user as an expired login.
    if (!account && !store_.reachable())
        return reply(refuse(QStringLiteral("服务器忙，请稍后再试"), 503));
    // Ids are compared, not names. An unknown name falls back to a default Account, which relies
    // on that default id belonging to no real account.
    if (!account ||
        store_.account(body.value("u").toString()).value_or(Account{}).id != account->id)
        return reply(refuse(QStringLiteral("登录已失效，请重新登录"), 401));
    const QString planId = body.value("plan").toString();
    const auto plan =
        std::find_if(plans_.cbegin(), plans_.cend(), [&](const Plan& p) { return p.id == planId; });
    if (plan == plans_.cend()) return reply(refuse(QStringLiteral("没有这个套餐"), 404));

    bool tooMany = false;
    // The size and price come from our own plan, never from the request, so a client chooses only
    // which plan it buys. tooMany tells the pending limit (429) from other failures (500).
    const std::optional<Order> o = store_.createOrder(account->id, plan->id, plan->gb, plan->price,
                                                      ttl_, kMaxPending, &tooMany);
    if (!o)
        return reply(tooMany ? refuse(QStringLiteral("待支付的订单太多，请先完成或稍后再试"), 429)
                             : refuse(QStringLiteral("下单失败，请稍后再试"), 500));
    // The two identifiers are not interchangeable: "order" is what /pay/order looks up, "orderId"
    // is what pay-info and the confirm page take. "expiresIn" is a duration in seconds, while
    // payInfo's "expiresAt" is the order's stored expiry.
    reply(json(QJsonObject{{"ok", true},
                           {"order", o->no},
                           {"orderId", o->payId},
                           {"amount", o->amount},
                           {"gb", o->gb},
                           {"expiresIn", ttl_}}));
}

void Payments::payInfo(const HttpRequest& req, const HttpReply& reply) {
    const std::optional<Order> o =
        store_.orderByPayId(req.query.queryItemValue("orderId", QUrl::FullyDecoded));
    // Errors on this route travel in "code" with HTTP status 200, so a client must read the body
    // to notice them.
    if (!o) return reply(json(QJsonObject{{"code", 404}, {"msg", QStringLiteral("订单不存在")}}));
    QJsonObject data{
        {"status", o->status}, {"amount", o->amount}, {"gb", o->gb}, {"expiresAt", o->expires}};
    // Only a pending order gets a QR code, drawn anew on each call; for other states "qrDataUrl"
    // is left out.
    if (o->status == u"pending") {
        const QByteArray png = qrPng(confirmUrl(o->payId).toUtf8());
        if (png.isEmpty())
            return reply(
                json(QJsonObject{{"code", 500}, {"msg", QStringLiteral("二维码生成失败")}}));
        data["qrDataUrl"] =
            QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    }
    reply(json(QJsonObject{{"code", 0}, {"data", data}}));
}

void Payments::status(const HttpRequest& req, const HttpReply& reply) {
    // Looks up by order number, not by the pay id the QR code carries.
    const std::optional<Order> o = store_.order(req.query.queryItemValue("id", QUrl::FullyDecoded));
    if (!o) return reply(refuse(QStringLiteral("订单不存在"), 404));
    reply(json(QJsonObject{{"ok", true}, {"status", o->status}, {"gb", o->gb}}));
}

void Payments::confirmPage(const HttpRequest& req, const HttpReply& reply) {
    const QString payId = req.query.queryItemValue("id", QUrl::FullyDecoded);
    const std::optional<Order> o = store_.orderByPayId(payId);
    if (!o)
        return reply(
            page(QStringLiteral("订单不存在"), QStringLiteral("<p>没有这笔订单。</p>"), 404));
    if (o->status == u"paid")
        return reply(
            page(QStringLiteral("已支付"), QStringLiteral("<p>这笔订单已经支付过了。</p>")));
    // Paid was handled above, so whatever is not pending is shown as expired.
    if (o->status != u"pending")
        return reply(page(QStringLiteral("订单已失效"),
                          QStringLiteral("<p>这笔订单已超过有效期，请在客户端重新选择套餐。</p>"),
                          410));
    const std::optional<Account> a = store_.accountById(o->accountId);
    // All values go into one arg call, which replaces the markers in a single pass: an account
    // name containing "%2" stays as it is. Chained calls would substitute into it. If the account
    // is not found, its name is left blank.
    reply(page(QStringLiteral("确认支付"),
               QStringLiteral("<p>账号：<b>%1</b></p><p>套餐：%2</p><p>金额：¥ %3</p>"
                              "<form method=\"post\" action=\"/pay/confirm\">"
                              "<input type=\"hidden\" name=\"id\" value=\"%4\">"
                              "<button type=\"submit\">确认支付 ¥ %3</button></form>")
                   .arg(a ? a->name.toHtmlEscaped() : QString(), gbText(o->gb),
                        o->amount.toHtmlEscaped(), o->payId.toHtmlEscaped())));
}

void Payments::confirm(const HttpRequest& req, const HttpReply& reply) {
    // The form posts the id; a script may put it in the query instead.
    QString payId = formFields(req.body).queryItemValue("id", QUrl::FullyDecoded);
    if (payId.isEmpty()) payId = req.query.queryItemValue("id", QUrl::FullyDecoded);
    // The store's answer alone decides the page; the status is not checked here first, since it
    // could change between the check and the confirmation. There is no default case, so a compiler
    // can warn when a new result is added.
    switch (store_.confirmOrder(payId)) {
        case Store::Confirm::Paid: {
            // The result carries no order, so it is read again for the size shown.
            const std::optional<Order> o = store_.orderByPayId(payId);
            return reply(page(QStringLiteral("支付成功"),
                              QStringLiteral("<p>已到账 %1，客户端会自动更新余额。</p>")
                                  .arg(gbText(o ? o->gb : 0))));
        }
        // A form sent twice lands here with status 200, since the order is in the state the user
        // wanted.
        case Store::Confirm::AlreadyPaid:
            return reply(page(QStringLiteral("已支付"),
                              QStringLiteral("<p>这笔订单已经支付过了，不会重复到账。</p>")));
        case Store::Confirm::Expired:
            return reply(page(QStringLiteral("订单已失效"),
                              QStringLiteral("<p>这笔订单已超过有效期，没有扣款。</p>"), 410));
        case Store::Confirm::Unknown:
            return reply(
                page(QStringLiteral("订单不存在"), QStringLiteral("<p>没有这笔订单。</p>"), 404));
        case Store::Confirm::Failed:
            // Leaves the switch for the 500 page below, which asks the user to try again later.
            break;
    }
    reply(
        page(QStringLiteral("支付失败"), QStringLiteral("<p>暂时无法完成，请稍后再试。</p>"), 500));
}

}  // namespace pls
