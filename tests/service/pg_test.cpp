// The service on a shared PostgreSQL database (run by scripts/with-postgres):
// a store outlives a restart of the server, and two service processes on one
// database serve the same accounts and add up their traffic.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

#include "ServiceFixture.h"
#include "Store.h"
#include "StoreEngine.h"

using pls::Store;
using pltest::joinQuery;
using pltest::ServiceProcess;
using pltest::WsClient;

namespace {

constexpr double GB = pls::BYTES_PER_GB;

class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pltest::onPostgres() || qEnvironmentVariableIsEmpty("PL_TEST_PG_RESTART"))
            GTEST_SKIP() << "needs scripts/with-postgres";
    }
    static void restartServer() {
        ASSERT_EQ(std::system(qgetenv("PL_TEST_PG_RESTART").constData()), 0);
    }
};

// Processes sharing the database tell each other through it: what one
// publishes reaches every listener, its own too, and still does after the
// server restarted under them.
TEST_F(Postgres, PublishedEventsReachEveryListeningStoreAcrossARestart) {
    pltest::StoreHome home;
    Store a(home.dir(), home.url()), b(home.dir(), home.url());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.shared());
    QStringList heardByA, heardByB;
    ASSERT_TRUE(a.listen("pl_test", [&](const QString& p) { heardByA << p; }));
    ASSERT_TRUE(b.listen("pl_test", [&](const QString& p) { heardByB << p; }));
    ASSERT_TRUE(a.publish("pl_test", "7 it's 'quoted'"));
    EXPECT_TRUE(pltest::waitUntil([&] { return heardByB.size() == 1 && heardByA.size() == 1; }));
    EXPECT_EQ(heardByB.value(0), "7 it's 'quoted'");

    restartServer();
    // The listening connections find the server again by themselves.
    EXPECT_TRUE(pltest::waitUntil(
        [&] { return heardByB.size() > 1 || (a.publish("pl_test", "again") && false); }, 10000));
    EXPECT_EQ(heardByB.last(), "again");
}

// The server restarts (fast shutdown: every connection is cut) under an open
// Store. Its next operations, a plain statement or a transaction first, open
// a new connection and succeed, and what was committed before is all there.
TEST_F(Postgres, AStoreReconnectsAfterTheServerRestartsAndKeepsWhatWasCommitted) {
    pltest::StoreHome home;
    Store s(home.dir(), home.url());
    ASSERT_TRUE(s.ok()) << s.error().toStdString();
    s.passwordIterations = 1000;
    const auto a = s.addUser("ria", "pw", GB, nullptr);
    ASSERT_TRUE(a);
    ASSERT_TRUE(s.addUsed(a->id, 1000));
    const QString token = s.issueToken(a->id);
    const auto order = s.createOrder(a->id, "g1", 1, "2.00", 3600, 5, nullptr);
    ASSERT_TRUE(order);

    restartServer();
    EXPECT_TRUE(s.addUsed(a->id, 500));  // a single statement first
    EXPECT_EQ(s.accountById(a->id)->used, 1500);
    EXPECT_EQ(s.accountForToken(token)->id, a->id);

    restartServer();
    EXPECT_EQ(s.confirmOrder(order->payId), Store::Confirm::Paid);  // a transaction first
    EXPECT_EQ(s.accountById(a->id)->quota, 2 * GB);
    EXPECT_TRUE(s.checkPassword("ria", "pw"));

    // And a second connection sees it all.
    Store other(home.dir(), home.url());
    ASSERT_TRUE(other.ok()) << other.error().toStdString();
    EXPECT_EQ(other.account("ria")->used, 1500);
    EXPECT_EQ(other.order(order->no)->status, "paid");
}

// Which node runs a room: a claim taken twice is given back by one release,
// and claims outlive a restart of the server, except one another node took
// before this one was back, which is reported once.
TEST_F(Postgres, RoomClaimsAreCountedOnceAndTakenAgainAfterARestart) {
    pltest::StoreHome home;
    Store a(home.dir(), home.url()), b(home.dir(), home.url());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.claimRoom("twice"));
    ASSERT_TRUE(a.claimRoom("twice"));
    EXPECT_FALSE(b.claimRoom("twice"));
    a.releaseRoom("twice");
    EXPECT_TRUE(b.claimRoom("twice"));

    ASSERT_TRUE(a.claimRoom("kept"));
    ASSERT_TRUE(a.claimRoom("contested"));
    restartServer();
    EXPECT_TRUE(b.claimRoom("contested"));  // b is back first
    EXPECT_TRUE(a.reachable());             // a is back: its claims are taken again
    EXPECT_FALSE(b.claimRoom("kept"));
    EXPECT_EQ(a.lostRoomClaims(), QStringList{"contested"});
    EXPECT_TRUE(a.lostRoomClaims().isEmpty());
    a.releaseRoom("kept");
    EXPECT_TRUE(b.claimRoom("kept"));
}

