// Limits of the login and the account socket under attack, against the real
// service on loopback: guesses sent all at once, floods of logins from many
// addresses, clients that never read, idle sockets, logging out.
//
// Any 127.x.y.z is loopback on Linux, so a socket bound to 127.0.0.N is a
// client at its own address.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QSslSocket>
#include <memory>
#include <vector>

#include "ServiceFixture.h"

using pltest::residentKb;
using pltest::ServiceProcess;
using pltest::waitUntil;
using pltest::WsClient;

namespace {

QString u8(const char* s) {
    return QString::fromUtf8(s);
}

const QString WRONG = u8("账号或密码不对");
const QString THROTTLED = u8("尝试太频繁");
const QString EXPIRED = u8("登录已失效，请重新登录");

// One HTTPS request over a socket bound to a chosen loopback address, read
// by hand (the service closes the connection after each answer).
class RawRequest {
public:
    RawRequest(const ServiceProcess& svc, const QString& from, const QByteArray& method,
               const QString& path, const QByteArray& body, const QByteArray& extraHead = {}) {
        const QByteArray wire = method + ' ' + path.toUtf8() +
                                " HTTP/1.1\r\nHost: localhost\r\n" + extraHead +
                                "Content-Type: application/json\r\nContent-Length: " +
                                QByteArray::number(body.size()) + "\r\n\r\n" + body;
        s_.setSslConfiguration(svc.tls());
        QObject::connect(&s_, &QSslSocket::encrypted, [this, wire] { s_.write(wire); });
        QObject::connect(&s_, &QIODevice::readyRead, [this] { in_ += s_.readAll(); });
        QObject::connect(&s_, &QAbstractSocket::disconnected, [this] { ended_ = true; });
        QObject::connect(&s_, &QAbstractSocket::errorOccurred,
                         [this](QAbstractSocket::SocketError) { ended_ = true; });
        if (!s_.bind(QHostAddress(from), 0)) ended_ = true;
        s_.connectToHostEncrypted("127.0.0.1", svc.port(), "localhost");
    }

    bool done() const { return ended_ || complete(); }
    // 0 while nothing (or not all) was answered.
    int status() const {
        if (!complete()) return 0;
        return in_.mid(9, 3).toInt();
    }
    QJsonObject json() const {
        return QJsonDocument::fromJson(in_.mid(in_.indexOf("\r\n\r\n") + 4)).object();
    }

private:
    bool complete() const {
        const qsizetype end = in_.indexOf("\r\n\r\n");
        if (end < 0) return false;
        const qsizetype at = in_.toLower().indexOf("content-length:");
        if (at < 0 || at > end) return false;
        const qsizetype eol = in_.indexOf("\r\n", at);
        const qsizetype length = in_.mid(at + 15, eol - at - 15).trimmed().toLongLong();
        return in_.size() >= end + 4 + length;
    }

    QSslSocket s_;
    QByteArray in_;
    bool ended_ = false;
};

QByteArray loginBody(const QString& user, const QString& pw) {
    return QJsonDocument(QJsonObject{{"username", user}, {"password", pw}})
        .toJson(QJsonDocument::Compact);
}

using Requests = std::vector<std::unique_ptr<RawRequest>>;

std::unique_ptr<RawRequest> login(const ServiceProcess& svc, const QString& from,
                                  const QString& user, const QString& pw) {
    return std::make_unique<RawRequest>(svc, from, "POST", "/morvex/api/login",
                                        loginBody(user, pw));
}

// A login as a proxy at `proxy` passes it on for the client at `client`.
std::unique_ptr<RawRequest> loginVia(const ServiceProcess& svc, const QString& proxy,
                                     const QString& client, const QString& user,
                                     const QString& pw) {
    return std::make_unique<RawRequest>(svc, proxy, "POST", "/morvex/api/login",
                                        loginBody(user, pw),
                                        "X-Forwarded-For: " + client.toLatin1() + "\r\n");
}

bool allDone(const Requests& rs, int ms = 90000) {
    return waitUntil(
        [&] {
            for (const auto& r : rs)
                if (!r->done()) return false;
            return true;
        },
        ms);
}

// Answers that came from a password check, not from a refusal in front of it.
int checked(const Requests& rs) {
    int n = 0;
    for (const auto& r : rs)
        if (r->status() == 200) ++n;
    return n;
}

QString address(int n) {
    return QStringLiteral("127.0.0.%1").arg(n);
}

class AccountLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        svc = new ServiceProcess();
        for (const char* name : {"alice", "bob", "carol", "dave", "erin", "frank", "Gina"})
            ASSERT_TRUE(svc->addUser(name, QString("pw-%1").arg(name)));
        ASSERT_TRUE(svc->start());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    std::unique_ptr<WsClient> socket() {
        auto c = std::make_unique<WsClient>(svc->tls());
        EXPECT_TRUE(c->open(svc->wsUrl("auth=1"))) << c->error().toStdString();
        return c;
    }
    QJsonObject ask(const QJsonObject& request) {
        auto c = socket();
        c->send(request);
        return c->next(15000);
    }

