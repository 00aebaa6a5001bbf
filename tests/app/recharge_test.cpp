// Buying traffic against the real service and its simulated gateway: the
// plans, a whole purchase paid through the link in the QR code the window
// shows, an order that expires, and a pick that replaces an earlier one.
// Everything is read from the windows, as a user sees it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QUrlQuery>

#include "Clients.h"
#include "Palette.h"
#include "QrRead.h"
#include "RechargeController.h"

namespace pltest {
namespace {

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
    static QWidget* window(pl::AppDelegate& d) { return d.recharge().window(); }
    static std::vector<pl::PillButton*> planButtons(pl::AppDelegate& d) {
        std::vector<pl::PillButton*> out;
        waitUntil([&] {
            // The window's only buttons are its plans.
            out.clear();
            for (auto* b : window(d)->findChildren<pl::PillButton*>()) out.push_back(b);
            return !out.empty();
        });
        return out;
    }
    static pl::PillButton* plan(pl::AppDelegate& d, const QString& id) {
        for (auto* b : planButtons(d))
            if (b->objectName() == id) return b;
        return nullptr;
    }
    static pl::Label* label(pl::AppDelegate& d, const char* name) {
        return window(d)->findChild<pl::Label*>(name);
    }
    static QString amount(pl::AppDelegate& d) { return label(d, "payAmount")->text(); }
    static QString tip(pl::AppDelegate& d) { return label(d, "payTip")->text(); }
    static QString accountLine(pl::AppDelegate& d) { return label(d, "payAccount")->text(); }
    static QImage qrImage(pl::AppDelegate& d) {
        return window(d)->findChild<pl::ImageView*>()->image();
    }
    // The link in the QR code on show, as a payer's phone reads it; empty
    // while none is shown.
    static QString scannedLink(pl::AppDelegate& d) {
        const QImage img = qrImage(d);
        if (img.isNull()) return {};
        const QStringList texts = readQr(img);
        return texts.size() == 1 ? texts[0] : QString();
    }
    // Some label of the client reads `text` (the account card's lines).
    static bool shows(const QString& text) {
        for (QWidget* w : QApplication::allWidgets())
            if (auto* l = qobject_cast<pl::Label*>(w); l && l->text() == text) return true;
        return false;
    }
    // The payer's phone submits the confirm page the link leads to.
    int pay(const QString& link) {
        const QString id = QUrlQuery(QUrl(link)).queryItemValue("id", QUrl::FullyDecoded);
        return svc->http("POST", link, "id=" + QUrl::toPercentEncoding(id)).first;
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
        pl::AppDelegate& d = *c.app;
        d.recharge().open();
        ASSERT_TRUE(window(d) && window(d)->isVisible());
        EXPECT_EQ(window(d)->windowTitle(), "充值流量");
        const auto buttons = planButtons(d);
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0]->text(), "三 GB 尝鲜  ¥6.00");
        EXPECT_EQ(buttons[1]->geometry(), QRect(230, 72, 200, 36));
        EXPECT_EQ(accountLine(d), "未登录 · 可先看套餐，登录后再扫码");

        // Signed out: a pick explains instead of ordering.
        buttons[0]->click();
        EXPECT_EQ(tip(d), "先登录账号，再回来扫这一档的码");
        EXPECT_EQ(amount(d), "—");
        EXPECT_TRUE(shows("充值前请先登录账号（现在可以先看套餐）"));
        EXPECT_TRUE(qrImage(d).isNull());
    }
    svc->stop();  // unreachable: the five built-in plans, two to a row
    LocalClient c(*svc, "me", "none", "none");
    c.app->recharge().open();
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
    std::vector<qint64> credited;  // what the window reports as paid
    QObject::connect(&d.recharge(), &pl::RechargeController::credited,
                     [&](qint64 gb) { credited.push_back(gb); });
    d.recharge().open();
    EXPECT_EQ(accountLine(d), "账号 alice   当前 余额：10.00 GB");
    pl::PillButton* five = plan(d, "g5");
    ASSERT_TRUE(five);
    five->click();
    ASSERT_TRUE(waitUntil([&] { return !scannedLink(d).isEmpty(); }, 10000)) << tip(d).toStdString();
    EXPECT_FALSE(label(d, "qrph")->isVisible());
    EXPECT_EQ(amount(d), "¥ 10.00    5 GB");
    EXPECT_EQ(tip(d), "请用微信/支付宝扫码，付完自动到账");
    const QString link = scannedLink(d);
    EXPECT_EQ(QUrl(link).path(), "/pay/confirm") << link.toStdString();

    EXPECT_EQ(pay(link), 200);
    EXPECT_EQ(pay(link), 200);  // a second confirmation pays nothing more
    ASSERT_TRUE(waitUntil([&] { return amount(d) == "支付成功  +5 GB"; }, 10000))
        << amount(d).toStdString();
    EXPECT_EQ(tip(d), "已到账，余额自动更新");
    EXPECT_EQ(pl::OKC(), label(d, "payAmount")->palette().color(QPalette::WindowText));
    EXPECT_TRUE(shows("充值成功：+5 GB"));
    EXPECT_EQ(accountLine(d), "账号 alice   当前 余额：15.00 GB");
    EXPECT_TRUE(shows("余额：15.00 GB"));
    EXPECT_EQ(credited, std::vector<qint64>{5});

    // Opening the window again checks the account with the service: its own
    // figures agree, the order was credited once.
    d.recharge().open();
    EXPECT_EQ(amount(d), "—");
    EXPECT_TRUE(scannedLink(d).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !d.accounts().waiting(); }));
    EXPECT_EQ(accountLine(d), "账号 alice   当前 余额：15.00 GB");
    EXPECT_TRUE(shows("余额：15.00 GB"));
    EXPECT_EQ(credited, std::vector<qint64>{5});
}

