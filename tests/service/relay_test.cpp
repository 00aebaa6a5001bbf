// The service as users meet it: the real binary on loopback, real TLS
// WebSocket and HTTPS clients that trust only its CA.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <algorithm>
#include <memory>
#include <vector>

#include "ServiceFixture.h"

using pltest::joinQuery;
using pltest::ServiceProcess;
using pltest::WsClient;

namespace {

// Runs the service on loopback and drives it with WebSocket, HTTPS and raw TLS clients, checking
// sign-in, rooms, forwarding, quotas and thread placement. The Relay tests share one process and
// the tokens fetched at its start, so those that open rooms use names of their own. makeRoom()
// builds on join() and consumes the welcome and join messages, which lets a test assert on the
// very next message. frame() makes audio messages of two header bytes and the samples: code 1 with
// 960 sample frames is 2 + 960 × 6 = 5,762 bytes. Tests that restart the service or need other
// options start their own.
QByteArray frame(int code, int rate, int frames, char fill = 0x11) {
    static const int bpf[] = {4, 6, 8, 16};
    QByteArray f(2 + frames * bpf[code], fill);
    f[0] = static_cast<char>(code);
    f[1] = static_cast<char>(rate);
    return f;
}

class Relay : public ::testing::Test {
protected:
    // The grace time (1500 ms) is shorter than the idle limit (3000 ms), so a silent guest is
    // still connected when an ownerless room closes. With the two the other way round, the guest
    // would be dropped for its silence first. Tokens are fetched after start() because login()
    // needs the running service.
    static void SetUpTestSuite() {
        // One account owns every room of these tests.
        svc = new ServiceProcess(
            {"--owner-grace-ms", "1500", "--idle-ms", "3000", "--max-rooms-per-account", "50"});
        ASSERT_TRUE(svc->addUser("alice", "pw-alice"));
        ASSERT_TRUE(svc->addUser("bob", "pw-bob"));
        // 0.00002 × 1,073,741,824 is about 21,474 bytes. Three forwarded frames of 5,764 bytes fit
        // (17,292) and a fourth does not (23,056).
        ASSERT_TRUE(svc->addUser("tiny", "pw-tiny", "0.00002"));  // about 21 KB
        ASSERT_TRUE(svc->start());
        aliceToken = svc->login("alice", "pw-alice").value("token").toString();
        bobToken = svc->login("bob", "pw-bob").value("token").toString();
        ASSERT_FALSE(aliceToken.isEmpty());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }

    // A refused join still opens the socket and is told by an "error" message, so this checks the
    // upgrade alone and leaves the first message to the caller. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    std::unique_ptr<WsClient> join(const QString& query) {
        auto c = std::make_unique<WsClient>(svc->tls());
        EXPECT_TRUE(c->open(svc->wsUrl(query))) << c->error().toStdString();
        return c;
    }
    // The owner's room with `guests` guests; welcomes and joins consumed.
    struct Room {
        std::unique_ptr<WsClient> owner;
        std::vector<std::unique_ptr<WsClient>> guests;
        // guests[i] therefore has the id ids[i + 1]. A guest a test adds by hand is not listed
        // here unless the test appends its id.
        std::vector<int> ids;  // owner first
    };
    // Each newcomer is announced to the owner and to the guests already there, and those messages
    // are taken off here. With three guests the owner consumes three joins, the first guest two,
    // the second one and the last none. Any left over would be returned by a later next() in place
    // of the message under test.
    Room makeRoom(const QString& name, int guests) {
        Room r;
        r.owner = join(joinQuery(name, "pw", "Alice", "alice", aliceToken));
        r.ids.push_back(r.owner->nextOf("welcome").value("id").toInt());
        for (int i = 0; i < guests; ++i) {
            r.guests.push_back(join(joinQuery(name, "pw", QString("g%1").arg(i))));
            const QJsonObject w = r.guests.back()->nextOf("welcome");
            r.ids.push_back(w.value("id").toInt());
            r.owner->nextOf("join");
            for (int j = 0; j < i; ++j) r.guests[j]->nextOf("join");
        }
        return r;
    }

    // Static because the suite setup fills them once, while each test runs on a new fixture
    // object.
    static ServiceProcess* svc;
    static QString aliceToken, bobToken;
};

ServiceProcess* Relay::svc = nullptr;
QString Relay::aliceToken, Relay::bobToken;

}  // namespace