    static ServiceProcess* svc;
};
ServiceProcess* AccountLimits::svc = nullptr;

// Guesses sent all at once are counted as they start, so no more of them are
// checked than one by one; and they lock out only the address they came from.
TEST_F(AccountLimits, ABurstOfGuessesIsCheckedOnlyUpToThePairLimit) {
    Requests burst;
    for (int i = 0; i < 24; ++i)
        burst.push_back(login(*svc, address(2), "alice", "guess-" + QString::number(i)));
    ASSERT_TRUE(allDone(burst));
    // Sent after the burst, from the same address: refused without a check.
    auto right = login(*svc, address(2), "alice", "pw-alice");
    ASSERT_TRUE(waitUntil([&] { return right->done(); }, 30000));

    EXPECT_LE(checked(burst), 5);
    for (const auto& r : burst) {
        if (r->status() == 200) {
            EXPECT_EQ(r->json().value("msg").toString(), WRONG);
        } else if (r->status() != 0) {  // 0: a connection refused before any request
            EXPECT_TRUE(r->status() == 429 || r->status() == 503) << r->status();
            EXPECT_EQ(r->json().value("ok"), false);
        }
    }
    EXPECT_EQ(right->status(), 429);
    EXPECT_TRUE(right->json().value("msg").toString().startsWith(THROTTLED));

    // The owner elsewhere is not locked out, in any spelling of the name.
    auto owner = login(*svc, address(3), "ALICE", "pw-alice");
    ASSERT_TRUE(waitUntil([&] { return owner->done(); }, 30000));
    EXPECT_EQ(owner->json().value("ok"), true);
    EXPECT_EQ(owner->json().value("username"), "alice");
}

// Guessing from many addresses meets the per-account backstop; the owner's
// usual address is not held by it, a new one is.
TEST_F(AccountLimits, GuessesFromManyAddressesLeaveTheOwnersUsualAddressIn) {
    auto first = login(*svc, address(20), "bob", "pw-bob");
    ASSERT_TRUE(waitUntil([&] { return first->done(); }, 30000));
    ASSERT_EQ(first->json().value("ok"), true);

    Requests guesses;
    for (int from = 30; from < 40; ++from)
        for (int i = 0; i < 4; ++i)
            guesses.push_back(login(*svc, address(from), "bob", "guess-" + QString::number(i)));
    ASSERT_TRUE(allDone(guesses));
    EXPECT_LE(checked(guesses), 30);
    EXPECT_GT(checked(guesses), 0);

    Requests after;
    after.push_back(login(*svc, address(41), "bob", "pw-bob"));      // a stranger's address
    after.push_back(login(*svc, address(20), "bob", "pw-bob"));      // where bob signed in before
    after.push_back(login(*svc, address(41), "carol", "pw-carol"));  // other accounts are open
    ASSERT_TRUE(allDone(after));
    EXPECT_EQ(after[0]->status(), 429);
    EXPECT_EQ(after[1]->json().value("ok"), true);
    EXPECT_EQ(after[2]->json().value("ok"), true);
}

