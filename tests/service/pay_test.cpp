// Recharge by QR code against the real service: plans, orders, the QR code
// read back by a decoder, the simulated gateway's confirm page, and expiry.

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QRegularExpression>
#include <memory>
#include <optional>

#include "QrRead.h"
#include "ServiceFixture.h"

using pltest::ServiceProcess;
using pltest::WsClient;

namespace {

// Bytes in one GB, held as a double because quota() compares it with a JSON number; 6 * GB is
// 6442450944, which a double holds exactly, so EXPECT_EQ is sound.
constexpr double GB = 1073741824.0;

// A body that is not a JSON object parses to an empty one, so the lookups that follow find
// undefined values and fail their expectations without crashing.
QJsonObject asJson(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object();
}

// Drops the HTTP status; tests that care about it call http() themselves.
QJsonObject get(ServiceProcess& s, const QString& path) {
    return asJson(s.http("GET", s.base() + path).second);
}
// An order as the signed-in client places it (every test user's password
// is "pw-" and the name).
QJsonObject create(ServiceProcess& s, const QString& user, const QString& plan) {
    // Signs in afresh for each order, so a token logged out by another test does no harm. The
    // check below does not stop the helper: the post still goes out and the caller sees the
    // service's answer.
    const QString token = s.login(user, "pw-" + user).value("token").toString();
    EXPECT_FALSE(token.isEmpty()) << user.toStdString();
    return asJson(
        s.http("POST", s.base() + "/pay/create",
               QJsonDocument(QJsonObject{{"u", user}, {"plan", plan}, {"token", token}}).toJson())
            .second);
}
// Asks over its own socket and with a new login each time, so the figure is what the service
// reports now. A reply with no numeric quota reads as 0.
double quota(ServiceProcess& s, const QString& user, const QString& pw) {
    WsClient c(s.tls());
    EXPECT_TRUE(c.open(s.wsUrl("auth=1")));
    c.send({{"t", "me"}, {"token", s.login(user, pw).value("token")}});
    return c.next().value("quota").toDouble();
}
// The pay-info QR code, read back; empty when there is none.
QString scan(ServiceProcess& s, const QString& orderId) {
    const QJsonObject info = get(s, "/api/order/pay-info?orderId=" + orderId);
    const QString url = info.value("data").toObject().value("qrDataUrl").toString();
    // Paid and expired orders carry no qrDataUrl, so they end here with an empty string.
    if (!url.startsWith("data:image/png;base64,")) return {};
    // Everything after the first comma is the base64 PNG; the prefix test above has made sure that
    // comma is there.
    const QImage img =
        QImage::fromData(QByteArray::fromBase64(url.section(',', 1).toLatin1()), "PNG");
    const QStringList texts = pltest::readQr(img);
    // Exactly one code must be read; none or several count as no code.
    return texts.size() == 1 ? texts[0] : QString();
}

// These tests share one running service, so orders and quotas carry over from one to the next.
// Only PendingOrdersPerAccountAreLimited places orders as bob, which lets it count from zero, and
// only the scanning test pays for one, so alice still has her starting 1 GB there.
class Pay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        svc = new ServiceProcess();
        // The last argument shows up as the starting quota in GB: "1" is read back later as 1 *
        // GB.
        ASSERT_TRUE(svc->addUser("alice", "pw-alice", "1"));
        ASSERT_TRUE(svc->addUser("bob", "pw-bob", "1"));
        ASSERT_TRUE(svc->start());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }

    static ServiceProcess* svc;
};

ServiceProcess* Pay::svc = nullptr;

}  // namespace

TEST_F(Pay, BuiltInPlansAreListed) {
    const QJsonArray plans = get(*svc, "/pay/plans").value("plans").toArray();
    QStringList seen;
    for (const QJsonValue& v : plans) {
        const QJsonObject p = v.toObject();
        // Joins the fields into one line per plan, such as "g5 5 10.00 5 GB". The price stays
        // text, which keeps its two decimals, while gb must be a number, since toInt() gives 0 for
        // a string.
        seen << QString("%1 %2 %3 %4")
                    .arg(p.value("id").toString())
                    .arg(p.value("gb").toInt())
                    .arg(p.value("price").toString(), p.value("name").toString());
    }
    // Compares the order of the plans as well as their contents.
    EXPECT_EQ(seen, QStringList({"g1 1 2.00 1 GB", "g5 5 10.00 5 GB", "g10 10 20.00 10 GB",
                                 "g20 20 40.00 20 GB", "g50 50 100.00 50 GB"}));
}