TEST_F(Relay, LoginAndSignOnOverTheAccountSocket) {
    const QJsonObject bad = svc->login("alice", "nope");
    EXPECT_EQ(bad.value("ok"), false);
    EXPECT_EQ(bad.value("msg").toString(), QString::fromUtf8("账号或密码不对"));
    // An unknown account gets the same words as a wrong password, so the reply does not tell
    // whether the account exists.
    EXPECT_EQ(svc->login("nobody", "x").value("msg"), bad.value("msg"));
    const auto [status, body] = svc->http("POST", svc->base() + "/morvex/api/login", "{not json");
    EXPECT_EQ(QJsonDocument::fromJson(body).object().value("ok"), false);
    EXPECT_EQ(status, 400);

    WsClient acct(svc->tls());
    ASSERT_TRUE(acct.open(svc->wsUrl("auth=1")));
    // One reply per request, in order, whatever the request.
    acct.send({{"t", "sso"}, {"u", "alice"}, {"tk", aliceToken}});
    acct.send({{"t", "me"}, {"token", "0000"}});
    // Valid JSON, but an array and not an object: it must still be answered with an error to keep
    // replies and requests in step.
    acct.sendText("[1,2]");
    acct.send({{"t", "whatever"}});
    acct.send({{"t", "sso"}, {"u", "bob"}, {"tk", aliceToken}});  // someone else's token
    acct.send({{"t", "me"}, {"token", bobToken}});
    // Replies are matched to requests by position: the first is alice's, the next four are errors
    // (unknown token, array, unknown type, token of another account) and the sixth is bob's. A
    // missing or extra reply would shift the rest and fail here.
    const QJsonObject ok = acct.next();
    EXPECT_EQ(ok.value("t"), "ok");
    EXPECT_EQ(ok.value("u"), "alice");
    EXPECT_EQ(ok.value("token").toString(), aliceToken);
    // alice was added without a quota, so this is the default of 10 GB, counted in units of 2^30
    // bytes.
    EXPECT_DOUBLE_EQ(ok.value("quota").toDouble(), 10.0 * 1073741824.0);
    EXPECT_TRUE(ok.value("used").isDouble());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(acct.next().value("t"), "error") << i;
    const QJsonObject me = acct.next();
    EXPECT_EQ(me.value("t"), "ok");
    EXPECT_EQ(me.value("u"), "bob");
}

// carol exists for this test alone, because locking alice or bob would break the sign-ins of other
// tests. After five wrong passwords even the right one is refused. bob signs in from the same
// machine, which shows that the failures are not counted by address.
TEST_F(Relay, RepeatedFailuresAreThrottledPerAccount) {
    ASSERT_TRUE(svc->addUser("carol", "pw-carol"));
    for (int i = 0; i < 5; ++i) svc->login("carol", "wrong");
    const QJsonObject locked = svc->login("carol", "pw-carol");
    EXPECT_EQ(locked.value("ok"), false);
    EXPECT_TRUE(locked.value("msg").toString().contains(QString::fromUtf8("尝试太频繁")));
    EXPECT_EQ(svc->login("bob", "pw-bob").value("ok"), true);  // others are not affected
}

TEST_F(Relay, JoiningCreatesSeatsAndAnnounces) {
    // A guest cannot create a room; an unknown token is refused.
    auto guest = join(joinQuery("r-join", "pw"));
    QJsonObject e = guest->nextOf("error");
    EXPECT_EQ(e.value("need_login"), true);
    EXPECT_TRUE(guest->waitClosed());
    auto forged = join(joinQuery("r-join", "pw", "", "alice", "f00d"));
    EXPECT_EQ(forged->nextOf("error").value("need_login"), true);

    // The two refused joins above left no room behind, so this one creates it and takes seat 0.
    auto owner = join(joinQuery("r-join", "pw", "", "alice", aliceToken));
    const QJsonObject w = owner->nextOf("welcome");
    EXPECT_EQ(w.value("seat"), 0);
    EXPECT_EQ(w.value("owner"), true);
    EXPECT_EQ(w.value("cap"), 20);
    EXPECT_EQ(w.value("name"), "alice");  // empty name: the account's name
    EXPECT_TRUE(w.value("peers").toArray().isEmpty());

    // The room password is compared with regard to case: "PW" does not open a room made with "pw".
    auto wrong = join(joinQuery("r-join", "PW"));
    EXPECT_EQ(wrong->nextOf("error").value("msg").toString(), QString::fromUtf8("口令不对"));

    auto g = join(joinQuery("r-join", "pw"));
    const QJsonObject gw = g->nextOf("welcome");
    // Seat 1 is still free because the join with the wrong password took none.
    EXPECT_EQ(gw.value("seat"), 1);
    EXPECT_EQ(gw.value("owner"), false);
    EXPECT_FALSE(gw.value("name").toString().isEmpty());  // a nickname from the service
    const QJsonArray peers = gw.value("peers").toArray();
    ASSERT_EQ(peers.size(), 1);
    EXPECT_EQ(peers[0].toObject().value("id"), w.value("id"));
    EXPECT_EQ(peers[0].toObject().value("owner"), true);
    EXPECT_NE(gw.value("id"), w.value("id"));

    // The first join the owner hears of is g's, so the refused attempt was not announced either.
    const QJsonObject j = owner->nextOf("join");
    EXPECT_EQ(j.value("peer").toObject().value("id"), gw.value("id"));
    EXPECT_EQ(j.value("peer").toObject().value("seat"), 1);

    g->close();
    EXPECT_EQ(owner->nextOf("leave").value("id"), gw.value("id"));
}