// A flood of logins for names that do not exist, from several addresses at
// once: each address gets only its share checked and the rest are refused
// at once, so a real login is not stuck behind minutes of hashing.
TEST_F(AccountLimits, AFloodOfUnknownNamesLeavesRoomForARealLogin) {
    constexpr int kAddresses = 10, kEach = 24;
    Requests flood;
    for (int i = 0; i < kEach; ++i)
        for (int a = 0; a < kAddresses; ++a)
            flood.push_back(
                login(*svc, address(100 + a), QStringLiteral("nobody-%1-%2").arg(a).arg(i), "x"));
    auto real = login(*svc, address(99), "dave", "pw-dave");
    ASSERT_TRUE(waitUntil([&] { return real->done(); }, 60000));
    EXPECT_EQ(real->json().value("ok"), true) << real->status();
    ASSERT_TRUE(allDone(flood));

    for (int a = 0; a < kAddresses; ++a) {
        int fromHere = 0;
        for (int i = 0; i < kEach; ++i) {
            const RawRequest& r = *flood[i * kAddresses + a];
            if (r.status() == 200) {
                ++fromHere;
                EXPECT_EQ(r.json().value("msg").toString(), WRONG);
            } else if (r.status() == 503) {
                EXPECT_EQ(r.json().value("msg").toString(), u8("服务器忙，请稍后再试"));
            } else if (r.status() != 0) {  // 0: a connection refused before any request
                EXPECT_EQ(r.status(), 429);
            }
        }
        EXPECT_LE(fromHere, 20) << "address " << a;  // the per-address limit
    }
}

// Wrong old passwords sent on several sockets at once are guesses too.
TEST_F(AccountLimits, ConcurrentPasswordChangesAreCountedAsTheyStart) {
    const QString token = svc->login("erin", "pw-erin").value("token").toString();
    ASSERT_FALSE(token.isEmpty());
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < 12; ++i) sockets.push_back(socket());
    for (int i = 0; i < 12; ++i)
        sockets[i]->send({{"t", "chpw"},
                          {"token", token},
                          {"old", "guess-" + QString::number(i)},
                          {"new", "new-secret"}});
    int wrong = 0, refused = 0;
    for (auto& s : sockets) {
        const QJsonObject r = s->next(60000);
        ASSERT_EQ(r.value("t"), "error");
        const QString msg = r.value("msg").toString();
        if (msg == u8("原密码不对"))
            ++wrong;
        else if (msg.startsWith(THROTTLED) || msg == u8("服务器忙，请稍后再试"))
            ++refused;
    }
    EXPECT_LE(wrong, 5);
    EXPECT_EQ(wrong + refused, 12);
    // The right one from this address now waits too; a login elsewhere does not.
    const QJsonObject now =
        ask({{"t", "chpw"}, {"token", token}, {"old", "pw-erin"}, {"new", "x1x2x3x4"}});
    EXPECT_TRUE(now.value("msg").toString().startsWith(THROTTLED))
        << now.value("msg").toString().toStdString();
    auto elsewhere = login(*svc, address(50), "erin", "pw-erin");
    ASSERT_TRUE(waitUntil([&] { return elsewhere->done(); }, 30000));
    EXPECT_EQ(elsewhere->json().value("ok"), true);
}

TEST_F(AccountLimits, LogoutEndsTheTokenAndOnlyThatToken) {
    const QString kept = svc->login("frank", "pw-frank").value("token").toString();
    const QString ended = svc->login("frank", "pw-frank").value("token").toString();
    ASSERT_FALSE(kept.isEmpty());
    ASSERT_FALSE(ended.isEmpty());
    ASSERT_EQ(ask({{"t", "me"}, {"token", ended}}).value("t"), "ok");

    auto c = socket();
    c->send({{"t", "logout"}, {"token", ended}});
    c->send({{"t", "me"}, {"token", ended}});
    c->send({{"t", "logout"}, {"token", ended}});  // again: the same answer
    c->send({{"t", "logout"}, {"token", "not-a-token"}});
    c->send({{"t", "me"}, {"token", kept}});
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject r = c->next(15000);
        if (i == 1) {
            EXPECT_EQ(r.value("t"), "error");
            EXPECT_EQ(r.value("msg").toString(), EXPIRED);
        } else if (i == 4) {
            EXPECT_EQ(r.value("t"), "ok");
            EXPECT_EQ(r.value("u"), "frank");
        } else {
            EXPECT_EQ(r.value("t"), "done");
            EXPECT_EQ(r.value("msg").toString(), u8("已退出登录"));
        }
    }
    // A room does not take the ended token either.
    WsClient room(svc->tls());
    ASSERT_TRUE(room.open(svc->wsUrl(pltest::joinQuery("limits-room", "pw", {}, "frank", ended))));
    EXPECT_EQ(room.nextOf("error", 10000).value("need_login"), true);
}

