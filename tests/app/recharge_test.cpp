// Buying traffic against the real service and its simulated gateway: the
// plans, a whole purchase confirmed through the gateway's page, an order
// that expires, and a pick that replaces an earlier one.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include "AccountTexts.h"
#include "Clients.h"
#include "Palette.h"

namespace pltest {
namespace {

constexpr double GB = 1073741824.0;

class Recharge : public ::testing::Test {
protected:
    void start(QStringList extra = {}) {
        svc = std::make_unique<ServiceProcess>(extra);
        ASSERT_TRUE(svc->start());
        ASSERT_TRUE(svc->addUser("alice", "secret1", "10"));
    }
    std::unique_ptr<LocalClient> signedIn() {
        auto c = std::make_unique<LocalClient>(*svc, "me", "none", "none");
        c->login("alice", "secret1");
        EXPECT_TRUE(c->waitStatus("已登录"));
        return c;
    }
    static std::vector<pl::PillButton*> planButtons(pl::AppDelegate& d) {
        std::vector<pl::PillButton*> out;
        waitUntil([&] {
            out.clear();
            if (d.payUi.plans)
                for (auto* b : d.payUi.plans->findChildren<pl::PillButton*>()) out.push_back(b);
            return !out.empty();
        });
        return out;
    }
    static pl::PillButton* plan(pl::AppDelegate& d, const QString& id) {
        for (auto* b : planButtons(d))
            if (b->objectName() == id) return b;
        return nullptr;
    }
    // The gateway's confirm page, as a payer's phone would submit it.
    int confirm(const QString& orderId) {
        return svc->http("POST", svc->base() + "/pay/confirm?id=" + orderId, "id=" + orderId.toUtf8())
            .first;
    }

    std::unique_ptr<ServiceProcess> svc;
};

TEST_F(Recharge, PlansFromTheServiceOrBuiltIn) {
    svc = std::make_unique<ServiceProcess>();
    QFile plans(QDir(svc->dataDir()).filePath("plans.json"));
    ASSERT_TRUE(plans.open(QIODevice::WriteOnly));
    plans.write(R"([{"id":"t3","gb":3,"price":"6.00","name":"三 GB 尝鲜"},
                    {"id":"t30","gb":30,"price":"55.00","name":"30 GB"}])");
    plans.close();
    ASSERT_TRUE(svc->start());
    {
        LocalClient c(*svc, "me", "none", "none");
        c.app->openRecharge();
        const auto buttons = planButtons(*c.app);
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0]->text(), "三 GB 尝鲜  ¥6.00");
        EXPECT_EQ(buttons[1]->geometry(), QRect(230, 72, 200, 36));
        EXPECT_EQ(c.app->payUi.me->text(), "未登录 · 可先看套餐，登录后再扫码");

        // Signed out: a pick explains instead of ordering.
        buttons[0]->click();
        EXPECT_EQ(c.app->payUi.tip->text(), "先登录账号，再回来扫这一档的码");
        EXPECT_EQ(c.app->acct.acctMsg->text(), "充值前请先登录账号（现在可以先看套餐）");
        EXPECT_TRUE(c.app->pay.order.isEmpty());
    }
    svc->stop();  // unreachable: the five built-in plans, two to a row
    LocalClient c(*svc, "me", "none", "none");
    c.app->openRecharge();
    const auto buttons = planButtons(*c.app);
    ASSERT_EQ(buttons.size(), 5u);
    EXPECT_EQ(buttons[0]->text(), "1 GB  ¥2.00");
    EXPECT_EQ(buttons[0]->geometry(), QRect(18, 72, 200, 36));
    EXPECT_EQ(buttons[1]->geometry(), QRect(230, 72, 200, 36));
    EXPECT_EQ(buttons[2]->geometry(), QRect(18, 118, 200, 36));
    EXPECT_EQ(buttons[4]->geometry(), QRect(18, 164, 200, 36));
    EXPECT_EQ(buttons[4]->objectName(), "g50");
}