TEST_F(Relay, FullRoomAndListenersWithoutSeats) {
    // The last argument asks for a room of 10 members in place of the default 20.
    auto owner = join(joinQuery("r-full", "pw", "", "alice", aliceToken, "mac-test", 10));
    owner->nextOf("welcome");
    std::vector<std::unique_ptr<WsClient>> members;
    for (int i = 0; i < 9; ++i) {
        members.push_back(join(joinQuery("r-full", "pw", QString("m%1").arg(i))));
        const int seat = members.back()->nextOf("welcome").value("seat").toInt();
        // The owner has seat 0 and the first eight members get seats 1 to 8. The ninth still fits
        // the limit of 10 but joins without a seat, shown as -1, and listens. One more connection
        // is refused as full.
        EXPECT_EQ(seat, i < 8 ? i + 1 : -1);
    }
    auto extra = join(joinQuery("r-full", "pw"));
    EXPECT_EQ(extra->nextOf("error").value("msg").toString(), QString::fromUtf8("房间已满"));

    // The listener's frames go nowhere; a seated member's reach everyone else.
    members[8]->sendBinary(frame(1, 1, 960));
    const QByteArray f = frame(0, 0, 882, 0x22);
    members[0]->sendBinary(f);
    const QByteArray got = owner->nextBinary();
    ASSERT_EQ(got.size(), f.size() + 2);
    EXPECT_EQ(got.mid(2), f);
    // Having no seat stops a member from being heard, not from hearing.
    EXPECT_EQ(members[8]->nextBinary().mid(2), f);
    EXPECT_EQ(owner->pendingBinaries(), 0u);  // the listener's frame never came
}

TEST_F(Relay, ForwardsValidFramesWithTheSenderIdAndDropsTheRest) {
    Room r = makeRoom("r-frames", 2);
    const int sender = r.ids[1];
    // In order: a rate code of 3, a format code of 4, no samples, 7 bytes where code 1 needs
    // multiples of 6, 2100 sample frames where 1920 are accepted, and a message shorter than its
    // header. The one with code 4 is built by hand because frame() has sizes for codes 0 to 3
    // alone.
    for (const QByteArray& bad :
         {frame(1, 3, 960), QByteArray("\x04\x01" + QByteArray(16, 0)), frame(1, 1, 0),
          QByteArray("\x01\x01" + QByteArray(7, 0)), frame(3, 2, 2100), QByteArray(1, '\1')})
        r.guests[0]->sendBinary(bad);
    // Sent last on the same connection, where messages keep their order. If a bad frame had been
    // forwarded, it would arrive ahead of this one and fail the comparison.
    const QByteArray good = frame(3, 2, 1920, 0x33);
    r.guests[0]->sendBinary(good);
    for (WsClient* to : {r.owner.get(), r.guests[1].get()}) {
        const QByteArray got = to->nextBinary();
        ASSERT_EQ(got.size(), good.size() + 2);
        // The sender's id comes first, low byte first: 300 would be 0x2c 0x01. The casts matter
        // where char is signed, since a byte of 0x80 or more would otherwise become negative and
        // spoil the OR.
        EXPECT_EQ(static_cast<uint8_t>(got[0]) | (static_cast<uint8_t>(got[1]) << 8), sender);
        EXPECT_EQ(got.mid(2), good);
        EXPECT_EQ(to->pendingBinaries(), 0u);
    }
    EXPECT_EQ(r.guests[0]->pendingBinaries(), 0u);  // not echoed back

    // Bad text is ignored and the connection stays usable.
    r.guests[0]->sendText("{oops");
    // An object whose type is a number instead of a string, unlike the broken JSON before it.
    r.guests[0]->send({{"t", 5}});
    r.guests[0]->send({{"t", "nonsense"}});
    r.guests[0]->send({{"t", "ping"}});
    r.guests[0]->sendBinary(good);
    EXPECT_EQ(r.owner->nextBinary().mid(2), good);
}