// Look-alike spellings of a name are the same account, for logging in and
// for registering; invisible and mixed-script names cannot be registered.
TEST_F(AccountLimits, NamesAreOneAccountInAnySpelling) {
    struct Case {
        QString name;
        int status;
        QString text;
    } cases[] = {
        {"GINA", 409, u8("这个账号名已被占用")},
        {u8("ｇｉｎａ"), 409, u8("这个账号名已被占用")},  // full width
        {u8("Gina\u3164"), 400, u8("账号名需 1–32 个字符")},
        {u8("\u2800"), 400, u8("账号名需 1–32 个字符")},
        {u8("gi\u200dna"), 400, u8("账号名需 1–32 个字符")},
        {u8("gin\u0430"), 400, u8("账号名不能混用")},  // Cyrillic а
        {u8("Jose\u0301"), 200, u8("注册成功")},
        {u8("Jos\u00e9"), 409, u8("这个账号名已被占用")},  // composed, the same name
    };
    int n = 60;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name.toStdString());
        QByteArray body =
            "username=" + QUrl::toPercentEncoding(k.name) + "&password=secret-1&password2=secret-1";
        RawRequest r(*svc, address(n++), "POST", "/register", body);
        ASSERT_TRUE(waitUntil([&] { return r.done(); }, 30000));
        EXPECT_EQ(r.status(), k.status);
    }
    for (const QString& spelling : {u8("gina"), u8("ＧＩＮＡ")}) {
        const QJsonObject r = svc->login(spelling, "pw-Gina");
        EXPECT_EQ(r.value("ok"), true) << spelling.toStdString();
        EXPECT_EQ(r.value("username"), "Gina");
    }
}

