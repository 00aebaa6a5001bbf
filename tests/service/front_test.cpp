// The service's TLS front under clients that churn, hold, stall and trickle:
// the real binary on loopback, bare TLS clients from several loopback
// addresses, and the fixture's real HTTPS and WebSocket clients for the
// normal users who must still be served afterwards.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <vector>

#include "RawTlsClient.h"
#include "ServiceFixture.h"

using pltest::joinQuery;
using pltest::RawTlsClient;
using pltest::residentKb;
using pltest::ServiceProcess;
using pltest::waitUntil;
using pltest::WsClient;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Open file descriptors of a process (its sockets among them).
int openFds(pid_t pid) {
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

// CPU time the process has used, in clock ticks.
qint64 cpuTicks(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();  // utime + stime
}

// Connections the service holds besides the /status request asking.
int heldConnections(ServiceProcess& svc) {
    return svc.status().value("connections").toInt() - 1;
}

bool settlesAt(ServiceProcess& svc, int held, int ms = 20000) {
    return waitUntil([&] { return heldConnections(svc) == held; }, ms);
}

QByteArray statusRequest() {
    return "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A POST whose body is `body`.
QByteArray post(const QByteArray& path, const QByteArray& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Every kind of connection, opened and closed many times the cap, leaves
// nothing behind: the count and the service's sockets come back to what is
// really open, and logins and joins still work.
TEST(Front, ChurnOfEveryKindLeavesNothingOpen) {
    constexpr int kCap = 24;
    ServiceProcess svc({"--max-connections", QString::number(kCap), "--max-per-address",
                        QString::number(kCap), "--owner-grace-ms", "0"});
    ASSERT_TRUE(svc.addUser("alice", "pw-alice"));
    ASSERT_TRUE(svc.addUser("bob", "pw-bob"));
    ASSERT_TRUE(svc.start());
    const QString token = svc.login("alice", "pw-alice").value("token").toString();
    const QString bobToken = svc.login("bob", "pw-bob").value("token").toString();
    ASSERT_FALSE(token.isEmpty());

    // A room that stays open throughout, for guests to join.
    WsClient owner(svc.tls());
    ASSERT_TRUE(owner.open(svc.wsUrl(joinQuery("held", "pw", "Bob", "bob", bobToken))));
    ASSERT_FALSE(owner.nextOf("welcome").isEmpty());
    ASSERT_TRUE(settlesAt(svc, 1));
    const int fdsWithOneHeld = openFds(svc.pid());

    struct Kind {
        const char* name;
        std::function<bool()> once;  // true when the service behaved as it should
        bool leavesAtOnce = false;
    };
    const auto wsOnce = [&](const QUrl& url, bool expectWelcome) {
        WsClient c(svc.tls());
        const bool opened = c.open(url);
        if (!expectWelcome) {
            // A refused join is answered and closed by the service.
            c.next(3000);
            return c.waitClosed(10000);
        }
        const bool welcomed = opened && !c.nextOf("welcome").isEmpty();
        c.close();
        return welcomed && c.waitClosed(10000);
    };
    const std::vector<Kind> kinds = {
        {"owner join",
         [&] {
             return wsOnce(svc.wsUrl(joinQuery("churn", "pw", "Alice", "alice", token)), true);
         }},
        {"guest join", [&] { return wsOnce(svc.wsUrl(joinQuery("held", "pw", "guest")), true); }},
        {"refused join: no such room",
         [&] { return wsOnce(svc.wsUrl(joinQuery("nowhere", "pw", "guest")), false); }},
        {"refused join: wrong password",
         [&] { return wsOnce(svc.wsUrl(joinQuery("held", "wrong", "guest")), false); }},
        {"account socket that sends nothing",
         [&] {
             WsClient c(svc.tls());
             const bool opened = c.open(svc.wsUrl("auth=1"));
             c.close();
             return opened && c.waitClosed(10000);
         }},
        {"upgrade the WebSocket layer refuses",
         [&] {
             RawTlsClient c("127.0.0.1", svc.port());
             return c.handshake() &&
                    c.send(
                        "GET /ws?auth=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\n\r\n") &&
                    c.readUntilClosed(15000);
         }},
        {"plain request",
         [&] {
             RawTlsClient c("127.0.0.1", svc.port());
             return c.handshake() && c.send(statusRequest()) && c.readUntilClosed(15000) &&
                    c.received().startsWith("HTTP/1.1 200");
         }},
        {"TCP only, closed at once",
         [&] { return RawTlsClient("127.0.0.1", svc.port()).connected(); }, true},
        {"TLS handshake, then gone",
         [&] { return RawTlsClient("127.0.0.1", svc.port()).handshake(); }},
    };
    int refused = 0;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Twice the cap of each kind, one after the other.
        int ok = 0;
        for (int i = 0; i < 2 * kCap; ++i) ok += kind.once() ? 1 : 0;
        EXPECT_EQ(ok, 2 * kCap);
        EXPECT_TRUE(settlesAt(svc, 1)) << "held: " << heldConnections(svc);
        // Clients that wait for their answer never meet the cap; ones that
        // leave at once pile up faster than the service sees them go.
        const int refusedNow = svc.status().value("connections_refused").toInt();
        if (!kind.leavesAtOnce) {
            EXPECT_EQ(refusedNow, refused);
        }
        refused = refusedNow;
    }

    EXPECT_TRUE(waitUntil([&] { return openFds(svc.pid()) <= fdsWithOneHeld; }, 20000))
        << openFds(svc.pid()) << " descriptors, " << fdsWithOneHeld << " before the churn";
    EXPECT_EQ(svc.login("alice", "pw-alice").value("ok").toBool(), true);
    // This address guessed wrong room passwords above and is held off from
    // joining others' rooms for a while; opening a room of one's own works.
    WsClient late(svc.tls());
    ASSERT_TRUE(late.open(svc.wsUrl(joinQuery("after churn", "pw", "Alice", "alice", token))));
    EXPECT_FALSE(late.nextOf("welcome").isEmpty());
}

// One address gets no more than its share, and the last slots before the
// cap stay for addresses that hold few.
TEST(Front, AddressLimitsKeepAShareForSmallHolders) {
    // Cap 16 with a quarter (4) reserved for addresses holding under 4.
    ServiceProcess svc(
        {"--max-connections", "16", "--max-per-address", "10", "--deadline-ms", "30000"});
    ASSERT_TRUE(svc.start());

    struct Wave {
        const char* from;
        int attempts, admitted;
        const char* why;
    };
    const Wave waves[] = {
        {"127.0.0.2", 12, 10, "per-address limit"},
        {"127.0.0.3", 6, 4, "past 12 open, only while holding under 4"},
        {"127.0.0.4", 3, 2, "the cap itself"},
        {"127.0.0.5", 1, 0, "full"},
    };
    std::vector<std::unique_ptr<RawTlsClient>> held;
    int refused = 0;
    for (const Wave& w : waves) {
        SCOPED_TRACE(w.why);
        int admitted = 0;
        for (int i = 0; i < w.attempts; ++i) {
            auto c = std::make_unique<RawTlsClient>(w.from, svc.port());
            ASSERT_TRUE(c->connected()) << "loopback address " << w.from << " unusable";
            if (c->handshake()) {
                ++admitted;
                held.push_back(std::move(c));
            }
        }
        EXPECT_EQ(admitted, w.admitted) << "from " << w.from;
        refused += w.attempts - admitted;
    }

    // Once the big holder leaves, everyone else is served again.
    held.erase(held.begin(), held.begin() + 10);
    ASSERT_TRUE(settlesAt(svc, 6));
    const QJsonObject st = svc.status();
    // The waves' refusals, and perhaps a status probe of settlesAt's that came
    // while the service was still full.
    EXPECT_GE(st.value("connections_refused").toInt(), refused);
    RawTlsClient late("127.0.0.5", svc.port());
    ASSERT_TRUE(late.handshake());
    ASSERT_TRUE(late.send(statusRequest()));
    EXPECT_TRUE(late.readUntilClosed(15000));
    EXPECT_TRUE(late.received().startsWith("HTTP/1.1 200")) << late.received().left(200).data();
}

// A client stalled at any step is cut by the service, and a WebSocket past
// its upgrade is not the front's to cut.
TEST(Front, StalledClientsAreCutAtEveryStep) {
    constexpr int kDeadlineMs = 1000;
    ServiceProcess svc({"--deadline-ms", QString::number(kDeadlineMs)});
    ASSERT_TRUE(svc.start());

    struct Stall {
        const char* name;
        bool tls;
        QByteArray sent;       // once, after the handshake if any
        bool trickle = false;  // then one more byte every 200 ms
    };
    const Stall stalls[] = {
        {"no TLS hello", false, {}},
        {"TLS, then silence", true, {}},
        {"half a head", true, "GET /status HTTP/1.1\r\nHost: localhost\r\n"},
        {"head trickled", true, "GET /status HTTP/1.1\r\n", true},
        {"upgrade head never finished", true,
         "GET /ws?auth=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"},
        {"body stops short", true,
         "POST /morvex/api/login HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"user"},
        {"body trickled", true, "POST /morvex/api/login HTTP/1.1\r\nContent-Length: 2000\r\n\r\n",
         true},
    };
    WsClient account(svc.tls());
    ASSERT_TRUE(account.open(svc.wsUrl("auth=1")));

    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (const Stall& s : stalls) {
        auto c = std::make_unique<RawTlsClient>("127.0.0.2", svc.port());
        ASSERT_TRUE(c->connected());
        if (s.tls) {
            ASSERT_TRUE(c->handshake()) << s.name;
        }
        if (!s.sent.isEmpty()) {
            ASSERT_TRUE(c->send(s.sent)) << s.name;
        }
        clients.push_back(std::move(c));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(stalls[i].name);
        QDeadlineTimer nextByte(0);
        RawTlsClient& c = *clients[i];
        const bool trickle = stalls[i].trickle;
        EXPECT_TRUE(c.readUntilClosed(30000, [&] {
            if (!trickle || !nextByte.hasExpired()) return;
            c.send("x");
            nextByte.setRemainingTime(200);
        }));
        EXPECT_FALSE(c.received().startsWith("HTTP/1.1 2")) << c.received().left(100).data();
    }
    const QJsonObject st = svc.status();
    EXPECT_EQ(st.value("connections_cut").toInt(), int(std::size(stalls)));

    // The account socket has outlived every deadline above; a normal
    // request is served.
    EXPECT_FALSE(account.isClosed());
    EXPECT_EQ(svc.http("GET", svc.base() + "/status").first, 200);
    account.close();
    EXPECT_TRUE(settlesAt(svc, 0));
}

// Half-open requests from many connections cost little memory each, and the
// memory is given back once the service has cut them.
TEST(Front, SlowlorisMemoryIsBoundedAndGivenBack) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory on purpose";
    ServiceProcess svc({"--deadline-ms", "3000"});
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(settlesAt(svc, 0));
    const qint64 before = residentKb(svc.pid());

    constexpr int kPerAddress = 60;
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (const char* from : addresses)
        for (int i = 0; i < kPerAddress; ++i) {
            auto c = std::make_unique<RawTlsClient>(from, svc.port());
            if (c->handshake() &&
                c->send("GET /status HTTP/1.1\r\nX-Pad: " + QByteArray(8000, 'a')))
                clients.push_back(std::move(c));
        }
    const int opened = int(clients.size());
    const qint64 holding = residentKb(svc.pid());
    for (auto& c : clients) EXPECT_TRUE(c->readUntilClosed(30000));
    clients.clear();
    ASSERT_TRUE(settlesAt(svc, 0));
    // Handing memory back runs every few seconds after a burst of closes.
    qint64 after = 0;
    waitUntil(
        [&] {
            after = residentKb(svc.pid());
            return after - before < (holding - before) / 2;
        },
        15000);
    printf("slowloris: %d connections held %lld KiB over %lld KiB; %lld KiB over after\n", opened,
           holding - before, before, after - before);
    EXPECT_EQ(opened, 3 * kPerAddress);
    EXPECT_LT(holding - before, opened * 160) << "KiB for " << opened << " half-open requests";
    EXPECT_LT(after - before, std::max<qint64>((holding - before) / 2, 4096));
    EXPECT_EQ(svc.http("GET", svc.base() + "/status").first, 200);
}

// A large download streams to a reader that keeps up; readers that never
// read cost a few chunks each and are cut, and the service keeps serving.
TEST(Front, DownloadsStreamFromDiskAndStalledReadersAreCut) {
    ServiceProcess svc({"--deadline-ms", "1000"});  // a reply stalled for 3 s is cut
    QTemporaryDir files;
    QByteArray archive(64 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < archive.size(); ++i) archive[i] = char((i * 7919) >> 9);
    const QString path = files.filePath("ParluneVoice-9.1.zip");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(archive), archive.size());
    }
    ASSERT_EQ(svc.admin({"release", "9.1", "--archive", path, "--notes", "big"}), 0);
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(settlesAt(svc, 0));
    const qint64 before = residentKb(svc.pid());

    constexpr int kStalled = 6;
    std::vector<std::unique_ptr<RawTlsClient>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        auto c = std::make_unique<RawTlsClient>("127.0.0.2", svc.port(), 4096);
        ASSERT_TRUE(c->handshake());
        ASSERT_TRUE(c->send("GET /dl/ParluneVoice-9.1.zip HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        stalled.push_back(std::move(c));
    }
    // While they hang, a reader that keeps up gets the whole archive.
    qint64 peak = residentKb(svc.pid());
    const auto [status, got] = svc.http("GET", svc.base() + "/dl/ParluneVoice-9.1.zip");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got.size(), archive.size());
    EXPECT_TRUE(got == archive);
    // Until the service gives up on them, hold the memory they cost in view.
    EXPECT_TRUE(waitUntil(
        [&] {
            peak = std::max(peak, residentKb(svc.pid()));
            return heldConnections(svc) == 0;
        },
        60000))
        << heldConnections(svc) << " still held";
    printf("downloads: %d stalled readers of a 64 MiB archive peaked at %lld KiB over %lld KiB\n",
           kStalled, peak - before, before);
    EXPECT_GE(svc.status().value("connections_cut").toInt(), kStalled);
    if (!kSanitized) {  // the sanitizers' allocator keeps freed memory on purpose
        EXPECT_LT(peak - before, 64 * 1024) << "KiB: an archive's worth, not one per reader";
    }
    for (auto& c : stalled) {
        // What did reach them is the start of the reply, then the cut.
        EXPECT_TRUE(c->readUntilClosed(10000));
        EXPECT_TRUE(c->received().startsWith("HTTP/1.1 200"));
        EXPECT_LT(c->received().size(), archive.size());
    }
    EXPECT_EQ(svc.http("GET", svc.base() + "/dl/../ver.json").first, 404);
    EXPECT_EQ(svc.http("GET", svc.base() + "/status").first, 200);
}

