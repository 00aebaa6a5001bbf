// Room limits against the real service on loopback: avatars sent once per
// connection, members that do not read, send-rate budgets, wrong-password
// throttling, rooms per account, name bounds and invite previews. Each attack
// is shown refused while a normal member is still served.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSslSocket>
#include <memory>

#include "ServiceFixture.h"

using pltest::joinQuery;
using pltest::residentKb;
using pltest::ServiceProcess;
using pltest::waitUntil;
using pltest::WsClient;

namespace {

QString u8(const char* s) {
    return QString::fromUtf8(s);
}

QByteArray frame(int code, int rate, int frames, char fill = 0x11) {
    static const int bpf[] = {4, 6, 8, 16};
    QByteArray f(2 + frames * bpf[code], fill);
    f[0] = static_cast<char>(code);
    f[1] = static_cast<char>(rate);
    return f;
}

// The largest frame the relay takes: 64-bit float stereo, 2,047 sample frames.
QByteArray bigFrame(char fill = 0x55) {
    return frame(3, 2, 2047, fill);
}

QString wireHash(const QString& av) {
    return QString::fromLatin1(
        QCryptographicHash::hash(av.toUtf8(), QCryptographicHash::Sha256).left(8).toHex());
}

// What the service may hold while under attack. Under AddressSanitizer freed
// memory waits in a quarantine of up to 256 MB before it is reused, and every
// allocation carries shadow memory and red zones.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kMemoryBoundKb = (300 + 512) * 1024;
#else
constexpr qint64 kMemoryBoundKb = 300 * 1024;
#endif

// A WebSocket client written by hand on a TLS socket, so that it can come
// from any loopback address and can stop reading altogether.
class RawWs {
public:
    RawWs(const ServiceProcess& svc, const QString& from, bool reads = true) {
        s_.setSslConfiguration(svc.tls());
        if (!reads) s_.setReadBufferSize(16 * 1024);
        bound_ = s_.bind(QHostAddress(from));
        port_ = svc.port();
    }

    // Connects and upgrades; true once the service has answered 101.
    bool open(const QString& query) {
        if (!bound_) return false;
        s_.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port_, QStringLiteral("localhost"));
        if (!waitUntil([&] { return s_.isEncrypted(); }, 10000)) return false;
        s_.write(
            "GET /ws?" + query.toUtf8() +
            " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!waitUntil([&] { return fill(), buf_.contains("\r\n\r\n"); }, 10000)) return false;
        const int end = buf_.indexOf("\r\n\r\n");
        const bool upgraded = buf_.startsWith("HTTP/1.1 101");
        buf_.remove(0, end + 4);
        return upgraded;
    }

