// Attacks through connections: half-open and trickling connections, bursts
// of wrong logins, and tens of thousands of connections opened and closed.

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "AbuseSuite.h"

namespace abuse {
namespace {

using pltest::joinQuery;

// Asks /status from the control address once a second, as a monitor or a
// real client would, and counts the answers that did not come.
class StatusProbe {
public:
    explicit StatusProbe(pltest::ServiceProcess& s) : service_(s) { clock_.start(); }
    ~StatusProbe() { finish(0); }

    void tick() {
        if (clock_.elapsed() < nextMs_) return;
        nextMs_ += 1000;
        QNetworkRequest req{QUrl(service_.base() + "/status")};
        req.setSslConfiguration(service_.tls());
        req.setTransferTimeout(10000);
        QNetworkReply* r = nam_.get(req);
        ++pending_;
        QObject::connect(r, &QNetworkReply::finished, [this, r] {
            --pending_;
            const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            (status == 200 ? ok : failed) += 1;
            r->deleteLater();
        });
    }
    // Waits for the answers still on their way; those that never come fail.
    void finish(int ms) {
        pltest::waitUntil([&] { return pending_ == 0; }, ms);
        failed += pending_;
        pending_ = 0;
        nam_.clearConnectionCache();
    }

    qint64 ok = 0, failed = 0;

private:
    pltest::ServiceProcess& service_;
    QNetworkAccessManager nam_;
    QElapsedTimer clock_;
    qint64 nextMs_ = 0;
    int pending_ = 0;
};

qint64 countIf(const auto& peers, const auto& pred) {
    return std::count_if(peers.begin(), peers.end(), pred);
}

}  // namespace

// Thousands of connections that hold a place without finishing a request:
// plain TCP that never starts TLS, TLS that never sends a request, and TLS
// that sends a request head one byte at a time. Those the service drops are
// opened again.
TEST_F(AbuseSuite, Slowloris) {
    constexpr int kHeld = 3000, kSeconds = 20, kOpenPerTurn = 200;
    struct Lori {
        std::unique_ptr<RawPeer> peer;
        int kind;
    };
    begin("slowloris");
    StatusProbe probe(service());
    std::vector<Lori> loris;
    qint64 opened = 0, cut = 0, maxHeld = 0;
    QElapsedTimer clock, trickle;
    clock.start();
    trickle.start();
    while (clock.elapsed() < kSeconds * 1000) {
        std::erase_if(loris, [&cut](const Lori& l) {
            cut += l.peer->closedByPeer();
            return l.peer->closed();
        });
        for (int i = 0; i < kOpenPerTurn && int(loris.size()) < kHeld; ++i, ++opened) {
            const int kind = static_cast<int>(opened % 3);
            auto p =
                std::make_unique<RawPeer>(tls(), attacker(8, static_cast<int>(opened % 8)), port());
            p->start(kind != 0,
                     kind == 2 ? QByteArray("GET /status HTTP/1.1\r\nHost: localhost\r\nX-Wait: ")
                               : QByteArray());
            loris.push_back({std::move(p), kind});
        }
        if (trickle.elapsed() >= 500) {
            trickle.restart();
            for (Lori& l : loris)
                if (l.kind == 2 && l.peer->state() == RawPeer::State::Open) l.peer->sendRaw("w");
        }
        maxHeld = std::max(maxHeld, countIf(loris, [](const Lori& l) {
                               return l.peer->state() == RawPeer::State::Open;
                           }));
        probe.tick();
        pump(10);
    }
    loris.clear();
    probe.finish(15000);
    end({{"opened", opened},
         {"max_held", maxHeld},
         {"cut_by_service", cut},
         {"status_ok", probe.ok},
         {"status_failed", probe.failed}});
    EXPECT_EQ(probe.failed, 0) << "real requests failed while the connections were held";
}

// Hundreds of logins at once with wrong passwords for one account and with
// unknown names; the account's owner then logs in from their own address.
TEST_F(AbuseSuite, LoginBurst) {
    constexpr int kWrong = 300, kUnknown = 300, kRealLoginMs = 5000;
    begin("login burst");
    std::vector<std::unique_ptr<RawPeer>> burst;
    for (int i = 0; i < kWrong + kUnknown; ++i) {
        const QString user =
            i < kWrong ? QStringLiteral("burstee") : QStringLiteral("nobody%1").arg(i);
        const QByteArray body =
            QJsonDocument(
                QJsonObject{{"username", user}, {"password", QStringLiteral("guess%1").arg(i)}})
                .toJson(QJsonDocument::Compact);
        auto p = std::make_unique<RawPeer>(tls(), attacker(9, i % 4), port());
        p->start(true,
                 "POST /morvex/api/login HTTP/1.1\r\nHost: localhost\r\n"
                 "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
        burst.push_back(std::move(p));
    }
    // The real login goes out once every guess is on its way.
    pltest::waitUntil(
        [&] {
            return std::all_of(burst.begin(), burst.end(), [](const auto& p) {
                return p->state() != RawPeer::State::Connecting;
            });
        },
        30000);
    QNetworkAccessManager nam;
    QNetworkRequest req{QUrl(service().base() + "/morvex/api/login")};
    req.setSslConfiguration(tls());
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QElapsedTimer real;
    real.start();
    QNetworkReply* reply = nam.post(
        req, QJsonDocument(QJsonObject{{"username", "burstee"}, {"password", kPassword}}).toJson());
    pltest::waitUntil([&] { return reply->isFinished(); }, 60000);
    const qint64 realMs = real.elapsed();
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();

    pltest::waitUntil(
        [&] {
            return std::all_of(burst.begin(), burst.end(),
                               [](const auto& p) { return p->closed(); });
        },
        30000);
    const qint64 refused = countIf(burst, [](const auto& p) { return p->httpStatus() == 200; });
    const qint64 throttled = countIf(burst, [](const auto& p) { return p->httpStatus() == 429; });
    const qint64 unanswered = countIf(burst, [](const auto& p) { return p->httpStatus() == 0; });
    const qint64 other = qint64(burst.size()) - refused - throttled - unanswered;
    const qint64 accepted =
        countIf(burst, [](const auto& p) { return p->body().contains(R"("ok":true)"); });
    burst.clear();
    end({{"guesses", kWrong + kUnknown},
         {"answered_wrong", refused},
         {"answered_429", throttled},
         {"answered_other", other},
         {"unanswered", unanswered},
         {"real_login_ms", realMs}});
    EXPECT_EQ(accepted, 0) << "a guessed password was accepted";
    EXPECT_TRUE(answer.value("ok").toBool())
        << "the owner's login was refused: " << QJsonDocument(answer).toJson().constData();
    EXPECT_LE(realMs, kRealLoginMs) << "the owner's login waited behind the guesses";
}

// Tens of thousands of WebSocket connections opened and closed, of every
// kind: good joins, refused joins, and account sockets that send nothing;
// closed politely or cut. Afterwards the service must still let people in
// and must count only what is really open.
//
// Every connection costs a full TLS handshake on both sides; on a busy
// two-core machine that is 150-200 a second, so the churn stops at its time
// budget, and must by then have gone well past the 4,096 connections a
// service holds at most at once (a count that leaks shows long before).
TEST_F(AbuseSuite, ConnectionChurn) {
    constexpr int kTotal = 20000, kAtLeast = 2 * 4096, kParallel = 48, kBudgetMs = 90000;
    std::unique_ptr<RawPeer> owner = joinRoom(
        attacker(6, 0),
        joinQuery("churn", "churn-pw", {}, "churnowner", token("churnowner"), "churn-dev"));
    ASSERT_TRUE(owner) << "the owner could not open the room";
    struct Churner {
        std::unique_ptr<RawPeer> peer;
        int kind;
        bool polite;  // close frame and FIN, or a reset
        bool done = false;
        QElapsedTimer age;
    };
    enum { GoodJoin, WrongPassword, AccountSocket };
    qint64 started = 0, welcomed = 0, refused = 0, accountOpened = 0, cutEarly = 0, stuck = 0;
    std::vector<Churner> live;
    begin("connection churn");
    QElapsedTimer clock;
    clock.start();
    while ((started < kTotal || !live.empty()) && clock.elapsed() < kBudgetMs) {
        for (Churner& c : live) {
            if (c.kind == AccountSocket && !c.done && c.peer->state() == RawPeer::State::Upgraded) {
                ++accountOpened;
                c.done = true;
                c.polite ? c.peer->close() : c.peer->abort();
            }
            if (!c.peer->closed() && c.age.elapsed() > 15000) {
                ++stuck;
                c.peer->abort();
            }
        }
        std::erase_if(live, [&cutEarly](const Churner& c) {
            if (!c.peer->closed()) return false;
            cutEarly += c.peer->httpStatus() == 0;
            return true;
        });
        while (started < kTotal && int(live.size()) < kParallel) {
            const int kind = static_cast<int>(started % 3);
            auto p = std::make_unique<RawPeer>(tls(), attacker(7, static_cast<int>(started % 8)),
                                               port());
            RawPeer* raw = p.get();
            const bool polite = (started / 3) % 2;
            p->onMessage = [raw, polite, &welcomed, &refused](int opcode, const QByteArray& m) {
                if (opcode != 1) return;
                if (m.contains(R"("t":"error")")) ++refused;
                if (!m.contains(R"("t":"welcome")")) return;
                ++welcomed;
                polite ? raw->close() : raw->abort();
            };
            if (kind == AccountSocket)
                p->startWebSocket("/ws?auth=1");
            else
                p->startWebSocket(
                    joinPath(joinQuery("churn", kind == GoodJoin ? "churn-pw" : "not-the-pw",
                                       QStringLiteral("来去"))));
            Churner c{std::move(p), kind, polite, false, {}};
            c.age.start();
            live.push_back(std::move(c));
            ++started;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    const double seconds = clock.elapsed() / 1000.0;
    live.clear();

    // Real use afterwards, from the control address.
    const bool loginWorks = service().login("ctlowner", kPassword).value("ok").toBool();
    bool joinWorks = false;
    {
        pltest::WsClient guest(tls());
        joinWorks =
            guest.open(service().wsUrl(joinQuery("churn", "churn-pw", QStringLiteral("回访"))),
                       15000) &&
            !guest.nextOf("welcome", 10000).isEmpty();
        guest.close();
        guest.waitClosed(5000);
    }
    // The control room's two and the held owner; the /status request's own
    // connection may be counted or not, depending on when it is asked.
    constexpr int kTrulyOpen = 2 + 1;
    int counted = -1;
    auto countIsTrue = [&] { return counted == kTrulyOpen || counted == kTrulyOpen + 1; };
    pltest::waitUntil(
        [&] {
            counted = service().status().value("connections").toInt(-1);
            return countIsTrue();
        },
        15000);
    owner.reset();
    end({{"opened", started},
         {"per_s", static_cast<qint64>(started / std::max(seconds, 0.001))},
         {"welcomed", welcomed},
         {"refused_joins", refused},
         {"account_sockets", accountOpened},
         {"cut_before_upgrade", cutEarly},
         {"stuck", stuck},
         {"connections_counted", counted}});
    EXPECT_GE(started, kAtLeast) << "the churn did not get far enough in its time";
    EXPECT_TRUE(loginWorks) << "a login failed after the churn";
    EXPECT_TRUE(joinWorks) << "a join failed after the churn";
    EXPECT_TRUE(countIsTrue()) << "/status counts " << counted << " connections, " << kTrulyOpen
                               << " are open";
}

}  // namespace abuse