// Requests cut into one-byte TLS records are put together as they come,
// and what is too large or malformed is answered as soon as it shows.
TEST(Front, RequestsArePutTogetherAsTheyArrive) {
    ServiceProcess svc;
    ASSERT_TRUE(svc.addUser("alice", "pw-alice"));
    ASSERT_TRUE(svc.start());

    struct Case {
        const char* name;
        QByteArray request;
        int recordBytes;
        QByteArray answerStartsWith;
        QByteArray answerContains;
    };
    const QByteArray login = R"({"username":"alice","password":"pw-alice"})";
    const QByteArray upgrade =
        "GET /ws?auth=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const Case cases[] = {
        {"login, a byte per record", post("/morvex/api/login", login), 1, "HTTP/1.1 200",
         "\"token\""},
        {"upgrade, a byte per record", upgrade, 1, "HTTP/1.1 101", "Sec-WebSocket-Accept"},
        {"head past the limit, no blank line",
         "GET /status HTTP/1.1\r\nX-Pad: " + QByteArray(20000, 'a'), 0, "HTTP/1.1 431", ""},
        {"body past the limit: answered before it is sent",
         "POST /morvex/api/login HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 0, "HTTP/1.1 413",
         ""},
        {"length that is not a number",
         "POST /morvex/api/login HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 0, "HTTP/1.1 400", ""},
        {"not HTTP", "HELLO\r\n\r\n", 0, "HTTP/1.1 400", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsClient client("127.0.0.1", svc.port());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.send(c.request, c.recordBytes));
        // The upgraded socket stays open: wait for its answer only.
        client.readUntilClosed(c.answerStartsWith == "HTTP/1.1 101" ? 3000 : 15000);
        EXPECT_TRUE(client.received().startsWith(c.answerStartsWith))
            << client.received().left(200).data();
        EXPECT_TRUE(client.received().contains(c.answerContains));
    }

    // A full-size body followed by a long tail of one-byte records: each read
    // costs what it brings, not the whole body again.
    RawTlsClient tail("127.0.0.1", svc.port());
    ASSERT_TRUE(tail.handshake());
    constexpr int kBody = 1024 * 1024, kTail = 20000;
    const qint64 ticksBefore = cpuTicks(svc.pid());
    ASSERT_TRUE(tail.send("POST /morvex/api/login HTTP/1.1\r\nContent-Length: " +
                          QByteArray::number(kBody) + "\r\n\r\n" + QByteArray(kBody - kTail, ' ')));
    ASSERT_TRUE(tail.send(QByteArray(kTail, ' '), 1));
    EXPECT_TRUE(tail.readUntilClosed(30000));
    EXPECT_TRUE(tail.received().startsWith("HTTP/1.1 4")) << tail.received().left(200).data();
    printf("a %d-byte body ending in %d one-byte records cost the service %lld clock ticks\n",
           kBody, kTail, cpuTicks(svc.pid()) - ticksBefore);
    EXPECT_EQ(svc.login("alice", "pw-alice").value("ok").toBool(), true);
}