    // The next text message, or an empty object after ms.
    QJsonObject next(int ms = 5000) {
        QJsonObject out;
        waitUntil([&] { return fill(), take(&out); }, ms);
        return out;
    }

private:
    void fill() { buf_ += s_.readAll(); }
    // Takes whole frames off the buffer until a text one is found.
    bool take(QJsonObject* out) {
        for (;;) {
            if (buf_.size() < 2) return false;
            const auto op = static_cast<uint8_t>(buf_[0]) & 0x0f;
            qint64 len = static_cast<uint8_t>(buf_[1]) & 0x7f;
            int head = 2;
            if (len == 126 || len == 127) {
                const int n = len == 126 ? 2 : 8;
                if (buf_.size() < 2 + n) return false;
                len = 0;
                for (int i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(buf_[2 + i]);
                head += n;
            }
            if (buf_.size() < head + len) return false;
            const QByteArray payload = buf_.mid(head, len);
            buf_.remove(0, head + len);
            if (op == 1) {
                *out = QJsonDocument::fromJson(payload).object();
                return true;
            }
        }
    }

    QSslSocket s_;
    QByteArray buf_;
    bool bound_ = false;
    quint16 port_ = 0;
};

class RoomLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        svc = new ServiceProcess;
        for (const char* user : {"alice", "bob", "carl", "dave", "erin", "fay", "gil"})
            ASSERT_TRUE(svc->addUser(user, QString("pw-%1").arg(user)));
        for (int i = 0; i < kCrowd; ++i)
            ASSERT_TRUE(svc->addUser(QString("crowd%1").arg(i), "pw-crowd"));
        ASSERT_TRUE(svc->start());
        for (const char* user : {"alice", "bob", "carl", "dave", "erin", "fay", "gil"}) {
            tokens[user] = svc->login(user, QString("pw-%1").arg(user)).value("token").toString();
            ASSERT_FALSE(tokens[user].isEmpty()) << user;
        }
        bobAv = setAvatar(tokens["bob"], 220);  // ~150 KB
        ASSERT_GT(bobAv.size(), 100000);
    }
    // Gives the account a picture of random pixels (which PNG cannot shrink)
    // and returns it as stored, or empty.
    static QString setAvatar(const QString& token, int side) {
        QImage noise(side, side, QImage::Format_RGB32);
        auto* rng = QRandomGenerator::global();
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, rng->generate());
        QByteArray png;
        QBuffer b(&png);
        b.open(QIODevice::WriteOnly);
        noise.save(&b, "PNG");
        WsClient acct(svc->tls());
        if (!acct.open(svc->wsUrl("auth=1"))) return {};
        acct.send({{"t", "setav"}, {"token", token}, {"img", QString(png.toBase64())}});
        const QJsonObject r = acct.next();
        EXPECT_EQ(r.value("t"), "ok") << r.value("msg").toString().toStdString();
        return r.value("avb64").toString();
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }

    std::unique_ptr<WsClient> join(const QString& query) {
        auto c = std::make_unique<WsClient>(svc->tls());
        EXPECT_TRUE(c->open(svc->wsUrl(query))) << c->error().toStdString();
        return c;
    }
    std::unique_ptr<WsClient> joinAs(const char* user, const QString& room,
                                     const QString& pw = "pw", const QString& dev = "dev") {
        return join(joinQuery(room, pw, "", user, tokens[user], dev));
    }
    // Reads an account's traffic used, as the account socket reports it.
    double used(const char* user) {
        WsClient acct(svc->tls());
        if (!acct.open(svc->wsUrl("auth=1"))) return -1;
        acct.send({{"t", "me"}, {"token", tokens[user]}});
        return acct.next().value("used").toDouble(-1);
    }

    static constexpr int kCrowd = 8;
    static ServiceProcess* svc;
    static QHash<QString, QString> tokens;
    static QString bobAv;
};

ServiceProcess* RoomLimits::svc = nullptr;
QHash<QString, QString> RoomLimits::tokens;
QString RoomLimits::bobAv;

}  // namespace

TEST_F(RoomLimits, AnAvatarGoesOncePerConnectionThenByHash) {
    const QString avh = wireHash(bobAv);
    auto owner = joinAs("alice", "r-av");
    const QJsonObject ow = owner->nextOf("welcome");
    EXPECT_EQ(ow.value("av"), "");  // no avatar: empty, and no hash
    EXPECT_FALSE(ow.contains("avh"));

    // Bob's own welcome always carries his picture and its hash.
    auto bob = joinAs("bob", "r-av");
    QJsonObject bw = bob->nextOf("welcome");
    EXPECT_EQ(bw.value("av").toString(), bobAv);
    EXPECT_EQ(bw.value("avh").toString(), avh);
    const QJsonObject alicePeer = bw.value("peers").toArray().at(0).toObject();
    EXPECT_EQ(alicePeer.value("av"), "");
    EXPECT_FALSE(alicePeer.contains("avh"));

    QJsonObject j = owner->nextOf("join").value("peer").toObject();
    EXPECT_EQ(j.value("av").toString(), bobAv);
    EXPECT_EQ(j.value("avh").toString(), avh);
    // Bob comes back (same computer): the owner already has the picture.
    for (int i = 0; i < 3; ++i) {
        bob = joinAs("bob", "r-av");
        bw = bob->nextOf("welcome");
        EXPECT_EQ(bw.value("av").toString(), bobAv);
        j = owner->nextOf("join").value("peer").toObject();
        EXPECT_EQ(j.value("avh").toString(), avh);
        EXPECT_FALSE(j.contains("av")) << i;
    }
    // A new connection gets it once, in its welcome.
    auto guest = join(joinQuery("r-av", "pw", "g"));
    const QJsonArray peers = guest->nextOf("welcome").value("peers").toArray();
    ASSERT_EQ(peers.size(), 2);
    for (const auto& p : peers) {
        const QJsonObject o = p.toObject();
        if (o.value("owner").toBool()) continue;
        EXPECT_EQ(o.value("av").toString(), bobAv);
        EXPECT_EQ(o.value("avh").toString(), avh);
    }
    bob = joinAs("bob", "r-av");
    j = guest->nextOf("join").value("peer").toObject();
    EXPECT_EQ(j.value("avh").toString(), avh);
    EXPECT_FALSE(j.contains("av"));
}