TEST_F(Relay, OwnerControlsMuteUnseatKickAndOthersAreIgnored) {
    Room r = makeRoom("r-ctl", 3);
    const int g0 = r.ids[1], g1 = r.ids[2], g2 = r.ids[3];

    // A guest's controls do nothing: the first thing g1 hears is the owner's.
    r.guests[0]->send({{"t", "ctl"}, {"act", "mute"}, {"id", g1}, {"v", true}});
    r.guests[0]->send({{"t", "kick"}, {"id", g1}});
    r.guests[0]->send({{"t", "close"}});
    r.owner->send({{"t", "ctl"}, {"act", "mute"}, {"id", "2"}, {"v", true}});  // id of wrong type
    r.owner->send({{"t", "ctl"}, {"act", "mute"}, {"id", g1}, {"v", true}});
    // next() is used and not nextOf(), so that an effect of the guest's earlier controls would
    // show up here instead of being skipped.
    const QJsonObject forced = r.guests[1]->next();
    EXPECT_EQ(forced.value("t"), "forced");
    EXPECT_EQ(forced.value("act"), "mute");
    EXPECT_EQ(forced.value("v"), true);
    // The new state goes to the whole room, the muted member included, besides the "forced"
    // message meant for that member.
    for (WsClient* c : {r.owner.get(), r.guests[0].get(), r.guests[1].get()}) {
        const QJsonObject p = c->nextOf("peer");
        EXPECT_EQ(p.value("id"), g1);
        EXPECT_EQ(p.value("muted"), true);
    }
    // A force-muted member is not heard, whatever its client sends.
    r.guests[1]->sendBinary(frame(1, 1, 960));
    // The 0x44 filling tells this frame from the muted guest's 0x11. A leaked frame would either
    // fail the comparison or remain pending.
    r.guests[0]->sendBinary(frame(1, 1, 960, 0x44));
    EXPECT_EQ(r.owner->nextBinary().mid(2), frame(1, 1, 960, 0x44));
    EXPECT_EQ(r.owner->pendingBinaries(), 0u);

    r.owner->send({{"t", "ctl"}, {"act", "down"}, {"id", g0}});
    EXPECT_EQ(r.guests[0]->nextOf("unseat").value("t"), "unseat");
    const QJsonObject seat = r.owner->nextOf("seat");
    EXPECT_EQ(seat.value("id"), g0);
    EXPECT_EQ(seat.value("seat"), -1);
    // Read before the frame is sent, so the wait below can see the count rise. The wait is needed
    // because the frame and the owner's "up" travel on different connections: if "up" were handled
    // first, the guest would be seated again and its frame forwarded.
    const double rejected = svc->status().value("rejected").toDouble();
    r.guests[0]->sendBinary(frame(1, 1, 960));  // off the seat: not heard
    ASSERT_TRUE(svc->waitCounter("rejected", rejected + 1));
    r.owner->send({{"t", "ctl"}, {"act", "up"}, {"id", g0}});
    EXPECT_EQ(r.guests[0]->nextOf("seated").value("seat"), 1);

    r.owner->send({{"t", "kick"}, {"id", g2}});
    EXPECT_FALSE(r.guests[2]->nextOf("kicked").value("msg").toString().isEmpty());
    EXPECT_TRUE(r.guests[2]->waitClosed());
    EXPECT_EQ(r.guests[0]->nextOf("leave").value("id"), g2);
    // Checked after the refused frame has been counted, so nothing of it can still be on its way
    // to the owner.
    EXPECT_EQ(r.owner->pendingBinaries(), 0u);

    r.owner->send({{"t", "close"}});
    // The kicked guest has already left, so the three remaining members are the ones told.
    for (WsClient* c : {r.owner.get(), r.guests[0].get(), r.guests[1].get()}) {
        EXPECT_EQ(c->nextOf("dissolved").value("t"), "dissolved");
        EXPECT_TRUE(c->waitClosed());
    }
}

