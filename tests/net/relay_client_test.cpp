// The client's room transport against the real service, and against a
// hostile peer inside the test.

#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QMutex>
#include <QRegularExpression>
#include <QSslKey>
#include <QTemporaryDir>
#include <QWebSocketServer>
#include <thread>

#include "AudioBus.h"
#include "Certs.h"
#include "Constants.h"
#include "LinkStates.h"
#include "Log.h"
#include "Relay.h"
#include "RoomProtocol.h"
#include "ServiceFixture.h"

using namespace pl;
using pltest::countOf;
using pltest::dropsOf;
using pltest::ServiceProcess;
using pltest::statesOf;
using pltest::waitUntil;
using pltest::WsClient;

namespace {

// New lines of the client's log since the probe was made.
class LogTail {
public:
    LogTail() { start_ = QFile(path()).size(); }
    QStringList lines() const {
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly)) return {};
        f.seek(std::min<qint64>(start_, f.size()));
        QStringList out;
        for (const QByteArray& l : f.readAll().split('\n'))
            if (!l.isEmpty()) out << QString::fromUtf8(l).section(' ', 3);  // drop the date
        return out;
    }
    QStringList matching(const QString& prefix) const {
        QStringList out;
        for (const QString& l : lines())
            if (l.startsWith(prefix)) out << l;
        return out;
    }

private:
    static QString path() { return QString::fromStdString(logPath()); }
    qint64 start_ = 0;
};

// Everything a Relay reports, gathered from whichever thread reports it.
struct Recorder {
    // Made before the Relay and attached to it, so it outlives every callback.
    void attach(Relay& r) {
        r.onState = [this](const LinkStatus& s) {
            QMutexLocker g(&lock);
            states.push_back(s);
        };
        r.onJSON = [this](const QJsonObject& o) {
            QMutexLocker g(&lock);
            types << messageType(o);
        };
        r.onAudio = [this](int id, int sr, const float* s, int n) {
            QMutexLocker g(&lock);
            audio.push_back({id, sr, n, std::vector<float>(s, s + 2 * n)});
        };
        r.onStats = [this](int sent, int received) {
            QMutexLocker g(&lock);
            stats.push_back({sent, received});
        };
    }
    struct Audio {
        int id, sr, frames;
        std::vector<float> samples;
    };
    std::vector<LinkStatus> statesNow() {
        QMutexLocker g(&lock);
        return states;
    }
    int count(LinkState state) { return countOf(statesNow(), state); }
    LinkState last() {
        QMutexLocker g(&lock);
        return states.empty() ? LinkState::Closed : states.back().state;
    }
    std::vector<LinkStatus> drops() { return dropsOf(statesNow()); }
    std::size_t audioCount() {
        QMutexLocker g(&lock);
        return audio.size();
    }
    QMutex lock;
    std::vector<LinkStatus> states;
    QStringList types;
    std::vector<Audio> audio;
    std::vector<std::pair<int, int>> stats;
};

QByteArray packed(int code, int rate, int frames, float l, float r) {
    std::vector<float> left(static_cast<std::size_t>(frames), l),
        right(static_cast<std::size_t>(frames), r);
    const std::vector<uint8_t> f = AudioBus::pack(left.data(), right.data(), code, frames, rate);
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

// (attempt, delay in seconds) of a "准备重连" line, (0, 0) if it is not one.
std::pair<int, double> attemptOf(const QString& line) {
    static const QRegularExpression re(QStringLiteral("^准备重连（第 (\\d+) 次，(\\d+\\.\\d) 秒后）$"));
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch()) return {0, 0};
    return {m.captured(1).toInt(), m.captured(2).toDouble()};
}

// A delay (or a logged one, rounded to 0.1) for a schedule of `base` seconds.
bool withinJitter(double seconds, int base) {
    return seconds >= base * (1 - Relay::kReconnectJitter) - 0.05 &&
           seconds <= base * (1 + Relay::kReconnectJitter) + 0.05;
}