TEST_F(RoomLimits, AWelcomeWithARoomOfLargeAvatarsStillArrives) {
    // Eight members with the largest pictures: the newcomer's welcome holds
    // them all, more than may otherwise wait unsent for one connection.
    std::vector<std::unique_ptr<WsClient>> crowd;
    qint64 pictures = 0;
    for (int i = 0; i < kCrowd; ++i) {
        const QString user = QString("crowd%1").arg(i);
        const QString token = svc->login(user, "pw-crowd").value("token").toString();
        const QString av = setAvatar(token, 290);
        ASSERT_GT(av.size(), 300000);
        pictures += av.size();
        crowd.push_back(join(joinQuery("r-crowd", "pw", "", user, token)));
        ASSERT_EQ(crowd.back()->nextOf("welcome", 15000).value("t"), "welcome") << i;
    }
    ASSERT_GT(pictures, 2 * 1024 * 1024);
    auto guest = join(joinQuery("r-crowd", "pw", "newcomer"));
    const QJsonArray peers = guest->nextOf("welcome", 15000).value("peers").toArray();
    ASSERT_EQ(peers.size(), kCrowd);
    for (const auto& p : peers) EXPECT_GT(p.toObject().value("av").toString().size(), 300000);
    EXPECT_FALSE(guest->isClosed());
}

TEST_F(RoomLimits, AMemberWhoNeverReadsIsCutWhileOthersKeepTheirAudio) {
    auto owner = joinAs("alice", "r-deaf");
    owner->nextOf("welcome");
    auto g0 = join(joinQuery("r-deaf", "pw", "g0"));
    auto g1 = join(joinQuery("r-deaf", "pw", "g1"));
    g0->nextOf("welcome");
    g1->nextOf("welcome");
    RawWs deaf(*svc, "127.0.0.1", /*reads=*/false);
    ASSERT_TRUE(deaf.open(joinQuery("r-deaf", "pw", "deaf")));
    int deafId = -1;
    ASSERT_TRUE(waitUntil([&] {
        for (QJsonObject m = owner->next(0); !m.isEmpty(); m = owner->next(0))
            if (m.value("t") == "join" && m.value("peer").toObject().value("name") == "deaf")
                deafId = m.value("peer").toObject().value("id").toInt();
        return deafId > 0;
    }));

    // Two members talk in the largest frames; Bob's client keeps re-joining.
    int rejoins = 0, picturesToOwner = 0;
    bool cut = false;
    std::unique_ptr<WsClient> bob;
    auto drain = [&] {
        for (WsClient* c : {owner.get(), g0.get(), g1.get()})
            while (c->pendingBinaries()) c->nextBinary(0);
        for (QJsonObject m = owner->next(0); !m.isEmpty(); m = owner->next(0)) {
            if (m.value("t") == "leave" && m.value("id").toInt() == deafId) cut = true;
            if (m.value("t") == "join" && m.value("peer").toObject().contains("av"))
                ++picturesToOwner;
        }
        for (WsClient* c : {g0.get(), g1.get()})
            while (c->pendingTexts()) c->next(0);
    };
    qint64 peakKb = 0;
    QElapsedTimer clock;
    clock.start();
    while (!cut && rejoins < 600 && clock.elapsed() < 90000) {
        for (int i = 0; i < 2; ++i) {
            g0->sendBinary(bigFrame());
            g1->sendBinary(bigFrame());
        }
        bob = joinAs("bob", "r-deaf");
        bob->nextOf("welcome");
        ++rejoins;
        drain();
        peakKb = std::max(peakKb, residentKb(svc->pid()));
    }
    waitUntil([&] { return drain(), cut; }, 5000);
    printf("non-reader cut after %d re-joins, service peak %lld MB\n", rejoins, peakKb / 1024);
    EXPECT_TRUE(cut);
    EXPECT_EQ(picturesToOwner, 1);
    EXPECT_LT(peakKb, kMemoryBoundKb);

    // The others still hear each other.
    const QByteArray marked = frame(1, 1, 960, 0x7a);
    g0->sendBinary(marked);
    for (WsClient* c : {owner.get(), g1.get()})
        EXPECT_TRUE(waitUntil([&] {
            while (c->pendingBinaries())
                if (c->nextBinary(0).mid(2) == marked) return true;
            return false;
        }));
}