QByteArray frame() {
    QByteArray f(2 + 960 * 6, 0x11);  // 20 ms of 48 kHz, as the relay tests send
    f[0] = 1;
    f[1] = 1;
    return f;
}

// One room on `node` owned by `token`'s account: a guest speaks `frames`
// times and the owner hears each.
void talk(ServiceProcess& node, const QString& room, const QString& token, int frames) {
    WsClient owner(node.tls()), guest(node.tls());
    ASSERT_TRUE(owner.open(node.wsUrl(joinQuery(room, "pw", "", "dora", token))));
    ASSERT_FALSE(owner.nextOf("welcome").isEmpty());
    ASSERT_TRUE(guest.open(node.wsUrl(joinQuery(room, "pw"))));
    ASSERT_FALSE(guest.nextOf("welcome").isEmpty());
    for (int i = 0; i < frames; ++i) {
        guest.sendBinary(frame());
        ASSERT_FALSE(owner.nextBinary().isEmpty()) << i;
    }
}

TEST_F(Postgres, TwoServiceProcessesShareAccountsAndAddUpTraffic) {
    pltest::StoreHome home;
    ServiceProcess a, b;
    for (ServiceProcess* node : {&a, &b}) {
        node->useDatabase(home.url());
        ASSERT_TRUE(node->start());
    }
    // Registered on one node, signed in on the other.
    QNetworkAccessManager nam;
    QNetworkRequest req{QUrl(a.base() + "/register")};
    req.setSslConfiguration(a.tls());
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply* r = nam.post(req, "username=dora&password=secret-1&password2=secret-1");
    ASSERT_TRUE(pltest::waitUntil([&] { return r->isFinished(); }, 15000));
    EXPECT_EQ(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    r->deleteLater();
    const QJsonObject login = b.login("dora", "secret-1");
    ASSERT_EQ(login.value("ok"), true);
    const QString token = login.value("token").toString();

    talk(a, "on-a", token, 1);
    talk(b, "on-b", token, 2);
    ASSERT_TRUE(a.stop());  // SIGTERM saves what is not yet flushed
    ASSERT_TRUE(b.stop());

    // 5,764 bytes per forwarded frame (the frame and the sender's id).
    Store s(home.dir(), home.url());
    ASSERT_TRUE(s.ok()) << s.error().toStdString();
    EXPECT_EQ(s.account("dora")->used, 3 * 5764.0);
    QString list;
    ASSERT_EQ(a.admin({"user", "list"}, {}, &list), 0);
    EXPECT_TRUE(list.startsWith("dora\t1.00\t0.00")) << list.toStdString();

    // The password reaches libpq only: output and logs show it masked.
    const QString password = pls::sql::DbUrl::parse(home.url(), nullptr)->password;
    ASSERT_FALSE(password.isEmpty());
    for (const char* file : {"service.out", "service.err", "admin.out"}) {
        QFile f(QDir(a.dataDir()).filePath(file));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file;
        const QByteArray text = f.readAll();
        EXPECT_FALSE(text.contains(password.toUtf8())) << file;
        if (QByteArray(file) == "service.out") {
            EXPECT_TRUE(text.contains("database: " + pls::sql::DbUrl::masked(home.url()).toUtf8()))
                << text.toStdString();
        }
    }
}

// A release published through one node (its own data folder) is what every
// node offers: the other node copies the archive from the database when it
// is first asked for, and again when the same name is published anew.
TEST_F(Postgres, AReleasePublishedOnOneNodeIsServedByTheOther) {
    pltest::StoreHome home;
    ServiceProcess a, b;
    for (ServiceProcess* node : {&a, &b}) {
        node->useDatabase(home.url());
        ASSERT_TRUE(node->start());
    }
    QTemporaryDir files;
    auto publish = [&](const QString& ver, const QByteArray& bytes) {
        const QString path = files.filePath("ParluneVoice.zip");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
        f.close();
        return a.admin({"release", ver, "--archive", path, "--notes", "n" + ver}) == 0;
    };
    // Three pieces in storage, the last one short.
    QByteArray first(2 * 1024 * 1024 + 12345, Qt::Uninitialized);
    for (qsizetype i = 0; i < first.size(); ++i) first[i] = char((i * 7919) >> 5);
    ASSERT_TRUE(publish("8.1", first));
    const QJsonObject m =
        QJsonDocument::fromJson(b.http("GET", b.base() + "/api/ver").second).object();
    EXPECT_EQ(m["mac"]["ver"], "8.1");
    EXPECT_EQ(m["mac"]["notes"], "n8.1");
    EXPECT_EQ(m["mac"]["sha256"].toString(),
              QCryptographicHash::hash(first, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(b.http("GET", b.base() + "/dl/ParluneVoice.zip").second, first);

    ASSERT_TRUE(publish("8.2", "second build"));
    EXPECT_EQ(b.http("GET", b.base() + "/dl/ParluneVoice.zip").second, "second build");
    EXPECT_EQ(a.http("GET", a.base() + "/dl/ParluneVoice.zip").second, "second build");
}

}  // namespace