TEST_F(Recharge, AWholePurchaseCreditsExactlyOnce) {
    start();
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.openRecharge();
    EXPECT_EQ(d.payUi.me->text(), "账号 alice   当前 余额：10.00 GB");
    pl::PillButton* five = plan(d, "g5");
    ASSERT_TRUE(five);
    five->click();
    ASSERT_TRUE(waitUntil([&] { return !d.payUi.qr->image().isNull(); }, 10000))
        << d.payUi.tip->text().toStdString();
    EXPECT_FALSE(d.payUi.placeholder->isVisible());
    EXPECT_EQ(d.payUi.amt->text(), "¥ 10.00    5 GB");
    EXPECT_EQ(d.payUi.tip->text(), "请用微信/支付宝扫码，付完自动到账");
    const QString orderId = d.pay.orderId;
    ASSERT_FALSE(orderId.isEmpty());

    EXPECT_EQ(confirm(orderId), 200);
    EXPECT_EQ(confirm(orderId), 200);  // a second confirmation pays nothing more
    ASSERT_TRUE(waitUntil([&] { return d.payUi.amt->text() == "支付成功  +5 GB"; }, 10000))
        << d.payUi.amt->text().toStdString();
    EXPECT_EQ(d.payUi.tip->text(), "已到账，余额自动更新");
    EXPECT_EQ(d.acct.acctMsg->text(), "充值成功：+5 GB");
    EXPECT_TRUE(d.pay.order.isEmpty());
    // The service's own figures arrive through "me" and agree.
    ASSERT_TRUE(waitUntil([&] { return d.account.quotaB == 15 * GB; }));
    d.auth.me(d.account.token);
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(d.account.quotaB, 15 * GB);
    EXPECT_EQ(d.acct.quotaLabel->text(), "余额：15.00 GB");
}

TEST_F(Recharge, ALaterPickReplacesTheOrderAndLateRepliesChangeNothing) {
    start();
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.openRecharge();
    plan(d, "g1")->click();
    ASSERT_TRUE(waitUntil([&] { return !d.pay.orderId.isEmpty(); }));
    const QString first = d.pay.orderId;
    plan(d, "g20")->click();
    ASSERT_TRUE(waitUntil([&] { return !d.pay.orderId.isEmpty() && d.pay.orderId != first; }));
    EXPECT_EQ(d.payUi.amt->text(), "¥ 40.00    20 GB");

    EXPECT_EQ(confirm(first), 200);  // the abandoned order gets paid elsewhere
    waitUntil([] { return false; }, 3500);  // more than one poll
    EXPECT_EQ(d.payUi.amt->text(), "¥ 40.00    20 GB");
    EXPECT_FALSE(d.pay.orderId.isEmpty());
    EXPECT_EQ(d.account.quotaB, 10 * GB);  // nothing credited here for it

    // Closing the window stops the poll: a payment then goes unseen here.
    d.payUi.win->close();
    EXPECT_EQ(confirm(d.pay.orderId), 200);
    waitUntil([] { return false; }, 3500);
    EXPECT_NE(d.payUi.amt->text(), "支付成功  +20 GB");
}

// Closing and reopening the window starts afresh: an order asked for before
// that is not taken up when its reply arrives.
TEST_F(Recharge, ReopeningForgetsAnOrderStillBeingMade) {
    start();
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.openRecharge();
    plan(d, "g1")->click();  // its reply cannot arrive before the event loop runs
    d.payUi.win->close();
    d.openRecharge();
    waitUntil([] { return false; }, 2000);
    EXPECT_TRUE(d.pay.orderId.isEmpty());
    EXPECT_EQ(d.payUi.amt->text(), "—");
    EXPECT_TRUE(d.payUi.qr->image().isNull());
}

// An order is placed with the login's token: once the service has ended
// that login, the window says so instead of making an order.
TEST_F(Recharge, AnEndedLoginPlacesNoOrder) {
    start();
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.openRecharge();
    // Opening the window checks the login; it is ended after that check.
    ASSERT_TRUE(waitUntil([&] { return d.auth.pendingRequests().isEmpty(); }));
    ASSERT_FALSE(d.account.token.isEmpty());
    {
        WsClient other(svc->tls());
        ASSERT_TRUE(other.open(svc->wsUrl("auth=1")));
        other.send({{"t", "logout"}, {"token", d.account.token}});  // ended elsewhere
        ASSERT_EQ(other.next(10000).value("t"), "done");
    }
    plan(d, "g5")->click();
    ASSERT_TRUE(waitUntil([&] { return d.payUi.tip->text() == "登录已失效，请重新登录"; }, 10000))
        << d.payUi.tip->text().toStdString();
    EXPECT_TRUE(d.pay.orderId.isEmpty());
    EXPECT_TRUE(d.payUi.qr->image().isNull());
}

TEST_F(Recharge, AnExpiredOrderEnds) {
    start({"--order-ttl-s", "1"});
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.openRecharge();
    plan(d, "g1")->click();
    ASSERT_TRUE(waitUntil([&] { return d.payUi.amt->text() == "订单已失效"; }, 15000))
        << d.payUi.amt->text().toStdString();
    EXPECT_EQ(d.payUi.placeholder->text(), "订单已失效");
    EXPECT_TRUE(d.payUi.placeholder->isVisible());
    EXPECT_EQ(d.payUi.tip->text(), "这笔订单已失效（可能已在别处支付或超过有效期），重新点一档套餐");
    EXPECT_EQ(pl::PINK(), d.payUi.amt->palette().color(QPalette::WindowText));
    EXPECT_TRUE(d.pay.order.isEmpty() && d.pay.orderId.isEmpty());
}

}  // namespace
}  // namespace pltest