using S = LinkState;

class RelayClient : public ::testing::Test {
protected:
    void SetUp() override {
        Relay::setDelayScaleForTests(0.05);
        ASSERT_TRUE(svc.addUser("alice", "pw-alice"));
        ASSERT_TRUE(svc.start());
        qputenv("PL_CA", svc.caFile().toUtf8());
        token = svc.login("alice", "pw-alice").value("token").toString();
    }
    QUrl ownerUrl(const QString& room = "r") {
        return joinUrl({QStringLiteral("localhost:%1").arg(svc.port()), room, "pw", "Alice",
                        "alice", token, deviceTag(QHostInfo::localHostName())});
    }
    ServiceProcess svc;
    QString token;
};

}  // namespace

TEST_F(RelayClient, JoinsAndDecodesFramesOfEveryFormatAndRate) {
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.connect(ownerUrl());
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));
    EXPECT_EQ(statesOf(rec.statesNow()), (std::vector{S::Connecting, S::Connected}));

    WsClient guest(svc.tls());
    ASSERT_TRUE(guest.open(svc.wsUrl(pltest::joinQuery("r", "pw"))));
    const int guestId = guest.nextOf("welcome").value("id").toInt();
    for (int code = 0; code < 4; ++code)
        for (int rate = 0; rate < 3; ++rate)
            guest.sendBinary(packed(code, rate, 10 + code, 0.5f, -0.25f));
    ASSERT_TRUE(waitUntil([&] { return rec.audioCount() == 12; }));
    QMutexLocker g(&rec.lock);
    const int rates[] = {44100, 48000, 96000};
    for (int i = 0; i < 12; ++i) {
        const Recorder::Audio& a = rec.audio[static_cast<std::size_t>(i)];
        EXPECT_EQ(a.id, guestId);
        EXPECT_EQ(a.sr, rates[i % 3]);
        EXPECT_EQ(a.frames, 10 + i / 3);
        EXPECT_NEAR(a.samples[0], 0.5f, 1e-4f);
        EXPECT_NEAR(a.samples[1], -0.25f, 1e-4f);
    }
    EXPECT_TRUE(rec.types.contains("join"));
}

TEST_F(RelayClient, StatisticsCountSendsWithoutAConnectionAndResetEachTick) {
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    for (int i = 0; i < 3; ++i) relay.send(packed(1, 1, 960, 0, 0));
    EXPECT_EQ(relay.txFrames, 3);
    relay.connect(ownerUrl());
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));
    WsClient guest(svc.tls());
    ASSERT_TRUE(guest.open(svc.wsUrl(pltest::joinQuery("r", "pw"))));
    guest.nextOf("welcome");
    for (int i = 0; i < 5; ++i) guest.sendBinary(packed(1, 1, 960, 0.1f, 0.1f));
    ASSERT_TRUE(waitUntil(
        [&] {
            QMutexLocker g(&rec.lock);
            int received = 0;
            for (auto [s, r] : rec.stats) received += r;
            return rec.stats.size() >= 2 && received == 5;
        },
        6000));
    QMutexLocker g(&rec.lock);
    EXPECT_EQ(rec.stats[0].first, 3);  // the sends made before connecting
    EXPECT_EQ(rec.stats[1].first, 0);  // and not again
}

