// Every way the service ends a member's call, met the way the application
// meets it: the message is handed to the main thread, which closes the
// transport. Whatever the order in which that close and the connection's
// own drop arrive, no reconnect may follow.

#include <gtest/gtest.h>

#include <QHostInfo>
#include <QMutex>
#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

#include "AudioBus.h"
#include "LinkStates.h"
#include "Relay.h"
#include "RoomProtocol.h"
#include "ServiceFixture.h"

using namespace pl;
using pltest::ServiceProcess;
using pltest::waitUntil;
using pltest::WsClient;

namespace {

// Stands in for the application's controller: what the transport thread
// reports is handed to the main thread through a locked queue woken by a
// queued signal, and there an ending message closes the transport.
class Controller : public QObject {
    Q_OBJECT
public:
    explicit Controller(Relay& relay) : relay_(relay) {
        connect(this, &Controller::woken, this, &Controller::drain, Qt::QueuedConnection);
        relay.onJSON = [this](const QJsonObject& msg) {
            {
                std::lock_guard g(lock_);
                pending_.push_back(messageType(msg));
            }
            emit woken();
        };
        relay.onState = [this](const LinkStatus& s) {
            std::lock_guard g(lock_);
            states_.push_back(s);
        };
    }
    ~Controller() override {
        relay_.onJSON = nullptr;
        relay_.onState = nullptr;
    }

    QStringList types() {
        std::lock_guard g(lock_);
        return types_;
    }
    std::vector<LinkStatus> states() {
        std::lock_guard g(lock_);
        return states_;
    }
    int count(LinkState state) { return pltest::countOf(states(), state); }

signals:
    void woken();

private:
    void drain() {
        for (;;) {
            QString t;
            {
                std::lock_guard g(lock_);
                if (pending_.empty()) return;
                t = pending_.front();
                pending_.pop_front();
                types_ << t;
            }
            if (endsCall(t)) relay_.close();
        }
    }