TEST_F(Recharge, ALaterPickReplacesTheOrderAndLateRepliesChangeNothing) {
    start();
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.recharge().open();
    plan(d, "g1")->click();
    ASSERT_TRUE(waitUntil([&] { return !scannedLink(d).isEmpty(); }));
    const QString first = scannedLink(d);
    plan(d, "g20")->click();
    QString second;
    ASSERT_TRUE(waitUntil([&] {
        second = scannedLink(d);
        return !second.isEmpty() && second != first;
    }));
    EXPECT_EQ(amount(d), "¥ 40.00    20 GB");

    EXPECT_EQ(pay(first), 200);  // the abandoned order gets paid elsewhere
    waitUntil([] { return false; }, 3500);  // more than one poll
    EXPECT_EQ(amount(d), "¥ 40.00    20 GB");
    EXPECT_EQ(scannedLink(d), second);
    EXPECT_TRUE(shows("余额：10.00 GB"));  // nothing credited here for it

    // Closing the window stops the poll: a payment then goes unseen here.
    window(d)->close();
    EXPECT_EQ(pay(second), 200);
    waitUntil([] { return false; }, 3500);
    EXPECT_EQ(amount(d), "¥ 40.00    20 GB");
}

// Closing and reopening the window starts afresh: an order asked for before
// that is not taken up when its reply arrives.
TEST_F(Recharge, ReopeningForgetsAnOrderStillBeingMade) {
    start();
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.recharge().open();
    plan(d, "g1")->click();  // its reply cannot arrive before the event loop runs
    window(d)->close();
    d.recharge().open();
    waitUntil([] { return false; }, 2000);
    EXPECT_EQ(amount(d), "—");
    EXPECT_EQ(tip(d), "支持微信 / 支付宝 / 云闪付 扫码");
    EXPECT_TRUE(qrImage(d).isNull());
    EXPECT_TRUE(label(d, "qrph")->isVisible());
}

// An order is placed with the login's token: once the service has ended
// that login, the window says so instead of making an order.
TEST_F(Recharge, AnEndedLoginPlacesNoOrder) {
    start();
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.recharge().open();
    // Opening the window checks the login; it is ended after that check.
    ASSERT_TRUE(waitUntil([&] { return !d.accounts().waiting(); }));
    const QString token = c->secrets().value(pl::KEY_TOKEN);
    ASSERT_FALSE(token.isEmpty());
    {
        WsClient other(svc->tls());
        ASSERT_TRUE(other.open(svc->wsUrl("auth=1")));
        other.send({{"t", "logout"}, {"token", token}});  // ended elsewhere
        ASSERT_EQ(other.next(10000).value("t"), "done");
    }
    plan(d, "g5")->click();
    ASSERT_TRUE(waitUntil([&] { return tip(d) == "登录已失效，请重新登录"; }, 10000))
        << tip(d).toStdString();
    EXPECT_EQ(amount(d), "—");
    EXPECT_TRUE(qrImage(d).isNull());
}

TEST_F(Recharge, AnExpiredOrderEnds) {
    start({"--order-ttl-s", "1"});
    auto c = signedIn();
    pl::AppDelegate& d = *c->app;
    d.recharge().open();
    plan(d, "g1")->click();
    ASSERT_TRUE(waitUntil([&] { return amount(d) == "订单已失效"; }, 15000))
        << amount(d).toStdString();
    EXPECT_EQ(label(d, "qrph")->text(), "订单已失效");
    EXPECT_TRUE(label(d, "qrph")->isVisible());
    EXPECT_TRUE(qrImage(d).isNull());
    EXPECT_EQ(tip(d), "这笔订单已失效（可能已在别处支付或超过有效期），重新点一档套餐");
    EXPECT_EQ(pl::PINK(), label(d, "payAmount")->palette().color(QPalette::WindowText));
    // The dead order is dropped: no later poll brings anything back.
    waitUntil([] { return false; }, 3000);
    EXPECT_EQ(amount(d), "订单已失效");
}

}  // namespace
}  // namespace pltest