TEST_F(RelayClient, ReconnectsWithGrowingDelaysWhenTheServiceComesBackThenCountsAfresh) {
    LogTail log;
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.connect(ownerUrl());
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));
    const quint16 port = svc.port();
    svc.kill();
    ASSERT_TRUE(waitUntil([&] { return rec.drops().size() >= 4; }, 10000));
    ASSERT_TRUE(svc.start(port));
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 2; }, 10000));

    // Every drop armed the next attempt and said when; every attempt ran
    // after that wait, the last one welcomed.
    const std::vector<LinkStatus> drops = rec.drops();
    ASSERT_GE(drops.size(), 4u);
    std::vector<LinkStatus> expected{{S::Connecting}, {S::Connected}};
    for (std::size_t i = 0; i < drops.size(); ++i) {
        const int attempt = static_cast<int>(i) + 1;
        EXPECT_EQ(drops[i].attempt, attempt);
        EXPECT_TRUE(withinJitter(drops[i].delaySeconds, std::min(attempt, 5)))
            << attempt << ": " << drops[i].delaySeconds;
        expected.push_back(drops[i]);
        expected.push_back({S::Reconnecting, drops[i].attempt, drops[i].delaySeconds});
        expected.push_back({S::Connecting});
    }
    expected.push_back({S::Connected});
    EXPECT_EQ(rec.statesNow(), expected);
    // The log tells the same.
    const QStringList lines = log.matching("准备重连");
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(drops.size()));
    for (int i = 0; i < 4; ++i) {
        const auto [n, delay] = attemptOf(lines[i]);
        EXPECT_EQ(n, i + 1) << lines[i].toStdString();
        EXPECT_NEAR(delay, drops[static_cast<std::size_t>(i)].delaySeconds, 0.051)
            << lines[i].toStdString();
    }
    EXPECT_EQ(log.matching("WS RECV FAIL: ").size(), lines.size());

    // The welcome started the count again.
    svc.kill();
    ASSERT_TRUE(waitUntil([&] { return rec.drops().size() > drops.size(); }, 10000));
    EXPECT_EQ(rec.drops()[drops.size()].attempt, 1);
}

TEST(ReconnectDelay, SpreadsAroundOneToFiveSecondsAndTheLineSaysWhatIsWaited) {
    struct Case {
        int attempt;
        double unit, seconds;
    };
    const Case cases[] = {
        {1, 0.5, 1.0}, {1, 0.0, 0.8}, {1, 0.999999, 1.2}, {2, 0.5, 2.0}, {4, 0.0, 3.2},
        {5, 1.0, 6.0}, {10, 0.5, 5.0}, {10, 0.0, 4.0},  {3, -1.0, 2.4}, {3, 2.0, 3.6},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Relay::reconnectDelay(c.attempt, c.unit), c.seconds, 1e-5)
            << c.attempt << " " << c.unit;
    EXPECT_EQ(Relay::reconnectLine(1, 1.0), QStringLiteral("准备重连（第 1 次，1.0 秒后）"));
    EXPECT_EQ(Relay::reconnectLine(7, 4.26), QStringLiteral("准备重连（第 7 次，4.3 秒后）"));
}

