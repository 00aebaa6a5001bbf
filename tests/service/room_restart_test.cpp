// Rooms across a restart of the service: the real binary, killed or stopped
// and started again on the same data folder and port, and real TLS clients.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <memory>

#include "ServiceFixture.h"

using pltest::joinQuery;
using pltest::ServiceProcess;
using pltest::waitUntil;
using pltest::WsClient;

namespace {

QByteArray frame(int frames) {
    QByteArray f(2 + frames * 6, 0x11);  // 24-bit integers at 48 kHz
    f[0] = 1;
    f[1] = 1;
    return f;
}

class RoomRestart : public ::testing::Test {
protected:
    void start(const QStringList& options) {
        svc = std::make_unique<ServiceProcess>(options);
        ASSERT_TRUE(svc->addUser("alice", "pw-alice"));
        ASSERT_TRUE(svc->start());
        aliceToken = svc->login("alice", "pw-alice").value("token").toString();
        ASSERT_FALSE(aliceToken.isEmpty());
    }
    // kill: SIGKILL, as a crash; otherwise a clean stop.
    void restart(bool kill) {
        const quint16 port = svc->port();
        if (kill)
            svc->kill();
        else
            ASSERT_TRUE(svc->stop());
        ASSERT_TRUE(svc->start(port));
    }
    std::unique_ptr<WsClient> join(const QString& room, const QString& pw,
                                   bool owner = false) {
        auto c = std::make_unique<WsClient>(svc->tls());
        const QString query = owner ? joinQuery(room, pw, "Alice", "alice", aliceToken)
                                    : joinQuery(room, pw, "Guest");
        EXPECT_TRUE(c->open(svc->wsUrl(query))) << c->error().toStdString();
        return c;
    }
    // The first message of a connection: its welcome or its refusal.
    static QJsonObject answer(WsClient& c) {
        const QJsonObject o = c.next();
        EXPECT_TRUE(o.value("t") == "welcome" || o.value("t") == "error")
            << QJsonDocument(o).toJson().toStdString();
        return o;
    }
    int rooms() { return svc->status().value("rooms").toInt(); }

    std::unique_ptr<ServiceProcess> svc;
    QString aliceToken;
};

}  // namespace

TEST_F(RoomRestart, MembersBackBeforeTheOwnerAreLetInAndTheOwnerGetsTheRoomBack) {
    start({"--owner-grace-ms", "20000"});
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        {
            auto owner = join("studio", "pw", true);
            EXPECT_EQ(answer(*owner).value("owner"), true);
            auto guest = join("studio", "pw");
            EXPECT_EQ(answer(*guest).value("t"), "welcome");
            restart(kill);
        }
        EXPECT_EQ(rooms(), 1);  // known again before anyone is back

        // A guest first, while the owner is not back.
        auto guest = join("studio", "pw");
        const QJsonObject w = answer(*guest);
        ASSERT_EQ(w.value("t"), "welcome") << w.value("msg").toString().toStdString();
        EXPECT_EQ(w.value("owner"), false);
        EXPECT_EQ(w.value("peers").toArray().size(), 0);
        // The password still has to be right.
        auto wrong = join("studio", "PW");
        EXPECT_EQ(answer(*wrong).value("msg"), "口令不对");

        auto owner = join("studio", "pw", true);
        const QJsonObject ow = answer(*owner);
        EXPECT_EQ(ow.value("owner"), true);
        EXPECT_EQ(ow.value("seat"), 0);
        EXPECT_EQ(ow.value("cap"), 20);
        const QJsonObject j = guest->nextOf("join").value("peer").toObject();
        EXPECT_EQ(j.value("owner"), true);

        // The call goes on: audio both ways, and the owner's controls work.
        guest->sendBinary(frame(960));
        EXPECT_FALSE(owner->nextBinary().isEmpty());
        owner->sendBinary(frame(960));
        EXPECT_FALSE(guest->nextBinary().isEmpty());
        owner->send({{"t", "inv"}, {"ttl", 300}, {"uses", 1}});
        EXPECT_TRUE(owner->nextOf("inv").value("link").toString().contains("/i/"));
    }
}

TEST_F(RoomRestart, ARoomWhoseOwnerNeverComesBackClosesAfterTheGraceAndStaysGone) {
    start({"--owner-grace-ms", "1500"});
    {
        auto owner = join("hall", "pw", true);
        answer(*owner);
        restart(true);
    }
    auto guest = join("hall", "pw");
    ASSERT_EQ(answer(*guest).value("t"), "welcome");
    EXPECT_EQ(guest->nextOf("closed", 10000).value("msg"), "房主已离开，房间已解散");
    EXPECT_TRUE(guest->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return rooms() == 0; }));

    restart(true);
    EXPECT_EQ(rooms(), 0);
    auto late = join("hall", "pw");
    EXPECT_EQ(answer(*late).value("need_login"), true);
}

TEST_F(RoomRestart, EndedRoomsDoNotComeBackAndGuestsStillCannotOpenRooms) {
    start({"--owner-grace-ms", "300"});
    auto dissolved = join("dissolved", "pw", true);
    answer(*dissolved);
    dissolved->send({{"t", "close"}});
    EXPECT_FALSE(dissolved->nextOf("dissolved").isEmpty());
    {
        auto left = join("closed", "pw", true);
        answer(*left);
    }
    EXPECT_TRUE(waitUntil([&] { return rooms() == 0; }));
    restart(true);
    EXPECT_EQ(rooms(), 0);
    for (const char* name : {"dissolved", "closed", "never-opened"}) {
        SCOPED_TRACE(name);
        auto guest = join(name, "pw");
        EXPECT_EQ(answer(*guest).value("need_login"), true);
    }
    EXPECT_EQ(rooms(), 0);
}

TEST_F(RoomRestart, RoomsWaitingForTheirOwnerStillCountTowardsTheLimit) {
    start({"--owner-grace-ms", "20000", "--max-rooms-per-account", "1"});
    {
        auto owner = join("first", "pw", true);
        answer(*owner);
        restart(true);
    }
    auto second = join("second", "pw", true);
    EXPECT_TRUE(answer(*second).value("msg").toString().contains("最多同时开 1 个房间"));
    auto first = join("first", "pw", true);
    EXPECT_EQ(answer(*first).value("owner"), true);
}