    Relay& relay_;
    std::mutex lock_;
    std::deque<QString> pending_;
    QStringList types_;
    std::vector<LinkStatus> states_;
};

QByteArray frame(int frames) {
    std::vector<float> l(static_cast<std::size_t>(frames), 0.1f), r = l;
    const std::vector<uint8_t> f = AudioBus::pack(l.data(), r.data(), 1, frames, 1);
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

constexpr int kRounds = 20;
constexpr int kGraceMs = 200;

class RelayEnding;

// Makes the service end the call of the relay under test once; returns how
// many room connections that took on purpose.
struct EndingCase {
    const char* type;
    int (*run)(RelayEnding& t, Relay& relay, Controller& c, const QString& room, int round);
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.type;
}

class RelayEnding : public ::testing::TestWithParam<EndingCase> {
public:
    static void SetUpTestSuite() {
        Relay::setDelayScaleForTests(0.02);  // an attempt would come within about 25 ms
        svc = new ServiceProcess({"--owner-grace-ms", QString::number(kGraceMs)});
        ASSERT_TRUE(svc->addUser("alice", "pw-alice"));
        ASSERT_TRUE(svc->addUser("bob", "pw-bob"));
        ASSERT_TRUE(svc->start());
        qputenv("PL_CA", svc->caFile().toUtf8());
        aliceToken = svc->login("alice", "pw-alice").value("token").toString();
        bobToken = svc->login("bob", "pw-bob").value("token").toString();
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    void TearDown() override {
        // This case's rooms are gone before the next case reuses their names.
        EXPECT_TRUE(waitUntil([] { return svc->status().value("rooms").toInt() == 0; }, 10000));
    }

    static QUrl url(const QString& room, const QString& pw, const QString& uid = {},
                    const QString& token = {}) {
        return joinUrl({QStringLiteral("localhost:%1").arg(svc->port()), room, pw, "Guest", uid,
                        token, deviceTag(QHostInfo::localHostName())});
    }
    static int joins() { return svc->status().value("room_joins").toInt(); }

    // A room with its owner in it, signed in as `owner`.
    static std::unique_ptr<WsClient> openRoom(const QString& room, const QString& owner,
                                              const QString& token) {
        auto o = std::make_unique<WsClient>(svc->tls());
        EXPECT_TRUE(o->open(svc->wsUrl(pltest::joinQuery(room, "pw", "", owner, token))));
        EXPECT_EQ(o->nextOf("welcome").value("owner"), true);
        return o;
    }
    // The relay is in the room when this returns true.
    static bool joinAsGuest(Relay& relay, Controller& c, const QString& room,
                            const QString& uid = {}, const QString& token = {}) {
        const int before = c.count(LinkState::Connected);
        relay.connect(url(room, "pw", uid, token));
        return waitUntil([&] { return c.count(LinkState::Connected) == before + 1; }, 10000);
    }

    static inline ServiceProcess* svc = nullptr;
    static inline QString aliceToken, bobToken;
};

const EndingCase kCases[] = {
    {"dissolved",
     [](RelayEnding&, Relay& relay, Controller& c, const QString& room, int) {
         auto owner = RelayEnding::openRoom(room, "alice", RelayEnding::aliceToken);
         EXPECT_TRUE(RelayEnding::joinAsGuest(relay, c, room));
         owner->send({{"t", "close"}});
         EXPECT_TRUE(owner->waitClosed());
         return 2;
     }},
    {"closed",
     [](RelayEnding&, Relay& relay, Controller& c, const QString& room, int) {
         // The owner leaves and does not come back within the grace.
         auto owner = RelayEnding::openRoom(room, "alice", RelayEnding::aliceToken);
         EXPECT_TRUE(RelayEnding::joinAsGuest(relay, c, room));
         owner->close();
         EXPECT_TRUE(owner->waitClosed());
         return 2;
     }},
    {"no_quota",
     [](RelayEnding&, Relay& relay, Controller& c, const QString& room, int round) {
         // An owner of about 21 KB, spent on the audio the guest is sent.
         const QString name = QStringLiteral("tiny%1").arg(round);
         EXPECT_TRUE(RelayEnding::svc->addUser(name, "pw-tiny", "0.00002"));
         const QString token = RelayEnding::svc->login(name, "pw-tiny").value("token").toString();
         auto owner = RelayEnding::openRoom(room, name, token);
         EXPECT_TRUE(RelayEnding::joinAsGuest(relay, c, room));
         for (int i = 0; i < 10; ++i) owner->sendBinary(frame(960));
         EXPECT_FALSE(owner->nextOf("no_quota").isEmpty());
         return 2;
     }},
    {"kicked",
     [](RelayEnding&, Relay& relay, Controller& c, const QString& room, int) {
         auto owner = RelayEnding::openRoom(room, "alice", RelayEnding::aliceToken);
         EXPECT_TRUE(RelayEnding::joinAsGuest(relay, c, room));
         const int id = owner->nextOf("join").value("peer").toObject().value("id").toInt();
         owner->send({{"t", "kick"}, {"id", id}});
         waitUntil([&] { return !relay.hasConnection(); });
         return 2;
     }},
    {"signout",
     [](RelayEnding&, Relay& relay, Controller& c, const QString& room, int) {
         auto owner = RelayEnding::openRoom(room, "alice", RelayEnding::aliceToken);
         EXPECT_TRUE(RelayEnding::joinAsGuest(relay, c, room, "bob", RelayEnding::bobToken));
         // The same account signs in to the room from another computer.
         WsClient other(RelayEnding::svc->tls());
         EXPECT_TRUE(other.open(RelayEnding::svc->wsUrl(
             pltest::joinQuery(room, "pw", "", "bob", RelayEnding::bobToken, "mac-other"))));
         EXPECT_FALSE(other.nextOf("welcome").isEmpty());
         waitUntil([&] { return !relay.hasConnection(); });
         return 3;
     }},
    {"error",
     [](RelayEnding&, Relay& relay, Controller&, const QString& room, int) {
         auto owner = RelayEnding::openRoom(room, "alice", RelayEnding::aliceToken);
         relay.connect(RelayEnding::url(room, "wrong"));
         waitUntil([&] { return !relay.hasConnection(); });
         return 2;
     }},
};

}  // namespace

// One transport for every round, as the application keeps one: an attempt
// armed in one round would show in a later one.
TEST_P(RelayEnding, IsNeverFollowedByAReconnect) {
    const EndingCase& ec = GetParam();
    Relay relay;
    Controller c(relay);
    const int joinsBefore = joins();
    int planned = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const auto ended = [&] { return static_cast<int>(c.types().count(ec.type)); };
        const int endedBefore = ended();
        planned += ec.run(*this, relay, c, QStringLiteral("%1-%2").arg(ec.type).arg(round), round);
        ASSERT_TRUE(waitUntil([&] { return ended() == endedBefore + 1; }))
            << c.types().join(' ').toStdString();
        ASSERT_TRUE(waitUntil([&] { return !relay.hasConnection(); }));
        // Longer than an armed attempt would wait; one that came later still
        // shows in a later round's count, the same transport being used.
        waitUntil([] { return false; }, 120);
        ASSERT_EQ(joins() - joinsBefore, planned) << "a reconnect reached the service";
        ASSERT_EQ(c.count(LinkState::Reconnecting), 0);
        // The close, whether the connection's own drop came before it or not.
        ASSERT_EQ(c.states().back().state, LinkState::Closed);
    }
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(joins() - joinsBefore, planned);
    EXPECT_EQ(c.count(LinkState::Connecting), kRounds);
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, RelayEnding, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EndingCase>& i) {
                             return std::string(i.param.type);
                         });

#include "relay_ending_test.moc"