TEST_F(Relay, InviteLinksShowTheRoomAndRunOut) {
    Room r = makeRoom("r-inv <&>", 0);
    r.owner->send({{"t", "inv"}, {"ttl", 300}, {"uses", 1}});
    const QJsonObject inv = r.owner->nextOf("inv");
    EXPECT_EQ(inv.value("ttl"), 300);
    EXPECT_EQ(inv.value("uses"), 1);
    const QString link = inv.value("link").toString();
    ASSERT_TRUE(link.startsWith(QString("https://127.0.0.1:%1/i/").arg(svc->port())))
        << link.toStdString();
    const QString path = QUrl(link).path();
    const auto [status, body] = svc->http("POST", svc->base() + path);  // the page's button
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body.contains("r-inv &lt;&amp;&gt;"));  // escaped, never raw markup
    EXPECT_FALSE(body.contains("r-inv <&>"));
    // The single use was spent by the POST above, so the link answers 410 to both methods. A code
    // that was never issued gives 404 instead.
    EXPECT_EQ(svc->http("POST", svc->base() + path).first, 410);
    EXPECT_EQ(svc->http("GET", svc->base() + path).first, 410);
    EXPECT_EQ(svc->http("GET", svc->base() + "/i/nosuchcode").first, 404);

    r.guests.push_back(join(joinQuery("r-inv <&>", "pw")));  // a guest can't ask for links
    r.guests[0]->nextOf("welcome");
    r.guests[0]->send({{"t", "inv"}, {"ttl", 300}, {"uses", 0}});
    r.guests[0]->send({{"t", "ping"}});
    // The guest was added by hand and its id is not in r.ids. The test relies on ids being given
    // out in sequence, which makes it the owner's plus one. The "unseat" this causes must be the
    // first message the guest gets, so its request for a link brought no reply.
    r.owner->send({{"t", "ctl"}, {"act", "down"}, {"id", r.ids[0] + 1}});
    EXPECT_EQ(r.guests[0]->next().value("t"), "unseat");
}

TEST_F(Relay, OwnerMayComeBackWithinTheGraceTimeElseTheRoomCloses) {
    Room r = makeRoom("r-grace", 1);
    r.owner->close();
    EXPECT_EQ(r.guests[0]->nextOf("leave").value("id"), r.ids[0]);
    // A return within the 1500 ms grace time gives back both the ownership and seat 0.
    auto back = join(joinQuery("r-grace", "pw", "", "alice", aliceToken));
    const QJsonObject w = back->nextOf("welcome");
    EXPECT_EQ(w.value("owner"), true);
    EXPECT_EQ(w.value("seat"), 0);

    back->close();
    // The second departure is left to run out. 6000 ms is well above the grace time, to allow for
    // a slow machine.
    const QJsonObject closed = r.guests[0]->nextOf("closed", 6000);
    EXPECT_FALSE(closed.value("msg").toString().isEmpty());
    EXPECT_TRUE(r.guests[0]->waitClosed());
}

TEST_F(Relay, AnotherDeviceSignsOutTheOlderConnection) {
    auto first = join(joinQuery("r-dev", "pw", "", "bob", bobToken, "mac-one"));
    first->nextOf("welcome");
    auto again = join(joinQuery("r-dev", "pw", "", "bob", bobToken, "mac-one"));  // same device
    again->nextOf("welcome");
    EXPECT_TRUE(first->waitClosed());
    // The same device reconnecting replaces its old connection without a "signout". The socket is
    // already closed here, so a short wait is enough.
    EXPECT_TRUE(first->nextOf("signout", 200).isEmpty());

    auto other = join(joinQuery("r-dev", "pw", "", "bob", bobToken, "mac-two"));
    other->nextOf("welcome");
    // A different device name does bring the message before the close, so the user of the older
    // device learns why it ended.
    EXPECT_EQ(again->nextOf("signout").value("t"), "signout");
    EXPECT_TRUE(again->waitClosed());
    EXPECT_FALSE(other->isClosed());
}

