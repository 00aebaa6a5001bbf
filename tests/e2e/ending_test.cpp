// A call the service ends, as a guest's application meets it: the real
// controller on a private PipeWire graph, the real service, and an owner who
// dissolves the room, leaves it for good or runs out of traffic.
#include <gtest/gtest.h>

#include <QFile>

#include "Clients.h"
#include "Log.h"
#include "Relay.h"

namespace pltest {
namespace {

constexpr int kGraceMs = 300;
constexpr int kRounds = 3;

QByteArray frame(int frames) {
    QByteArray f(2 + frames * 6, 0x11);  // 24-bit integers at 48 kHz
    f[0] = 1;
    f[1] = 1;
    return f;
}

class Ending : public ::testing::Test {
protected:
    void SetUp() override {
        // A reconnect, were one armed, would come within about 120 ms.
        pl::Relay::setDelayScaleForTests(0.1);
        ASSERT_TRUE(svc.start());
        ASSERT_TRUE(svc.addUser("alice", "secret1"));
        aliceToken = svc.login("alice", "secret1").value("token").toString();
    }
    void TearDown() override { pl::Relay::setDelayScaleForTests(1); }

    static qint64 logSize() { return QFile(QString::fromStdString(pl::logPath())).size(); }
    static QString logSince(qint64 at) {
        QFile f(QString::fromStdString(pl::logPath()));
        if (!f.open(QIODevice::ReadOnly)) return {};
        f.seek(std::min(at, f.size()));
        return QString::fromUtf8(f.readAll());
    }
    std::unique_ptr<WsClient> openRoom(const QString& room, const QString& user,
                                       const QString& token) {
        auto o = std::make_unique<WsClient>(svc.tls());
        EXPECT_TRUE(o->open(svc.wsUrl(joinQuery(room, "pw", "owner", user, token))));
        EXPECT_EQ(o->nextOf("welcome").value("owner"), true);
        return o;
    }
    int joins() { return svc.status().value("room_joins").toInt(); }

    ServiceProcess svc{{"--owner-grace-ms", QString::number(kGraceMs)}};
    QString aliceToken;
};

struct Case {
    const char* type;
    const char* tip;  // the service's words for it
};

TEST_F(Ending, TheServicesWordStaysInThePillAndNothingReconnects) {
    const Case cases[] = {
        {"dissolved", "房主已解散房间"},
        {"closed", "房主已离开，房间已解散"},
        {"no_quota", "房主流量已用完，房间已关闭"},
    };
    LocalClient guest(svc, "guest", "PL Mic 2", "PL Speaker 2");
    pl::AppDelegate& g = *guest.app;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.type) + " " + std::to_string(round));
            const QString room = QStringLiteral("%1-%2").arg(c.type).arg(round);
            QString user = "alice", token = aliceToken;
            if (QString(c.type) == "no_quota") {
                // About 1 MB: a few seconds of the guest's own audio.
                user = QStringLiteral("tiny%1").arg(round);
                ASSERT_TRUE(svc.addUser(user, "secret", "0.001"));
                token = svc.login(user, "secret").value("token").toString();
            }
            const int joinsBefore = joins();
            auto owner = openRoom(room, user, token);
            guest.join(room, "pw");
            ASSERT_TRUE(guest.waitStatus("通话中")) << guest.status().toStdString();
            const qint64 logAt = logSize();

            if (QString(c.type) == "dissolved")
                owner->send({{"t", "close"}});
            else if (QString(c.type) == "closed")
                owner->close();
            else
                for (int i = 0; i < 10; ++i) owner->sendBinary(frame(960));  // and the owner's

            ASSERT_TRUE(guest.waitStatus("房间已解散", 10000)) << guest.status().toStdString();
            EXPECT_EQ(guest.tip(), c.tip);
            // Well past the moment an armed attempt would have run.
            waitUntil([] { return false; }, 800);
            EXPECT_EQ(guest.status(), "房间已解散");
            EXPECT_EQ(guest.tip(), c.tip);
            EXPECT_FALSE(g.inCall());
            EXPECT_EQ(g.window().views().btStart->text(), "开始通话");
            EXPECT_FALSE(g.accounts().card().card->window()->isVisible());
            EXPECT_EQ(joins() - joinsBefore, 2) << "a reconnect reached the service";
            const QString log = logSince(logAt);
            EXPECT_FALSE(log.contains("准备重连")) << log.toStdString();
            EXPECT_FALSE(log.contains("进房失败")) << log.toStdString();
        }
    }
}

}  // namespace
}  // namespace pltest
