// The account side of the client against the real service, with the secret
// store on a private keyring: login, the saved login across a restart,
// validation refused or unreachable, redeem, password, nickname, avatars,
// logging out.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QPainter>
#include <QSettings>

#include "AccountTexts.h"
#include "Clients.h"
#include "Images.h"
#include "Log.h"
#include "Palette.h"

namespace pltest {
namespace {

const QString NOWHERE = "none", NOWHERE_OUT = "none";

QColor colorOf(const QWidget* w) {
    return w->palette().color(QPalette::WindowText);
}

class Account : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        ASSERT_TRUE(svc.addUser("alice", "secret1", "10"));
    }

    // Waits until the balance line leaves "登录中…".
    static bool loginAnswered(LocalClient& c) {
        return waitUntil([&] { return c.app->accounts().card().quotaLabel->text() != "登录中…"; }, 20000);
    }
    static bool loggedIn(LocalClient& c) {
        return waitUntil([&] { return !c.app->accounts().account().token.isEmpty() && c.status() == "已登录"; },
                         20000);
    }
    static bool msgIs(LocalClient& c, const QString& text) {
        return waitUntil([&] { return c.app->accounts().card().acctMsg->text() == text; }, 20000);
    }
    static QString settingsFileText() {
        QFile f(QSettings(pl::ORG_NAME, pl::APP_NAME).fileName());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    ServiceProcess svc;
};

TEST_F(Account, LoginRightWrongAndThrottled) {
    LocalClient c(svc, "me", NOWHERE, NOWHERE_OUT);
    const pl::AccountCard& a = c.app->accounts().card();

    c.login("alice", "");  // nothing typed: refused here, nothing sent
    EXPECT_EQ(a.quotaLabel->text(), "先填账号和密码");
    EXPECT_EQ(colorOf(a.quotaLabel), pl::PINK());

    c.login("alice", "wrong-one");
    ASSERT_TRUE(loginAnswered(c));
    const QString refusal = a.quotaLabel->text();
    EXPECT_FALSE(refusal.isEmpty());
    EXPECT_EQ(colorOf(a.quotaLabel), pl::PINK());
    EXPECT_EQ(a.whoLabel->text(), refusal);
    EXPECT_TRUE(c.app->accounts().account().token.isEmpty());

    c.login(" alice\t", "secret1");  // spaces and tabs around the name do not count
    ASSERT_TRUE(loggedIn(c));
    EXPECT_EQ(a.quotaLabel->text(), "余额：10.00 GB");
    EXPECT_EQ(colorOf(a.quotaLabel), pl::OKC());
    EXPECT_EQ(a.acctMsg->text(), "登录成功");
    EXPECT_EQ(c.settings().user(), "alice");

    // Guessing stops after a few tries.
    bool throttled = false;
    for (int i = 0; i < 12 && !throttled; ++i) {
        c.login("alice", "guess" + QString::number(i));
        ASSERT_TRUE(loginAnswered(c));
        throttled = a.quotaLabel->text().contains("尝试太频繁");
    }
    EXPECT_TRUE(throttled) << a.quotaLabel->text().toStdString();
}

TEST_F(Account, SavedLoginSurvivesARestartAndIsValidated) {
    QString token;
    {
        LocalClient first(svc, "me", NOWHERE, NOWHERE_OUT, {true, true});
        first.login("alice", "secret1");
        ASSERT_TRUE(loggedIn(first));
        token = first.app->accounts().account().token;
        ASSERT_TRUE(first.secrets().flush());
    }
    // The token lives in the keychain only: not in the settings file, not in the log.
    EXPECT_FALSE(settingsFileText().contains(token));
    QFile log(QString::fromStdString(pl::logPath()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_FALSE(log.readAll().contains(token.toUtf8()));

    {
        LocalClient again(svc, "me", NOWHERE, NOWHERE_OUT, {false, true});
        // Restored right after start, before the service has answered.
        EXPECT_TRUE(waitUntil([&] { return again.app->accounts().account().token == token; }));
        ASSERT_TRUE(loggedIn(again));
        EXPECT_EQ(again.app->accounts().card().acctMsg->text(), "");  // a validation is not a new login
        again.app->accounts().open();
        EXPECT_EQ(again.app->accounts().card().acctTitle->text(), "账号");
        EXPECT_EQ(again.app->accounts().card().card->height(), 448);
    }

    // The service unreachable: the saved login stays for the next try.
    svc.stop();
    {
        LocalClient offline(svc, "me", NOWHERE, NOWHERE_OUT, {false, true});
        ASSERT_TRUE(waitUntil(
            [&] { return offline.app->accounts().card().acctMsg->text().startsWith("连不上账号服务："); }, 20000))
            << offline.app->accounts().card().acctMsg->text().toStdString();
        EXPECT_EQ(offline.app->accounts().account().token, token);
        EXPECT_EQ(offline.secrets().value(pl::KEY_TOKEN), token);
        // A service whose database is away answers busy: that is no verdict
        // on the sign-in either.
        offline.app->accounts().onLoginResult(false, "服务器忙，请稍后再试", "", "", 0, 0);
        EXPECT_EQ(offline.app->accounts().account().token, token);
        EXPECT_EQ(offline.secrets().value(pl::KEY_TOKEN), token);
    }

    // The service refusing the token ends the saved login but remembers the name.
    ASSERT_TRUE(svc.start(svc.port()));
    {
        pl::SecretStore store([](std::string_view) {});
        store.load();
        store.set(pl::KEY_TOKEN, "not-a-token");
        ASSERT_TRUE(store.flush());
    }
    {
        LocalClient refused(svc, "me", NOWHERE, NOWHERE_OUT, {false, true});
        ASSERT_TRUE(msgIs(refused, "登录已失效，请重新登录"))
            << refused.app->accounts().card().acctMsg->text().toStdString() << " / "
            << refused.app->accounts().account().token.toStdString();
        EXPECT_TRUE(refused.app->accounts().account().token.isEmpty());
        EXPECT_TRUE(refused.secrets().value(pl::KEY_TOKEN).isEmpty());
        EXPECT_EQ(refused.settings().user(), "alice");
        EXPECT_EQ(refused.app->accounts().card().whoLabel->text(), "上次登录：alice");
        EXPECT_EQ(refused.settings().quota(), 0);
    }
}

TEST_F(Account, RedeemPasswordNicknameAndAvatars) {
    ASSERT_EQ(svc.admin({"code", "add", "GIFT5", "--gb", "5", "--uses", "3"}), 0);
    LocalClient c(svc, "me", NOWHERE, NOWHERE_OUT);
    pl::AppDelegate& d = *c.app;
    const pl::AccountCard& a = d.accounts().card();
    d.accounts().redeem();
    EXPECT_EQ(a.acctMsg->text(), "先登录再兑换");
    c.login("alice", "secret1");
    ASSERT_TRUE(loggedIn(c));
    d.accounts().open();  // asks for the presets and validates at once
    ASSERT_TRUE(waitUntil([&] { return a.avStack->findChildren<QPushButton*>().size() == 6; }));
    EXPECT_FALSE(d.accounts().account().token.isEmpty());

    a.edCode->setText("  GIFT5 ");
    d.accounts().redeem();
    ASSERT_TRUE(waitUntil([&] { return a.acctMsg->text().startsWith("兑换成功"); }));
    EXPECT_EQ(colorOf(a.acctMsg), pl::OKC());
    EXPECT_EQ(a.quotaLabel->text(), "余额：15.00 GB");
    EXPECT_TRUE(a.edCode->text().isEmpty());
    a.edCode->setText("GIFT5");
    d.accounts().redeem();
    ASSERT_TRUE(waitUntil([&] { return a.acctMsg->text() != "兑换中…"; }));
    EXPECT_EQ(colorOf(a.acctMsg), pl::PINK());
    EXPECT_EQ(a.quotaLabel->text(), "余额：15.00 GB");

    a.edOld->setText("secret1");
    a.edNew->setText("短短短短短");  // five characters: refused here
    d.accounts().changePassword();
    EXPECT_EQ(a.acctMsg->text(), "新密码至少 6 位");
    a.edNew->setText("新密码😀ab");  // six as a reader counts them
    d.accounts().changePassword();
    ASSERT_TRUE(waitUntil([&] { return a.acctMsg->text() != "修改中…"; }));
    EXPECT_EQ(colorOf(a.acctMsg), pl::OKC()) << a.acctMsg->text().toStdString();
    EXPECT_TRUE(a.edOld->text().isEmpty());

    a.edNickNew->setText("   ");
    d.accounts().setNickname();
    EXPECT_EQ(a.acctMsg->text(), "先填新昵称");
    a.edNickNew->setText("一二三四五六七八九十一二三");  // 13
    d.accounts().setNickname();
    ASSERT_TRUE(waitUntil([&] { return a.acctMsg->text() != "正在修改昵称…"; }));
    EXPECT_NE(d.window().views().edName->text(), "一二三四五六七八九十一二三");
    a.edNickNew->setText(" 小明 ");
    d.accounts().setNickname();
    ASSERT_TRUE(waitUntil([&] { return d.window().views().edName->text() == "小明"; }));
    EXPECT_EQ(c.settings().nick(), "小明");
    EXPECT_TRUE(a.whoLabel->text().startsWith("小明"));

    a.avStack->findChildren<QPushButton*>().at(2)->click();
    ASSERT_TRUE(waitUntil([&] { return !d.accounts().account().myAv.isEmpty(); }));
    const auto preset = pl::imgFromB64(d.accounts().account().myAv);
    ASSERT_TRUE(preset);
    // The picture the third button shows.
    const QPushButton* third = a.avStack->findChildren<QPushButton*>().at(2);
    auto shown = [](const QIcon& icon) {
        return icon.pixmap(34, 34).toImage().convertToFormat(QImage::Format_RGBA8888);
    };
    EXPECT_EQ(shown(QIcon(QPixmap::fromImage(*preset))), shown(third->icon()));
    // The header shows the picture instead of the letter.
    EXPECT_TRUE(waitUntil([&] { return d.window().views().markAv->isVisible(); }));
    EXPECT_FALSE(d.window().views().markGlyph->isVisible());

    // Own picture: 300 × 200, red | green | blue thirds, through the file dialog.
    QImage picture(300, 200, QImage::Format_RGB32);
    QPainter p(&picture);
    p.fillRect(0, 0, 100, 200, Qt::red);
    p.fillRect(100, 0, 100, 200, Qt::green);
    p.fillRect(200, 0, 100, 200, Qt::blue);
    p.end();
    QTemporaryDir dir;
    const QString path = dir.filePath("me.png");
    ASSERT_TRUE(picture.save(path));
    const QString before = d.accounts().account().myAv;
    d.accounts().uploadAvatar();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* f = qobject_cast<QFileDialog*>(w); f && f->isVisible()) dialog = f;
        return dialog != nullptr;
    }));
    dialog->selectFile(path);
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(waitUntil([&] { return d.accounts().account().myAv != before; }));
    const auto mine = pl::imgFromB64(d.accounts().account().myAv);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->size(), QSize(128, 128));
    // The middle square (x 50..250) keeps a red and a blue quarter around the green half.
    EXPECT_EQ(mine->pixelColor(10, 64).rgb(), QColor(Qt::red).rgb());
    EXPECT_EQ(mine->pixelColor(64, 64).rgb(), QColor(Qt::green).rgb());
    EXPECT_EQ(mine->pixelColor(118, 64).rgb(), QColor(Qt::blue).rgb());
    EXPECT_EQ(c.settings().avatar(), d.accounts().account().myAv);

    // Logging out keeps the name and the picture, forgets the token.
    d.accounts().logout();
    EXPECT_TRUE(d.accounts().account().token.isEmpty());
    EXPECT_TRUE(c.secrets().value(pl::KEY_TOKEN).isEmpty());
    EXPECT_EQ(a.whoLabel->text(), "上次登录：alice");
    EXPECT_EQ(a.acctMsg->text(), "已退出登录");
    EXPECT_EQ(c.status(), "未连接");
    EXPECT_EQ(a.acctTitle->text(), "登录 Vantre 账号");
    EXPECT_EQ(a.card->height(), 300);
    EXPECT_FALSE(c.settings().avatar().isEmpty());
}