TEST_F(Relay, SilentConnectionsAreClosed) {
    Room r = makeRoom("r-idle", 1);
    // The owner keeps talking; the guest says nothing and is let go.
    for (int i = 0; i < 8 && !r.guests[0]->isClosed(); ++i) {
        // The owner must stay below the idle limit itself, so it pings at least about once every
        // 600 ms. Eight rounds last up to 4.8 seconds, beyond the limit of 3 seconds, and the loop
        // ends early once the guest is closed.
        r.owner->send({{"t", "ping"}});
        pltest::waitUntil([&] { return r.guests[0]->isClosed(); }, 600);
    }
    EXPECT_TRUE(r.guests[0]->isClosed());
    EXPECT_EQ(r.owner->nextOf("leave").value("id"), r.ids[1]);
    EXPECT_FALSE(r.owner->isClosed());
}

TEST_F(Relay, ForwardedTrafficIsChargedToTheOwnerAndEndsTheRoomAtTheQuota) {
    const QString tinyToken = svc->login("tiny", "pw-tiny").value("token").toString();
    auto owner = join(joinQuery("r-quota", "pw", "", "tiny", tinyToken));
    owner->nextOf("welcome");
    auto guest = join(joinQuery("r-quota", "pw"));
    guest->nextOf("welcome");
    // Ten frames would come to 57,640 bytes, far over tiny's 21,474, so the quota runs out while
    // they are being forwarded.
    for (int i = 0; i < 10; ++i) guest->sendBinary(frame(1, 1, 960));  // 10 × 5,764 bytes out
    EXPECT_FALSE(owner->nextOf("no_quota").value("msg").toString().isEmpty());
    EXPECT_TRUE(guest->nextOf("no_quota").contains("msg"));
    EXPECT_TRUE(guest->waitClosed());

    // Charges are saved: a new room of the same owner is refused.
    auto retry = join(joinQuery("r-quota2", "pw", "", "tiny", tinyToken));
    EXPECT_FALSE(retry->nextOf("error").value("msg").toString().isEmpty());
}

TEST(RelayRestart, AccountsAndChargesSurviveARestart) {
    // A process of its own, since stopping the shared one would cut off the other tests.
    ServiceProcess svc;
    ASSERT_TRUE(svc.addUser("dora", "pw-dora", "1"));
    ASSERT_TRUE(svc.start());
    const QString token = svc.login("dora", "pw-dora").value("token").toString();
    {
        WsClient owner(svc.tls()), guest(svc.tls());
        ASSERT_TRUE(owner.open(svc.wsUrl(joinQuery("r", "pw", "", "dora", token))));
        owner.nextOf("welcome");
        ASSERT_TRUE(guest.open(svc.wsUrl(joinQuery("r", "pw"))));
        guest.nextOf("welcome");
        guest.sendBinary(frame(1, 1, 960));
        ASSERT_FALSE(owner.nextBinary().isEmpty());
        // Stopped while both members are still connected, so the charge has to be saved by the
        // shutdown itself and not by the members leaving.
        ASSERT_TRUE(svc.stop());  // SIGTERM: clean exit, charges saved
    }
    QString list;
    ASSERT_EQ(svc.admin({"user", "list"}, {}, &list), 0);
    EXPECT_TRUE(list.startsWith("dora\t1.00\t0.00"))
        << list.toStdString();  // used > 0 but < 0.005 GB
    ASSERT_TRUE(svc.start());
    EXPECT_EQ(svc.login("dora", "pw-dora").value("ok"), true);
    WsClient acct(svc.tls());
    ASSERT_TRUE(acct.open(svc.wsUrl("auth=1")));
    acct.send({{"t", "me"}, {"token", token}});  // tokens survive too
    const QJsonObject me = acct.next();
    EXPECT_EQ(me.value("t"), "ok");
    // One frame for one receiver: 2 bytes of sender id, 2 of header and 960 × 6 of samples.
    EXPECT_DOUBLE_EQ(me.value("used").toDouble(), 5764.0);
}