TEST_F(RoomLimits, AFloodIsDroppedUnchargedWhileRealAudioPasses) {
    // A control room whose guest talks throughout.
    auto erin = joinAs("erin", "r-control");
    erin->nextOf("welcome");
    auto talker = join(joinQuery("r-control", "pw", "talker"));
    talker->nextOf("welcome");

    auto carl = joinAs("carl", "r-flood");
    carl->nextOf("welcome");
    auto flooder = join(joinQuery("r-flood", "pw", "flooder"));
    flooder->nextOf("welcome");
    ASSERT_EQ(used("carl"), 0);

    const double droppedBefore = svc->status().value("rate_dropped").toDouble();
    const double slowBefore = svc->status().value("slow_dropped").toDouble();
    const QByteArray big = bigFrame();
    const QByteArray talk = frame(1, 1, 960, 0x21);
    int floodSent = 0, floodGot = 0, talkSent = 0, talkGot = 0;
    auto drain = [&] {
        while (carl->pendingBinaries()) floodGot += carl->nextBinary(0).size() == big.size() + 2;
        while (erin->pendingBinaries()) talkGot += erin->nextBinary(0).mid(2) == talk;
    };
    QElapsedTimer clock;
    clock.start();
    while (floodSent < 2000) {
        for (int i = 0; i < 100; ++i, ++floodSent) flooder->sendBinary(big);
        talker->sendBinary(talk);
        ++talkSent;
        waitUntil([&] { return drain(), false; }, 20);
    }
    // Every flood frame is forwarded, dropped for its sender's pace, or (when
    // this client lags) dropped for the receiver's backlog.
    double dropped = 0, slow = 0;
    auto settled = [&] {
        drain();
        dropped = svc->status().value("rate_dropped").toDouble() - droppedBefore;
        slow = svc->status().value("slow_dropped").toDouble() - slowBefore;
        return dropped + slow + floodGot >= floodSent;
    };
    ASSERT_TRUE(waitUntil(settled, 60000));
    const double seconds = clock.elapsed() / 1000.0 + 1;
    printf("flood: %d sent, %d forwarded, %.0f dropped for pace, %.0f for backlog in %.1f s\n",
           floodSent, floodGot, dropped, slow, seconds);
    EXPECT_EQ(dropped + slow + floodGot, floodSent);
    EXPECT_GT(dropped, floodSent / 2);
    // The byte budget: the largest format's rate, with the service's 10%
    // headroom for fast sound cards, and three seconds of burst.
    EXPECT_LE(double(floodGot + slow) * big.size(), 1.54e6 * 1.1 * (3 + seconds));
    // The owner pays for what was forwarded, not for what was dropped.
    const double expected = double(floodGot) * (big.size() + 2);
    EXPECT_TRUE(waitUntil([&] { return used("carl") == expected; }, 20000))
        << used("carl") << " vs " << expected;
    EXPECT_TRUE(waitUntil([&] { return drain(), talkGot == talkSent; }, 10000))
        << talkGot << " of " << talkSent;

    // A legal 5 ms sender at 96 kHz in 64-bit float, paced as a sound card
    // would pace it (with whatever bursts a busy machine causes), passes whole.
    const double droppedBeforeLegal = svc->status().value("rate_dropped").toDouble();
    const QByteArray fiveMs = frame(3, 2, 480, 0x31);
    int sent = 0, got = 0;
    QElapsedTimer pace;
    pace.start();
    auto drainLegal = [&] {
        while (erin->pendingBinaries()) got += erin->nextBinary(0).mid(2) == fiveMs;
    };
    while (sent < 400) {
        const qint64 due = std::min<qint64>(400, pace.elapsed() / 5 + 1);
        for (; sent < due; ++sent) talker->sendBinary(fiveMs);
        waitUntil([&] { return drainLegal(), false; }, 5);
    }
    EXPECT_TRUE(waitUntil([&] { return drainLegal(), got == sent; }, 15000)) << got;
    EXPECT_EQ(svc->status().value("rate_dropped").toDouble(), droppedBeforeLegal);
}