TEST_F(RelayClient, TenFailedAttemptsThenNothingUntilANewCallOpens) {
    Relay::setDelayScaleForTests(0.01);
    LogTail log;
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.connect(QUrl("wss://127.0.0.1:1/ws?room=x"));  // nothing listens there
    // The first connection and ten attempts, each failing once; the last
    // drop arms nothing.
    ASSERT_TRUE(waitUntil([&] { return rec.drops().size() >= 11; }, 20000));
    waitUntil([] { return false; }, 300);
    const std::vector<LinkStatus> drops = rec.drops();
    ASSERT_EQ(drops.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(drops[static_cast<std::size_t>(i)].attempt, i + 1);
    EXPECT_TRUE(withinJitter(drops[9].delaySeconds, 5)) << drops[9].delaySeconds;
    EXPECT_EQ(drops[10], LinkStatus{S::Dropped});
    EXPECT_EQ(rec.last(), S::Dropped);
    EXPECT_EQ(rec.count(S::Reconnecting), 10);
    EXPECT_EQ(log.matching("准备重连").size(), 10);
    EXPECT_EQ(log.matching("WS RECV FAIL").size(), 11);

    // Connecting again keeps the count: its failure is not retried.
    relay.connect(QUrl("wss://127.0.0.1:1/ws?room=y"));
    ASSERT_TRUE(waitUntil([&] { return rec.drops().size() == 12; }));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(rec.drops().back(), LinkStatus{S::Dropped});
    EXPECT_EQ(rec.count(S::Reconnecting), 10);

    // A new call counts afresh.
    relay.open(QUrl("wss://127.0.0.1:1/ws?room=z"));
    ASSERT_TRUE(waitUntil([&] { return rec.drops().size() >= 13; }));
    EXPECT_EQ(rec.drops()[12].attempt, 1);
    relay.close();
}

TEST_F(RelayClient, CloseSilencesTheConnectionAndCancelsAnArmedAttempt) {
    Relay::setDelayScaleForTests(0.3);
    LogTail log;
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.connect(ownerUrl());
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));
    relay.close();
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(log.matching("WS RECV FAIL").isEmpty());
    EXPECT_EQ(statesOf(rec.statesNow()), (std::vector{S::Connecting, S::Connected, S::Closed}));
    relay.close();  // closing an ended transport still reports
    EXPECT_EQ(rec.count(S::Closed), 2);

    relay.connect(QUrl("wss://127.0.0.1:1/ws?room=x"));
    ASSERT_TRUE(waitUntil([&] { return rec.drops().size() == 1; }));
    EXPECT_EQ(rec.drops()[0].attempt, 1);
    relay.close();
    waitUntil([] { return false; }, 600);  // the armed attempt was due after 300 ms or less
    EXPECT_EQ(rec.count(S::Reconnecting), 0);
    EXPECT_EQ(rec.last(), S::Closed);
    EXPECT_EQ(log.matching("WS RECV FAIL").size(), 1);
}

TEST_F(RelayClient, AfterTheRoomEndedTheCallADropIsNotRetriedUntilANewCallOpens) {
    LogTail log;
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.connect(ownerUrl());
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));
    relay.stopRetrying();  // as the application does on a message that ends the call
    svc.kill();
    ASSERT_TRUE(waitUntil([&] { return !rec.drops().empty(); }));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(rec.drops(), std::vector{LinkStatus{S::Dropped}});
    EXPECT_EQ(rec.last(), S::Dropped);
    EXPECT_EQ(log.matching("WS RECV FAIL").size(), 1);
    EXPECT_TRUE(log.matching("准备重连").isEmpty());

    relay.open(ownerUrl());  // the service is still gone: this call's drop is retried
    ASSERT_TRUE(waitUntil([&] { return rec.drops().size() >= 2; }));
    EXPECT_EQ(rec.drops()[1].attempt, 1);
    relay.close();
}

TEST_F(RelayClient, RoomNamesWithAmpersandAndEqualsArriveWhole) {
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.connect(ownerUrl("  a&b=c  "));  // outer spaces go, the rest is one value
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));
    WsClient same(svc.tls()), cut(svc.tls());
    ASSERT_TRUE(same.open(svc.wsUrl(pltest::joinQuery("a&b=c", "pw"))));
    EXPECT_EQ(same.nextOf("welcome").value("peers").toArray().size(), 1);
    ASSERT_TRUE(cut.open(svc.wsUrl(pltest::joinQuery("a", "pw"))));
    EXPECT_EQ(cut.nextOf("error").value("need_login"), true);  // no room "a" exists
}