// Logging out ends the token at the service as well; with the service out
// of reach the client still forgets it, and says nothing about the failure.
TEST_F(Account, LoggingOutEndsTheTokenAtTheServiceOrAtLeastHere) {
    LocalClient c(svc, "me", NOWHERE, NOWHERE_OUT, {true, true});
    pl::AppDelegate& d = *c.app;
    c.login("alice", "secret1");
    ASSERT_TRUE(loggedIn(c));
    const QString token = d.accounts().account().token;
    d.accounts().logout();
    EXPECT_TRUE(d.accounts().account().token.isEmpty());
    auto stillGood = [&] {
        WsClient probe(svc.tls());
        EXPECT_TRUE(probe.open(svc.wsUrl("auth=1")));
        probe.send({{"t", "me"}, {"token", token}});
        return probe.next(10000).value("t") == "ok";
    };
    EXPECT_TRUE(waitUntil([&] { return !stillGood(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return !d.accounts().waiting(); }));
    EXPECT_EQ(d.accounts().card().acctMsg->text(), "已退出登录");  // the service's answer shows nowhere

    c.login("alice", "secret1");
    ASSERT_TRUE(loggedIn(c));
    svc.stop();
    d.accounts().logout();
    EXPECT_TRUE(d.accounts().account().token.isEmpty());
    EXPECT_TRUE(c.secrets().value(pl::KEY_TOKEN).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !d.accounts().waiting(); }, 20000));
    EXPECT_EQ(d.accounts().card().acctMsg->text(), "已退出登录");
    EXPECT_EQ(d.accounts().card().whoLabel->text(), "上次登录：alice");
}