TEST_F(RoomLimits, ControlFloodsAreCutToAHumanPace) {
    auto owner = joinAs("erin", "r-ctl-flood");
    owner->nextOf("welcome");
    auto guest = join(joinQuery("r-ctl-flood", "pw", "guest"));
    guest->nextOf("welcome");
    const double before = svc->status().value("rate_dropped").toDouble();
    QElapsedTimer clock;
    clock.start();
    const int asked = 300;  // each would be an invite row and a reply
    for (int i = 0; i < asked; ++i) owner->send({{"t", "inv"}, {"ttl", 60}, {"uses", 1}});
    int answered = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            while (owner->pendingTexts()) answered += owner->next(0).value("t") == "inv";
            return svc->status().value("rate_dropped").toDouble() - before + answered >= asked;
        },
        30000));
    const double seconds = clock.elapsed() / 1000.0 + 1;
    printf("control flood: %d of %d answered in %.1f s\n", answered, asked, seconds);
    EXPECT_GT(answered, 0);
    EXPECT_LE(answered, 60 + 20 * seconds);
    const QByteArray f = frame(1, 1, 960, 0x45);
    guest->sendBinary(f);
    EXPECT_EQ(owner->nextBinary().mid(2), f);
}

TEST_F(RoomLimits, WrongRoomPasswordsAreThrottledPerAddressAndPerRoom) {
    auto owner = joinAs("gil", "r-lock", "4321");
    owner->nextOf("welcome");
    auto member = join(joinQuery("r-lock", "4321", "member"));
    member->nextOf("welcome");
    auto guess = [&](const QString& from, const QString& pw, const QString& room = "r-lock") {
        RawWs c(*svc, from);
        if (!c.open(joinQuery(room, pw, "guess"))) return QJsonObject{{"t", "no connection"}};
        return c.next();
    };
    const QString wrong = u8("口令不对");

    // One address: a few wrong guesses, then even the right password waits.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(guess("127.0.0.2", QString::number(1000 + i)).value("msg").toString(), wrong)
            << i;
    const QJsonObject held = guess("127.0.0.2", "4321");
    EXPECT_EQ(held.value("t"), "error");
    EXPECT_TRUE(held.value("msg").toString().startsWith(u8("口令错误次数太多")))
        << held.value("msg").toString().toStdString();
    EXPECT_EQ(guess("127.0.0.3", "4321").value("t"), "welcome");  // another address

    // Guesses spread over many addresses: the room's backstop holds back
    // addresses that failed; a member who types it right still gets in.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(guess(QString("127.0.1.%1").arg(i + 1), "0000").value("msg").toString(), wrong)
            << i;
    EXPECT_TRUE(
        guess("127.0.1.1", "4321").value("msg").toString().startsWith(u8("口令错误次数太多")));
    EXPECT_EQ(guess("127.0.2.1", "4321").value("t"), "welcome");
    EXPECT_GT(svc->status().value("password_throttled").toDouble(), 0);

    // Other rooms are not held back, and the room's audio flows.
    auto other = joinAs("gil", "r-lock-2", "pw");
    other->nextOf("welcome");
    EXPECT_EQ(guess("127.0.1.2", "pw", "r-lock-2").value("t"), "welcome");
    auto back = joinAs("gil", "r-lock", "4321");
    back->nextOf("welcome");
    const QByteArray f = frame(1, 1, 960, 0x44);
    member->sendBinary(f);
    EXPECT_EQ(back->nextBinary().mid(2), f);
}