TEST_F(RelayClient, FramesFlowBothWaysWhileAnotherThreadCloses) {
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.connect(ownerUrl());
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));
    WsClient guest(svc.tls());
    ASSERT_TRUE(guest.open(svc.wsUrl(pltest::joinQuery("r", "pw"))));
    guest.nextOf("welcome");

    std::atomic<bool> stop{false};
    std::thread capture([&] {  // the capture thread's pace: one frame per 20 ms
        const QByteArray f = packed(1, 1, 960, 0.2f, 0.2f);
        while (!stop) {
            relay.send(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (int i = 0; i < 25; ++i) {
        guest.sendBinary(packed(2, 1, 960, 0.3f, 0.3f));
        waitUntil([] { return false; }, 20);
    }
    EXPECT_GT(rec.audioCount(), 0u);
    EXPECT_GT(guest.pendingBinaries(), 0u);
    std::thread closer([&] { relay.close(); });
    closer.join();
    waitUntil([] { return false; }, 100);
    stop = true;
    capture.join();
    EXPECT_EQ(rec.last(), S::Closed);
    EXPECT_FALSE(relay.hasConnection());
}

namespace {

// Stops the service's process for as long as it lives: a hung host, as the
// client sees it. Wakes it again however the test ends.
class Frozen {
public:
    explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Frozen() { thaw(); }
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

// The largest outbound frame there is: 20 ms of 64-bit floats at 96 kHz.
QByteArray largestFrame() {
    return packed(kFmtF64, 2, 1920, 0.1f, 0.1f);
}

}  // namespace

TEST_F(RelayClient, AQuietConnectionLivesOnPongsAndAFrozenServiceIsDroppedAndRejoined) {
    LogTail log;
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.setLiveness(400, 3000);
    relay.connect(ownerUrl());
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));

    // Nothing to say for twice the silence limit: the pongs alone keep it.
    waitUntil([] { return false; }, 6000);
    EXPECT_EQ(statesOf(rec.statesNow()), (std::vector{S::Connecting, S::Connected}));
    EXPECT_TRUE(log.matching("WS RECV FAIL").isEmpty());

    Frozen frozen(svc.pid());
    ASSERT_TRUE(waitUntil([&] { return rec.last() != S::Connected; }, 15000));
    // The reconnects reach the listening port, but the opening handshake is
    // never answered: each attempt is given up after the same silence.
    ASSERT_TRUE(
        waitUntil([&] { return log.matching("WS RECV FAIL: 连接无响应").size() >= 2; }, 20000));
    EXPECT_FALSE(log.matching("准备重连").isEmpty());
    ASSERT_FALSE(rec.drops().empty());
    EXPECT_EQ(rec.drops()[0].attempt, 1);
    EXPECT_GT(rec.count(S::Reconnecting), 0);

    frozen.thaw();
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 2; }, 20000));
}

TEST_F(RelayClient, AudioForAStalledConnectionIsDroppedNotHoardedAndTheCallGoesOn) {
    LogTail log;
    Recorder rec;
    Relay relay;
    rec.attach(relay);
    relay.setLiveness(1000, 120000);  // this test stalls the service on purpose
    relay.connect(ownerUrl());
    ASSERT_TRUE(waitUntil([&] { return rec.count(S::Connected) == 1; }));

    const QByteArray frame = largestFrame();
    ASSERT_EQ(frame.size(), 30722);
    // Far more than the socket buffers of both ends can hold.
    const int sent = 2000;
    {
        Frozen frozen(svc.pid());
        for (int i = 0; i < sent; ++i) {
            relay.send(frame);
            if (i % 20 == 0) QCoreApplication::processEvents();
        }
        // Kernel buffers on loopback take up to ~10 MB; the client keeps
        // about a second of audio beyond that, and drops the rest.
        const quint64 mostKept = (16u << 20) / 30722 + 100;
        EXPECT_TRUE(waitUntil([&] { return relay.droppedFrames >= sent - mostKept; }, 20000))
            << "dropped " << relay.droppedFrames << " of " << sent;
        EXPECT_FALSE(log.matching("WS SEND BACKLOG").isEmpty());
    }

    // Awake again: the same connection carries the room's news.
    WsClient guest(svc.tls());
    ASSERT_TRUE(guest.open(svc.wsUrl(pltest::joinQuery("r", "pw"))));
    guest.nextOf("welcome");
    EXPECT_TRUE(waitUntil(
        [&] {
            QMutexLocker g(&rec.lock);
            return rec.types.contains("join");
        },
        15000));
    EXPECT_EQ(rec.count(S::Connected), 1);
    EXPECT_TRUE(log.matching("WS RECV FAIL").isEmpty());
}