TEST(AccountTexts, Balance) {
    const double GB = 1073741824.0;
    EXPECT_EQ(pl::balanceText(0), "余额：0.00 GB");
    EXPECT_EQ(pl::balanceText(1.5 * GB), "余额：1.50 GB");
    EXPECT_EQ(pl::balanceText(1023.999 * GB), "余额：1024.00 GB");
    EXPECT_EQ(pl::balanceText(1024 * GB), "余额：无限");
    EXPECT_EQ(pl::perceivedLength("新密码😀ab"), 6);
    EXPECT_EQ(pl::perceivedLength("e\u0301"), 1);
}

TEST(AvatarImages, CropScaleAndDecode) {
    QImage tall(100, 300, QImage::Format_RGB32);
    tall.fill(Qt::yellow);
    const auto text = pl::b64Avatar(tall);
    ASSERT_TRUE(text);
    ASSERT_TRUE(pl::imgFromB64(*text));
    EXPECT_EQ(pl::imgFromB64(*text)->size(), QSize(128, 128));
    EXPECT_TRUE(pl::dataURLImage("data:image/png;base64," + *text));
    EXPECT_FALSE(pl::imgFromB64(""));
    EXPECT_FALSE(pl::imgFromB64("not base64!"));
    EXPECT_FALSE(pl::imgFromB64(QString("aGVsbG8=")));  // base64, but not a picture
    EXPECT_FALSE(pl::b64Avatar(QImage()));
}

}  // namespace
}  // namespace pltest