TEST_F(Relay, SlowReceiversLoseFramesInsteadOfGrowingQueues) {
    Room r = makeRoom("r-slow", 2);
    // A member that completes the upgrade and then stops reading.
    QSslSocket raw;
    raw.setSslConfiguration(svc->tls());
    // With a limit, Qt stops taking data from the system's socket once 16 KB lie unread. Without
    // one it would go on reading into memory and the service would never see a slow receiver.
    raw.setReadBufferSize(16 * 1024);
    raw.connectToHostEncrypted("localhost", svc->port());
    ASSERT_TRUE(pltest::waitUntil([&] { return raw.isEncrypted(); }));
    raw.write("GET /ws?" + joinQuery("r-slow", "pw", "slow").toUtf8() +
              " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The raw socket's reply is never read, so the owner hearing of the new member is the proof
    // that the upgrade and the join succeeded.
    ASSERT_FALSE(r.owner->nextOf("join").isEmpty());

    // Two members talk, each within what one member may send, until the
    // member who does not read has a backlog. Everyone pings (the silent one
    // with a hand-made masked frame), so nobody is let go as idle meanwhile.
    const QByteArray ping = QByteArray("\x81\x8c\0\0\0\0", 6) + R"({"t":"ping"})";
    const double before = svc->status().value("slow_dropped").toDouble();
    int sent = 0, got = 0;
    QElapsedTimer clock;
    clock.start();
    // The counter belongs to the whole service, so it is compared with its value at the start. If
    // nothing is dropped within 60 seconds the loop gives up and the check after it fails.
    while (clock.elapsed() < 60000 && svc->status().value("slow_dropped").toDouble() == before) {
        // 0x81 marks a complete text message, 0x8c a masked one of 12 bytes, and the all-zero mask
        // leaves the text as it is. The length 6 is given explicitly because the header contains
        // zero bytes.
        raw.write(ping);
        r.owner->send({{"t", "ping"}});
        for (int i = 0; i < 6; ++i, sent += 2) {
            r.guests[0]->sendBinary(frame(1, 1, 960));
            r.guests[1]->sendBinary(frame(1, 1, 960));
        }
        // The condition never holds, so this is a 30 ms pause that keeps the event loop running
        // and counts what the owner has received.
        pltest::waitUntil(
            [&] {
                while (r.owner->pendingBinaries()) got += !r.owner->nextBinary(0).isEmpty();
                return false;
            },
            30);
    }
    EXPECT_GT(svc->status().value("slow_dropped").toDouble(), before);
    pltest::waitUntil(
        [&] {
            while (r.owner->pendingBinaries()) got += !r.owner->nextBinary(0).isEmpty();
            return got >= sent;
        },
        5000);
    // Half is a loose bound that leaves room for some loss on a busy machine: of 120 frames sent,
    // 60 are enough.
    EXPECT_GE(got, sent / 2) << "a reading member keeps getting frames";
}

// The service picks the cheaper AES suite when the client offers it, with
// forward secrecy on TLS 1.2, and still serves a client that offers only
// others.
TEST_F(Relay, TheServicePrefersAes128GcmAndServesClientsWithoutIt) {
    const QList<QSslCipher> all = QSslConfiguration::supportedCiphers();
    // The outer loop runs over the names, so the result keeps the order asked for. The case that
    // lists AES-256 first depends on this: it shows that the service's preference wins over the
    // client's.
    auto named = [&](const QStringList& names) {
        QList<QSslCipher> out;
        for (const QString& n : names)
            for (const QSslCipher& c : all)
                if (c.name() == n) out << c;
        return out;
    };
    struct Case {
        QSsl::SslProtocol protocol;
        QList<QSslCipher> offered;  // empty: the client's defaults
        QString expected;
    } cases[] = {
        {QSsl::TlsV1_3OrLater, {}, "TLS_AES_128_GCM_SHA256"},
        {QSsl::TlsV1_3OrLater, named({"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"}),
         "TLS_AES_128_GCM_SHA256"},
        {QSsl::TlsV1_3OrLater, named({"TLS_AES_256_GCM_SHA384"}), "TLS_AES_256_GCM_SHA384"},
        {QSsl::TlsV1_2, {}, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        QSslSocket client;
        QSslConfiguration conf = svc->tls();
        conf.setProtocol(c.protocol);
        // An empty list means the defaults, so it must not be set, as that would offer no suites
        // at all.
        if (!c.offered.isEmpty()) conf.setCiphers(c.offered);
        client.setSslConfiguration(conf);
        client.connectToHostEncrypted("localhost", svc->port());
        ASSERT_TRUE(pltest::waitUntil([&] { return client.isEncrypted(); }));
        EXPECT_EQ(client.sessionCipher().name().toStdString(), c.expected.toStdString());
    }
}

// Rooms spread over the relay threads by name, every member of a room on its
// room's thread; sign-ins and audio work across and within threads.
TEST(RelayThreads, RoomsSpreadOverThreadsAndAMemberMeetsItsRoomOnItsThread) {
    // Three threads to spread over, and a limit of 20 because alice keeps eight rooms open at
    // once.
    ServiceProcess svc({"--relay-threads", "3", "--max-rooms-per-account", "20"});
    ASSERT_TRUE(svc.addUser("alice", "pw-alice"));
    ASSERT_TRUE(svc.addUser("bob", "pw-bob"));
    ASSERT_TRUE(svc.start());
    const QString alice = svc.login("alice", "pw-alice").value("token").toString();
    const QString bob = svc.login("bob", "pw-bob").value("token").toString();
    auto perThread = [&](const char* key) {
        std::vector<int> v;
        for (const QJsonValue t : svc.status().value("relay_threads").toArray())
            v.push_back(t.toObject().value(key).toInt());
        return v;
    };
    // The thread whose count went up by one from `before`, -1 if not exactly one.
    auto grown = [](const std::vector<int>& before, const std::vector<int>& after) {
        // From {2,1,0} to {2,2,0} the answer is 1. From {1,0,0} to {0,1,0} two entries changed, so
        // it is -1, as it would be for a jump of two.
        int which = -1, changed = 0;
        for (std::size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i]) {
                ++changed;
                if (after[i] == before[i] + 1) which = static_cast<int>(i);
            }
        return changed == 1 ? which : -1;
    };
    ASSERT_EQ(perThread("rooms").size(), 3u);

    std::vector<std::unique_ptr<WsClient>> clients;
    // Waiting for the welcome makes sure the join is done before the counts are read again. The
    // returned pointer stays valid as the vector grows, since the clients themselves do not move.
    auto join = [&](const QString& query) {
        clients.push_back(std::make_unique<WsClient>(svc.tls()));
        EXPECT_TRUE(clients.back()->open(svc.wsUrl(query)));
        EXPECT_FALSE(clients.back()->nextOf("welcome").isEmpty());
        return clients.back().get();
    };
    std::vector<int> threadOf;
    for (int i = 0; i < 8; ++i) {
        const QString room = QString("spread-%1").arg(i);
        // Alice's earlier connection is signed out as she opens the next
        // room; her rooms stay open for her.
        const std::vector<int> rooms = perThread("rooms");
        join(joinQuery(room, "pw", "", "alice", alice));
        // Rooms are counted here and not members: alice's older connection leaves as she joins, so
        // the member counts could change on two threads at once.
        const int t = grown(rooms, perThread("rooms"));
        ASSERT_GE(t, 0) << room.toStdString();
        for (int g = 0; g < 2; ++g) {
            const std::vector<int> before = perThread("members");
            join(joinQuery(room, "pw", QString("g%1").arg(g)));
            EXPECT_EQ(grown(before, perThread("members")), t) << room.toStdString();
        }
        threadOf.push_back(t);
    }
    // A copy, because sorting would lose which room each entry belongs to, and threadOf is needed
    // in room order below.
    std::vector<int> used = threadOf;
    std::sort(used.begin(), used.end());
    // The distinct threads are counted: {0,2,0,1} sorts to {0,0,1,2} and gives 3. Two are enough,
    // since names decide the thread and may leave one unused, but the sign-out step below needs a
    // second.
    EXPECT_GE(std::unique(used.begin(), used.end()) - used.begin(), 2);

    // Audio within a room, its members together on one thread.
    WsClient* guest = clients[1].get();
    // Clients 1 and 2 are the two guests of spread-0, as alice's own connection to it is client 0.
    WsClient* other = clients[2].get();
    guest->sendBinary(frame(1, 1, 960));
    const QByteArray got = other->nextBinary();
    ASSERT_EQ(got.size(), 2 + 2 + 960 * 6);
    EXPECT_EQ(got.mid(2, 2), frame(1, 1, 960).left(2));

    // Signing in to a room on another thread signs out the older connection.
    const auto elsewhere = std::find_if(threadOf.begin(), threadOf.end(),
                                        [&](int t) { return t != threadOf[0]; });
    WsClient* first = join(joinQuery("spread-0", "pw", "", "bob", bob, "mac-one"));
    // The position in threadOf is the room's number: with {1,1,0} the first room on another thread
    // is spread-2. The device name differs from the first one so that the older connection is sent
    // a "signout" and not just closed.
    join(joinQuery(QString("spread-%1").arg(elsewhere - threadOf.begin()), "pw", "", "bob", bob,
                   "mac-two"));
    EXPECT_EQ(first->nextOf("signout").value("t"), "signout");
    EXPECT_TRUE(first->waitClosed());
}