TEST_F(Pay, BadOrdersAreRefusedWithAReason) {
    const QByteArray alice = svc->login("alice", "pw-alice").value("token").toString().toLatin1();
    ASSERT_FALSE(alice.isEmpty());
    // Bodies are raw bytes so that wrong types and non-JSON can be sent. The unknown plan needs
    // alice's valid token, because the token is judged before the plan; the malformed bodies need
    // none, because their shape is judged first.
    struct Case {
        QByteArray body;
        QString err;
    } cases[] = {
        {R"({"u":"alice","plan":"g7","token":")" + alice + R"("})",
         QString::fromUtf8("没有这个套餐")},
        {R"({"u":"alice"})", QString::fromUtf8("请求格式不对")},
        {R"({"u":5,"plan":"g5"})", QString::fromUtf8("请求格式不对")},
        {"u=alice&plan=g5", QString::fromUtf8("请求格式不对")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        const QJsonObject r = asJson(svc->http("POST", svc->base() + "/pay/create", c.body).second);
        // Needs an explicit false: a missing "ok" is undefined, which does not equal false.
        EXPECT_EQ(r.value("ok"), false);
        EXPECT_EQ(r.value("err").toString(), c.err);
    }
    // Unknown orders, by either id.
    for (const QString& path : {QString("/pay/order?id=nope"), QString("/pay/order")}) {
        const QJsonObject r = get(*svc, path);
        EXPECT_EQ(r.value("ok"), false);
        EXPECT_EQ(r.value("err").toString(), QString::fromUtf8("订单不存在"));
    }
    // This endpoint reports failure through a "code" number in the body, where the /pay/order
    // answers use "ok" and "err".
    const QJsonObject info = get(*svc, "/api/order/pay-info?orderId=nope");
    EXPECT_EQ(info.value("code"), 404);
    EXPECT_FALSE(info.value("data").isObject());
    const auto [status, page] =
        svc->http("POST", svc->base() + "/pay/confirm?id=" + QString(32, u'0'));
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(page.contains("订单不存在"));
}

// Orders are placed only with the account's own token, and every refusal
// reads the same, so nobody can fill someone's orders or probe for names.
TEST_F(Pay, OrdersNeedTheAccountsToken) {
    const QString alice = svc->login("alice", "pw-alice").value("token").toString();
    const QString bob = svc->login("bob", "pw-bob").value("token").toString();
    ASSERT_FALSE(alice.isEmpty());
    ASSERT_FALSE(bob.isEmpty());
    // Missing, wrong, foreign and non-string tokens, for names that exist and one that does not.
    // The last row also has an unknown plan, yet must get the login error and not the plan error.
    const QJsonObject refusals[] = {
        {{"u", "alice"}, {"plan", "g5"}},
        {{"u", "alice"}, {"plan", "g5"}, {"token", ""}},
        {{"u", "alice"}, {"plan", "g5"}, {"token", QString(64, u'0')}},
        {{"u", "alice"}, {"plan", "g5"}, {"token", bob}},  // someone else's
        {{"u", "alice"}, {"plan", "g5"}, {"token", 42}},
        {{"u", "nobody"}, {"plan", "g5"}},
        {{"u", "nobody"}, {"plan", "g5"}, {"token", alice}},
        {{"u", "nobody"}, {"plan", "g7"}, {"token", QString(64, u'0')}},
    };
    std::optional<std::pair<int, QByteArray>> first;
    for (const QJsonObject& body : refusals) {
        SCOPED_TRACE(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
        const auto answer =
            svc->http("POST", svc->base() + "/pay/create", QJsonDocument(body).toJson());
        EXPECT_EQ(answer.first, 401);
        EXPECT_EQ(asJson(answer.second).value("err").toString(),
                  QString::fromUtf8("登录已失效，请重新登录"));
        // The first answer becomes the yardstick, and each later one must match it in both status
        // and body.
        if (!first) first = answer;
        EXPECT_EQ(answer, *first);  // the same bytes, whatever the name
    }
    // The name may be typed in another case; the token decides.
    const QJsonObject ok = asJson(
        svc->http("POST", svc->base() + "/pay/create",
                  QJsonDocument(QJsonObject{{"u", "ALICE"}, {"plan", "g1"}, {"token", alice}})
                      .toJson())
            .second);
    EXPECT_EQ(ok.value("ok"), true);
    // A logged-out token buys nothing.
    WsClient c(svc->tls());
    ASSERT_TRUE(c.open(svc->wsUrl("auth=1")));
    c.send({{"t", "logout"}, {"token", alice}});
    // Wait for the reply before posting: the order goes over a separate HTTP connection and could
    // otherwise arrive before the logout takes effect.
    ASSERT_EQ(c.next().value("t"), "done");
    const auto after = svc->http(
        "POST", svc->base() + "/pay/create",
        QJsonDocument(QJsonObject{{"u", "alice"}, {"plan", "g1"}, {"token", alice}}).toJson());
    EXPECT_EQ(after.first, 401);
}

TEST_F(Pay, ScanningAndConfirmingCreditsTheQuotaOnce) {
    const QJsonObject order = create(*svc, "alice", "g5");
    ASSERT_EQ(order.value("ok"), true);
    EXPECT_EQ(order.value("amount"), "10.00");
    EXPECT_EQ(order.value("gb"), 5);
    // The two keys are not interchangeable: "order" is what /pay/order looks up, "orderId" is what
    // pay-info and the confirm page take.
    const QString no = order.value("order").toString(), id = order.value("orderId").toString();
    // Random, URL-safe, and two different keys.
    const QRegularExpression hex("^[0-9a-f]{32}$");
    EXPECT_TRUE(hex.match(no).hasMatch()) << no.toStdString();
    EXPECT_TRUE(hex.match(id).hasMatch()) << id.toStdString();
    EXPECT_NE(no, id);
    // This second order is never paid, so it adds nothing to the quota checked below.
    EXPECT_NE(create(*svc, "alice", "g5").value("order"), no);

    EXPECT_EQ(get(*svc, "/pay/order?id=" + no).value("status"), "pending");
    const QJsonObject info = get(*svc, "/api/order/pay-info?orderId=" + id);
    EXPECT_EQ(info.value("code"), 0);
    EXPECT_EQ(info.value("data").toObject().value("status"), "pending");

    // The code leads to this service's confirm page for this order.
    const QString link = scan(*svc, id);
    EXPECT_EQ(link, QString("https://127.0.0.1:%1/pay/confirm?id=%2").arg(svc->port()).arg(id));
    const auto [status, page] = svc->http("GET", link);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(page.contains("<form method=\"post\" action=\"/pay/confirm\">"));
    EXPECT_TRUE(page.contains(QString("name=\"id\" value=\"%1\"").arg(id).toUtf8()));
    EXPECT_TRUE(page.contains("alice"));
    EXPECT_EQ(quota(*svc, "alice", "pw-alice"), 1 * GB);  // looking pays nothing

    // The form's post, as a browser sends it.
    QNetworkAccessManager nam;
    // Here the id travels in a form body, while the other confirm posts put it in the query, so
    // both ways are covered.
    QNetworkRequest req{QUrl(svc->base() + "/pay/confirm")};
    req.setSslConfiguration(svc->tls());
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply* r = nam.post(req, "id=" + id.toLatin1());
    // If this gives up, the reply is still freed, as a child of nam.
    ASSERT_TRUE(pltest::waitUntil([&] { return r->isFinished(); }, 15000));
    EXPECT_TRUE(QString::fromUtf8(r->readAll()).contains(QString::fromUtf8("支付成功")));
    r->deleteLater();

    EXPECT_EQ(get(*svc, "/pay/order?id=" + no).value("status"), "paid");
    const QJsonObject paid = get(*svc, "/api/order/pay-info?orderId=" + id);
    EXPECT_EQ(paid.value("data").toObject().value("status"), "paid");
    EXPECT_FALSE(paid.value("data").toObject().contains("qrDataUrl"));
    // The starting 1 GB plus the plan's 5.
    EXPECT_EQ(quota(*svc, "alice", "pw-alice"), 6 * GB);

    // Confirming again, by page or by script, credits nothing more.
    const auto [again, againPage] = svc->http("POST", svc->base() + "/pay/confirm?id=" + id);
    // A repeated confirm is answered as a success with its own message, not as an error.
    EXPECT_EQ(again, 200);
    EXPECT_TRUE(againPage.contains("已经支付过了"));
    EXPECT_TRUE(svc->http("GET", link).second.contains("已经支付过了"));
    EXPECT_EQ(quota(*svc, "alice", "pw-alice"), 6 * GB);
    EXPECT_EQ(quota(*svc, "bob", "pw-bob"), 1 * GB);
}

TEST_F(Pay, PendingOrdersPerAccountAreLimited) {
    int made = 0;
    QJsonObject last;
    // The assignment inside the condition keeps the refused reply for the message check. Ten
    // orders succeed and the eleventh ends the loop; the cap of 12 lies above the limit, so a
    // service that refused nothing would give 12 and fail the test.
    for (int i = 0; i < 12 && (last = create(*svc, "bob", "g1")).value("ok").toBool(); ++i) ++made;
    EXPECT_EQ(made, 10);
    EXPECT_EQ(last.value("err").toString(),
              QString::fromUtf8("待支付的订单太多，请先完成或稍后再试"));
}

// Runs its own service, since the order lifetime and the plan file must be in place before the
// start and would upset the shared one.
TEST(PayConfigured, PlansFromTheDataFolderAndOrdersThatExpire) {
    ServiceProcess svc({"--order-ttl-s", "1"});
    ASSERT_TRUE(svc.addUser("carol", "pw-carol", "0"));
    QFile plans(svc.dataDir() + "/plans.json");
    ASSERT_TRUE(plans.open(QIODevice::WriteOnly));
    plans.write(R"({"plans":[{"id":"trial","gb":3,"price":"0.99","name":"体验包"}]})");
    // Closing flushes the buffered text, so the file is complete before the service starts.
    plans.close();
    ASSERT_TRUE(svc.start());

    const QJsonArray list = get(svc, "/pay/plans").value("plans").toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject().value("name").toString(), QString::fromUtf8("体验包"));
    EXPECT_EQ(create(svc, "carol", "g5").value("ok"), false);  // built-in plans are not sold here

    const QJsonObject order = create(svc, "carol", "trial");
    ASSERT_EQ(order.value("ok"), true);
    EXPECT_EQ(order.value("amount"), "0.99");
    const QString no = order.value("order").toString(), id = order.value("orderId").toString();
    // Orders live one second here, so five leaves room for a slow machine.
    ASSERT_TRUE(pltest::waitUntil(
        [&] { return get(svc, "/pay/order?id=" + no).value("status") == "expired"; }, 5000));
    const QJsonObject data = get(svc, "/api/order/pay-info?orderId=" + id).value("data").toObject();
    EXPECT_EQ(data.value("status"), "expired");
    EXPECT_FALSE(data.contains("qrDataUrl"));
    const auto [status, page] = svc.http("POST", svc.base() + "/pay/confirm?id=" + id);
    // An expired order answers 410, unlike the 404 for an unknown one, to the post as well as to
    // the page view below.
    EXPECT_EQ(status, 410);
    EXPECT_TRUE(page.contains("超过有效期"));
    EXPECT_EQ(svc.http("GET", svc.base() + "/pay/confirm?id=" + id).first, 410);
    // Carol began with 0, so any credit from the late confirm would show.
    EXPECT_EQ(quota(svc, "carol", "pw-carol"), 0);
}