// A client that sends request after request and never reads the replies is
// cut (by its request budget or, when paced within it, by the bound on unsent
// replies); the service's memory stays bounded and others are served.
TEST_F(AccountLimits, ASocketThatNeverReadsIsCut) {
    QSslSocket s;
    s.setSslConfiguration(svc->tls());
    QByteArray head;
    QObject::connect(&s, &QIODevice::readyRead, [&] {
        if (!head.contains("\r\n\r\n")) head += s.read(4096);
    });
    bool ended = false;
    QObject::connect(&s, &QAbstractSocket::disconnected, [&] { ended = true; });
    QObject::connect(&s, &QAbstractSocket::errorOccurred,
                     [&](QAbstractSocket::SocketError) { ended = true; });
    s.connectToHostEncrypted("127.0.0.1", svc->port(), "localhost");
    ASSERT_TRUE(waitUntil([&] { return s.isEncrypted(); }, 15000));
    s.write(
        "GET /ws?auth=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return head.contains("\r\n\r\n"); }, 15000));
    ASSERT_TRUE(head.startsWith("HTTP/1.1 101")) << head.constData();
    // From here nothing more is read: replies pile up at the service.
    s.setReadBufferSize(4096);

    const QByteArray payload = R"({"t":"presets","token":""})";
    QByteArray frame;
    frame += char(0x81);  // final text frame
    frame += char(0x80 | payload.size());
    const QByteArray mask("\x11\x22\x33\x44", 4);
    frame += mask;
    for (qsizetype i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);

    const qint64 before = residentKb(svc->pid());
    for (int i = 0; i < 5000; ++i) s.write(frame);
    // Writing goes on until the service cuts the connection.
    const bool cut = waitUntil(
        [&] {
            if (s.bytesToWrite() < 64 * 1024) s.write(frame);
            return ended;
        },
        60000);
    const qint64 after = residentKb(svc->pid());
    EXPECT_TRUE(cut);
    // Each reply carries the preset pictures; unbounded, thousands of them
    // would take gigabytes.
    fprintf(stderr, "service memory: %lld kB before, %lld kB after\n", (long long)before,
            (long long)after);
    EXPECT_LT(after - before, 200 * 1024);

    const QJsonObject ok = svc->login("carol", "pw-carol");
    EXPECT_EQ(ok.value("ok"), true);
    EXPECT_FALSE(ask({{"t", "presets"}}).value("presets").toArray().isEmpty());
}

// A socket that fires requests faster than anyone types is cut after at
// most a burst's worth of answers, before the rest of what it sent costs anything;
// a new socket is served as usual.
TEST_F(AccountLimits, ASocketAskingWithoutPauseIsCutAfterABurst) {
    WsClient flood(svc->tls());
    ASSERT_TRUE(flood.open(svc->wsUrl("auth=1")));
    for (int i = 0; i < 200; ++i) flood.send({{"t", "presets"}});
    ASSERT_TRUE(flood.waitClosed(15000));
    int answered = 0;
    while (!flood.next(100).isEmpty()) ++answered;
    // At most the burst (and what refilled meanwhile); the cut may also
    // discard answers still waiting to go out.
    EXPECT_LE(answered, 30 + 1);
    EXPECT_FALSE(ask({{"t", "presets"}}).value("presets").toArray().isEmpty());
}

// With a short idle time: a socket that says nothing is closed, and so is
// one whose last request was answered a while ago; the client opens a new
// one for its next errand.
TEST(AccountSocketIdle, ClosedAfterNoRequestForTheIdleTime) {
    ServiceProcess svc({"--account-idle-s", "1"});
    ASSERT_TRUE(svc.start());
    WsClient silent(svc.tls()), asked(svc.tls());
    ASSERT_TRUE(silent.open(svc.wsUrl("auth=1")));
    ASSERT_TRUE(asked.open(svc.wsUrl("auth=1")));
    asked.send({{"t", "presets"}});
    EXPECT_FALSE(asked.next(10000).value("presets").toArray().isEmpty());
    EXPECT_TRUE(silent.waitClosed(15000));
    EXPECT_TRUE(asked.waitClosed(15000));

    WsClient again(svc.tls());
    ASSERT_TRUE(again.open(svc.wsUrl("auth=1")));
    again.send({{"t", "presets"}});
    EXPECT_FALSE(again.next(10000).value("presets").toArray().isEmpty());
}

// Behind a proxy every connection comes from the proxy: the sign-in and room
// password throttles must hold the guesser it names, not everyone behind it.
TEST(BehindAProxy, EachForwardedClientHasItsOwnThrottles) {
    ServiceProcess svc({"--trusted-proxy", "127.0.0.1"});
    ASSERT_TRUE(svc.addUser("alice", "pw-alice"));
    ASSERT_TRUE(svc.start());
    const QString guesser = "198.51.100.1", other = "198.51.100.2";

    Requests guesses;
    for (int i = 0; i < 8; ++i)
        guesses.push_back(loginVia(svc, "127.0.0.1", guesser, "alice", "guess" + QString::number(i)));
    ASSERT_TRUE(allDone(guesses));
    Requests after;
    after.push_back(loginVia(svc, "127.0.0.1", guesser, "alice", "pw-alice"));
    after.push_back(loginVia(svc, "127.0.0.1", other, "alice", "pw-alice"));
    ASSERT_TRUE(allDone(after));
    EXPECT_EQ(after[0]->status(), 429);
    EXPECT_EQ(after[1]->json().value("ok"), true);

    const QString token = svc.login("alice", "pw-alice").value("token").toString();
    WsClient owner(svc.tls());
    ASSERT_TRUE(owner.open(svc.wsUrl(pltest::joinQuery("r-proxy", "4321", "", "alice", token))));
    ASSERT_EQ(owner.nextOf("welcome").value("owner"), true);
    auto guess = [&](const QString& from, const QString& pw) {
        QNetworkRequest request(svc.wsUrl(pltest::joinQuery("r-proxy", pw, "guest")));
        request.setRawHeader("X-Forwarded-For", from.toLatin1());
        WsClient c(svc.tls());
        c.open(request);
        return c.next(10000);
    };
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(guess(guesser, QString::number(1000 + i)).value("msg").toString(), u8("口令不对"));
    EXPECT_TRUE(guess(guesser, "4321").value("msg").toString().startsWith(u8("口令错误次数太多")));
    EXPECT_EQ(guess(other, "4321").value("t"), "welcome");
}

TEST(AccountOptions, BadValuesAreRefused) {
    ServiceProcess svc;
    for (const QStringList& args : {QStringList{"--token-days", "0"},
                                    {"--token-days", "x"},
                                    {"--token-days", "9999"},
                                    {"--account-idle-s", "0"},
                                    {"--account-idle-s", "-5"},
                                    {"--trusted-proxy", "nginx.local"}}) {
        QString out;
        EXPECT_EQ(svc.admin(args, {}, &out), 2) << args.join(' ').toStdString();
    }
}

}  // namespace