TEST_F(RoomLimits, AnAccountOwnsAFewOpenRoomsAndMayAlwaysRejoinThem) {
    for (const char* room : {"d1", "d2", "d3"}) {
        auto c = joinAs("dave", room);
        EXPECT_EQ(c->nextOf("welcome").value("owner"), true) << room;
    }
    auto fourth = joinAs("dave", "d4");
    const QJsonObject refused = fourth->nextOf("error");
    EXPECT_EQ(refused.value("msg").toString(),
              u8("每个账号最多同时开 3 个房间，请先解散不用的房间"));
    EXPECT_TRUE(fourth->waitClosed());
    EXPECT_EQ(joinAs("fay", "f1")->nextOf("welcome").value("owner"), true);  // others unaffected

    auto again = joinAs("dave", "d2");  // rejoining an own room is always allowed
    EXPECT_EQ(again->nextOf("welcome").value("owner"), true);
    again->send({{"t", "close"}});
    EXPECT_FALSE(again->nextOf("dissolved").isEmpty());
    auto now = joinAs("dave", "d4");  // a dissolved room frees its place
    EXPECT_EQ(now->nextOf("welcome").value("owner"), true);
}

TEST_F(RoomLimits, NamesAreBoundedInCharactersAndCodeUnits) {
    struct Case {
        QString room;
        QString error;  // empty: the room is made
    } cases[] = {
        {u8("字").repeated(65), u8("房间名不对（1 到 64 个字）")},
        {"a" + QString(1100, QChar(0x0301)), u8("房间名不对（1 到 64 个字）")},
        {u8("a\u202eb"), u8("房间名不能含有控制字符或换行")},
        {u8("é").normalized(QString::NormalizationForm_D).repeated(64), {}},
    };
    std::unique_ptr<WsClient> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room.left(10).toStdString());
        auto owner = joinAs("fay", c.room);
        const QJsonObject r = owner->next();
        if (c.error.isEmpty()) {
            EXPECT_EQ(r.value("t"), "welcome");
            made = std::move(owner);
        } else {
            EXPECT_EQ(r.value("msg").toString(), c.error);
        }
    }
    ASSERT_TRUE(made);

    // A guest name of a few characters carrying thousands of code units is cut.
    const QString room = cases[3].room;
    auto guest = join(joinQuery(room, "pw", "Zed" + QString(1000, QChar(0x0301)) + u8("\u202eX")));
    EXPECT_EQ(guest->nextOf("welcome").value("name"), "Ze");
    EXPECT_EQ(made->nextOf("join").value("peer").toObject().value("name"), "Ze");

    WsClient acct(svc->tls());
    ASSERT_TRUE(acct.open(svc->wsUrl("auth=1")));
    acct.send({{"t", "setnick"},
               {"token", tokens["fay"]},
               {"nick", ("a" + QString(40, QChar(0x0301))).repeated(12)}});
    EXPECT_EQ(acct.next().value("msg").toString(), u8("昵称最多 12 个字"));
}

TEST_F(RoomLimits, InvitePreviewsDoNotSpendAUse) {
    auto owner = joinAs("alice", "r-preview", "secret-pw");
    owner->nextOf("welcome");
    owner->send({{"t", "inv"}, {"ttl", 300}, {"uses", 1}});
    const QString url = svc->base() + QUrl(owner->nextOf("inv").value("link").toString()).path();

    for (int i = 0; i < 3; ++i) {
        const auto [status, body] = svc->http("GET", url);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(body.contains("r-preview"));
        EXPECT_TRUE(body.contains("method=\"post\""));
        EXPECT_FALSE(body.contains("secret-pw"));
        const auto [headStatus, headBody] = svc->http("HEAD", url);
        EXPECT_EQ(headStatus, 200);
        EXPECT_TRUE(headBody.isEmpty());
    }
    const auto [status, body] = svc->http("POST", url);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body.contains("secret-pw"));
    for (const QByteArray method : {"POST", "GET", "HEAD"}) {
        const auto [after, afterBody] = svc->http(method, url);
        EXPECT_EQ(after, 410) << method.constData();
        if (method == "HEAD") {
            EXPECT_TRUE(afterBody.isEmpty());
        }
    }
    EXPECT_EQ(svc->http("HEAD", svc->base() + "/i/nosuchcode").first, 404);

    // Joining with the password works as before.
    auto guest = join(joinQuery("r-preview", "secret-pw", "friend"));
    EXPECT_EQ(guest->nextOf("welcome").value("name"), "friend");
}
