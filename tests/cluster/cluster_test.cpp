// Several relays behind nginx on one PostgreSQL, as scripts/cluster runs
// them: rooms are spread over the nodes, a room's members always meet on
// one node, and the client's own room transport works through the front.

#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <csignal>

#include "AudioBus.h"
#include "Constants.h"
#include "Relay.h"
#include "RoomMessages.h"
#include "RoomProtocol.h"
#include "ServiceFixture.h"

using namespace pl;
using pltest::waitUntil;
using pltest::WsClient;

namespace {

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The first capture of `re` in `text`, or "".
QString find(const QString& text, const char* re) {
    return QRegularExpression(QString::fromLatin1(re)).match(text).captured(1);
}

// Opens `room` as `owner` (already signed in: `token`) from computer `dev`
// through the front.
std::unique_ptr<WsClient> enter(const QSslConfiguration& tls, quint16 port, const QString& room,
                                const QString& owner, const QString& token, const QString& dev) {
    auto ws = std::make_unique<WsClient>(tls);
    if (!ws->open(QUrl(QStringLiteral("wss://localhost:%1/ws?%2")
                           .arg(port)
                           .arg(pltest::joinQuery(room, "pw", owner, owner, token, dev)))) ||
        ws->nextOf("welcome").isEmpty())
        return nullptr;
    return ws;
}

QByteArray frame(float x) {
    std::vector<float> s(96, x);
    const std::vector<uint8_t> f = AudioBus::pack(s.data(), s.data(), 1, 96, 1);
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

// Which node a room opened by the next connection lands on: the one whose
// room count went up.
class NodeWatch {
public:
    NodeWatch(std::function<QJsonObject(quint16)> status, QList<quint16> nodes)
        : status_(std::move(status)), nodes_(std::move(nodes)) {
        before_ = counts();
    }
    int landed() {
        int at = -1;
        waitUntil([&] {
            const QList<int> now = counts();
            for (int i = 0; i < now.size(); ++i)
                if (now[i] > before_[i]) at = i;
            return at >= 0;
        });
        return at;
    }

private:
    QList<int> counts() {
        QList<int> n;
        for (quint16 node : nodes_) n << status_(node).value("rooms").toInt();
        return n;
    }
    std::function<QJsonObject(quint16)> status_;
    QList<quint16> nodes_;
    QList<int> before_;
};

class Cluster : public ::testing::Test {
protected:
    static constexpr int kRelays = 3;

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        const QString out = run({"up", dir_.path(), "--relays", QString::number(kRelays)});
        ASSERT_TRUE(up_) << out.toStdString();
        publicPort_ = find(out, "public address: https://127\\.0\\.0\\.1:(\\d+)").toUShort();
        ca_ = find(out, "CA certificate: (\\S+)");
        pgPort_ = find(out, "PostgreSQL on 127\\.0\\.0\\.1:(\\d+)");
        ASSERT_NE(publicPort_, 0) << out.toStdString();
        for (int k = 1; k <= kRelays; ++k) {
            const QString log = readAll(dir_.filePath(QStringLiteral("relay-%1.log").arg(k)));
            nodes_ << find(log, "listening on https://127\\.0\\.0\\.1:(\\d+)").toUShort();
            ASSERT_NE(nodes_.last(), 0) << log.toStdString();
        }
        tls_ = QSslConfiguration::defaultConfiguration();
        tls_.setCaCertificates(QSslCertificate::fromPath(ca_));
        qputenv("PL_CA", ca_.toUtf8());
    }
    void TearDown() override {
        if (up_) run({"down", dir_.path()});
    }

    QString run(const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("bash", QStringList{PL_CLUSTER_SCRIPT} + args);
        p.waitForFinished(120000);
        const QString out = QString::fromUtf8(p.readAll());
        if (args.first() == "up") up_ = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        return out;
    }

    // The administration command on the shared store, with `input` on its
    // standard input; true when it succeeded.
    bool admin(const QStringList& words, const QByteArray& input = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PGPASSWORD", readAll(dir_.filePath("pg/pw")).trimmed());
        p.setProcessEnvironment(env);
        p.start(pltest::serviceBinary(),
                QStringList{"--data", dir_.filePath("data"), "--db",
                            QStringLiteral("postgresql://parlune@127.0.0.1:%1/parlune").arg(pgPort_)} +
                    words);
        p.write(input);
        p.closeWriteChannel();
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }
    bool addUser(const QString& name) {
        return admin({"user", "add", name, "--password-stdin"}, "secret-" + name.toUtf8() + "\n");
    }

    // An HTTPS request to the front (port 0) or to one node.
    QJsonObject get(const QString& path, quint16 port = 0, const QByteArray& post = {}) {
        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl(QStringLiteral("https://localhost:%1%2").arg(port ? port : publicPort_).arg(path)));
        req.setSslConfiguration(tls_);
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* r = post.isEmpty() ? nam.get(req) : nam.post(req, post);
        waitUntil([&] { return r->isFinished(); }, 15000);
        const QJsonObject o = QJsonDocument::fromJson(r->readAll()).object();
        delete r;
        return o;
    }
    QString login(const QString& name) {
        return get("/morvex/api/login", 0,
                   QJsonDocument(QJsonObject{{"username", name}, {"password", "secret-" + name}})
                       .toJson())
            .value("token")
            .toString();
    }

    // Traffic charged to the account so far, as its account socket (through
    // the front) reports it; -1 when it cannot be read.
    double used(const QString& token) {
        WsClient acct(tls_);
        if (!acct.open(QUrl(QStringLiteral("wss://localhost:%1/ws?auth=1").arg(publicPort_))))
            return -1;
        acct.send({{"t", "me"}, {"token", token}});
        return acct.next(10000).value("used").toDouble(-1);
    }
    // The room's name that the front sends to node `k`, found by opening
    // rooms as `scout` (signed in: `token`) and dissolving each at once.
    QStringList namesOnEachNode(const QString& token) {
        auto status = [this](quint16 node) { return get("/status", node); };
        QStringList names(nodes_.size());
        for (int i = 0; i < 40 && names.contains(QString()); ++i) {
            const QString name = QStringLiteral("spot-%1").arg(i);
            NodeWatch w(status, nodes_);
            auto probe = enter(tls_, publicPort_, name, "scout", token, "mac-scout");
            if (!probe) return {};
            const int at = w.landed();
            if (at < 0) return {};
            const int open = status(nodes_[at]).value("rooms").toInt();
            probe->send({{"t", wire::msg::kClose}});
            // Gone from its node before the next one is counted.
            waitUntil([&] { return status(nodes_[at]).value("rooms").toInt() < open; });
            if (names[at].isEmpty()) names[at] = name;
        }
        return names.contains(QString()) ? QStringList() : names;
    }

    QTemporaryDir dir_;
    bool up_ = false;
    quint16 publicPort_ = 0;
    QString ca_, pgPort_;
    QList<quint16> nodes_;
    QSslConfiguration tls_;
};

TEST_F(Cluster, RoomsSpreadOverTheNodesAndEachRoomsMembersMeetOnOne) {
    // One room per owner: an account signing in again signs out its other
    // connection.
    struct Room {
        QString name, owner;
        std::unique_ptr<Relay> relay;
        QMutex lock;
        QList<int> heardFrom;  // senders of the audio the owner received
    };
    std::vector<std::unique_ptr<Room>> rooms;
    for (const QString owner : {"ann", "ben", "cai", "dan", "eve", "fay", "gus", "hal"}) {
        ASSERT_TRUE(addUser(owner));
        const QString token = login(owner);
        ASSERT_FALSE(token.isEmpty()) << "login through the front";
        {
            auto r = std::make_unique<Room>();
            r->name = owner + "-room";
            r->relay = std::make_unique<Relay>();
            Room* raw = r.get();
            r->relay->onAudio = [raw](int id, int, const float*, int) {
                QMutexLocker g(&raw->lock);
                raw->heardFrom << id;
            };
            // The client's own transport, through nginx.
            r->relay->connect(joinUrl({QStringLiteral("localhost:%1").arg(publicPort_), r->name,
                                       "pw", owner, owner, token,
                                       deviceTag(QHostInfo::localHostName())}));
            rooms.push_back(std::move(r));
        }
    }
    // Every room is open on exactly one node, and they are not all on one.
    int open = 0, nodesUsed = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            open = nodesUsed = 0;
            for (quint16 node : nodes_) {
                const int n = get("/status", node).value("rooms").toInt();
                open += n;
                nodesUsed += n > 0;
            }
            return open == 8;
        },
        15000))
        << open;
    EXPECT_GE(nodesUsed, 2);

    // A guest of each room, joining through the front as well, lands where
    // its owner is: the owner hears it.
    for (const auto& r : rooms) {
        WsClient guest(tls_);
        ASSERT_TRUE(guest.open(QUrl(QStringLiteral("wss://localhost:%1/ws?%2")
                                        .arg(publicPort_)
                                        .arg(pltest::joinQuery(r->name, "pw", "guest")))));
        const int id = guest.nextOf("welcome").value("id").toInt();
        ASSERT_GT(id, 0) << r->name.toStdString();
        for (int i = 0; i < 5; ++i) guest.sendBinary(frame(0.25f));
        EXPECT_TRUE(waitUntil([&] {
            QMutexLocker g(&r->lock);
            return r->heardFrom.contains(id);
        })) << r->name.toStdString();
        guest.close();
    }
    int joins = 0;
    for (quint16 node : nodes_) joins += get("/status", node).value("room_joins").toInt();
    EXPECT_EQ(joins, 16);  // eight owners and eight guests, no stray attempt
    for (const auto& r : rooms) r->relay->close();
}

TEST_F(Cluster, SigningInOnAnotherNodeSignsOutTheOlderConnectionAndQuotaChangesReachTheRoom) {
    auto status = [this](quint16 node) { return get("/status", node); };
    ASSERT_TRUE(addUser("ivy"));
    ASSERT_TRUE(addUser("zed"));
    const QString ivy = login("ivy"), zed = login("zed");
    ASSERT_FALSE(ivy.isEmpty() || zed.isEmpty());

    NodeWatch first(status, nodes_);
    auto older = enter(tls_, publicPort_, "ivy-home", "ivy", ivy, "mac-one");
    ASSERT_TRUE(older);
    const int home = first.landed();
    ASSERT_GE(home, 0);

    // zed opens rooms until one is on another node; ivy, from another
    // computer, joins it there.
    std::vector<std::unique_ptr<WsClient>> probes;
    QString away;
    for (int i = 0; i < 12 && away.isEmpty(); ++i) {
        NodeWatch w(status, nodes_);
        const QString name = QStringLiteral("probe-%1").arg(i);
        probes.push_back(enter(tls_, publicPort_, name, "zed", zed, "mac-zed"));
        ASSERT_TRUE(probes.back());
        if (w.landed() != home) away = name;
        else probes.back()->close();
    }
    ASSERT_FALSE(away.isEmpty()) << "every room landed on one node";
    auto newer = enter(tls_, publicPort_, away, "ivy", ivy, "mac-two");
    ASSERT_TRUE(newer);
    EXPECT_FALSE(older->nextOf("signout").isEmpty());
    EXPECT_TRUE(older->waitClosed());

    // The admin tool lowers zed's quota to nothing: the node carrying zed's
    // room ends it on the next traffic.
    ASSERT_TRUE(admin({"user", "quota", "zed", "0"}));
    WsClient& room = *probes.back();
    EXPECT_TRUE(waitUntil(
        [&] {
            newer->sendBinary(frame(0.1f));  // traffic the owner pays for
            return room.pendingTexts() > 0 && !room.nextOf(wire::msg::kNoQuota, 1).isEmpty();
        },
        10000));
}

// A member sent to a node other than its room's (nginx took the room's node
// for down for a moment) is turned back to try again, without an answer that
// would end its call, and that node does not open a second copy of the room.
// Once the room has ended, any node may open it again.
TEST_F(Cluster, ARoomRunsOnOneNodeEvenWhenAMemberIsSentToAnother) {
    auto status = [this](quint16 node) { return get("/status", node); };
    ASSERT_TRUE(addUser("una"));
    const QString token = login("una");
    NodeWatch w(status, nodes_);
    auto owner = enter(tls_, publicPort_, "hall", "una", token, "mac-una");
    ASSERT_TRUE(owner);
    const int home = w.landed();
    ASSERT_GE(home, 0);
    const quint16 other = nodes_[(home + 1) % nodes_.size()];

    auto direct = [&](const QString& query) {
        auto ws = std::make_unique<WsClient>(tls_);
        ws->open(QUrl(QStringLiteral("wss://localhost:%1/ws?%2").arg(other).arg(query)));
        return ws;
    };
    for (const QString& query : {pltest::joinQuery("hall", "pw", "guest"),
                                 pltest::joinQuery("hall", "pw", "una", "una", token, "mac-una")}) {
        auto misrouted = direct(query);
        EXPECT_TRUE(misrouted->waitClosed(10000));
        EXPECT_EQ(misrouted->pendingTexts(), 0u) << misrouted->next().value("msg").toString().toStdString();
    }
    EXPECT_EQ(status(other).value("rooms").toInt(), 0);

    owner->send({{"t", wire::msg::kClose}});
    EXPECT_TRUE(owner->waitClosed());
    auto again = direct(pltest::joinQuery("hall", "pw", "una", "una", token, "mac-una"));
    EXPECT_EQ(again->nextOf("welcome", 10000).value("owner"), true);
}

// Everything a client transport hears, from whichever thread it reports.
struct Heard {
    void attach(Relay& r) {
        r.onJSON = [this](const QJsonObject& o) {
            QMutexLocker g(&lock);
            messages << o;
        };
        r.onAudio = [this](int id, int, const float*, int) {
            QMutexLocker g(&lock);
            audioFrom << id;
        };
    }
    // The id of the latest welcome, and how many came.
    std::pair<int, int> welcomes() {
        QMutexLocker g(&lock);
        int id = 0, n = 0;
        for (const QJsonObject& o : messages)
            if (o.value("t").toString() == wire::msg::kWelcome) {
                id = o.value("id").toInt();
                ++n;
            }
        return {id, n};
    }
    QString types() {
        QMutexLocker g(&lock);
        QStringList t;
        for (const QJsonObject& o : messages) t << o.value("t").toString() + ":" + o.value("msg").toString();
        return t.join(' ');
    }
    bool got(const QString& type) {
        QMutexLocker g(&lock);
        return std::any_of(messages.cbegin(), messages.cend(),
                           [&](const QJsonObject& o) { return o.value("t").toString() == type; });
    }
    bool heardFrom(int id) {
        QMutexLocker g(&lock);
        return audioFrom.contains(id);
    }
    QMutex lock;
    QList<QJsonObject> messages;
    QList<int> audioFrom;
};

TEST_F(Cluster, ARoomComesBackOnAnotherNodeWhenItsNodeIsKilled) {
    Relay::setDelayScaleForTests(0.3);
    ASSERT_TRUE(addUser("owen"));
    const QString token = login("owen");
    ASSERT_FALSE(token.isEmpty());
    const QString host = QStringLiteral("localhost:%1").arg(publicPort_);
    const QString dev = deviceTag(QHostInfo::localHostName());

    Heard ownerHeard, guestHeard;
    Relay owner, guest;
    ownerHeard.attach(owner);
    guestHeard.attach(guest);
    std::vector<int> before;
    for (quint16 node : nodes_) before.push_back(get("/status", node).value("rooms").toInt());
    owner.open(joinUrl({host, "stage", "pw", "owen", "owen", token, dev}));
    ASSERT_TRUE(waitUntil([&] { return ownerHeard.welcomes().second == 1; }));
    guest.open(joinUrl({host, "stage", "pw", "visitor", "", "", "guest-box"}));
    ASSERT_TRUE(waitUntil([&] { return guestHeard.welcomes().second == 1; }));
    int carrier = -1;
    for (int k = 0; k < nodes_.size(); ++k)
        if (get("/status", nodes_[k]).value("rooms").toInt() > before[static_cast<std::size_t>(k)])
            carrier = k;
    ASSERT_GE(carrier, 0);

    // The node carrying the room dies at once, mid-call.
    const pid_t pid = readAll(dir_.filePath(QStringLiteral("relay-%1.pid").arg(carrier + 1))).trimmed().toInt();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    // Both come back through the front, whoever first, into the same room on
    // another node: the owner hears the guest again and still runs the room.
    ASSERT_TRUE(waitUntil(
        [&] { return ownerHeard.welcomes().second >= 2 && guestHeard.welcomes().second >= 2; },
        10000))
        << "owner: " << ownerHeard.types().toStdString() << "\nguest: " << guestHeard.types().toStdString();
    const int guestId = guestHeard.welcomes().first;
    EXPECT_TRUE(waitUntil(
        [&] {
            guest.send(frame(0.2f));
            return ownerHeard.heardFrom(guestId);
        },
        10000));
    owner.sendText(QString::fromUtf8(
        QJsonDocument(QJsonObject{{"t", wire::msg::kControl}, {"act", wire::act::kMute}, {"id", guestId}})
            .toJson(QJsonDocument::Compact)));
    EXPECT_TRUE(waitUntil([&] { return guestHeard.got(wire::msg::kForced); }));
    int open = 0;
    for (int k = 0; k < nodes_.size(); ++k)
        if (k != carrier) open += get("/status", nodes_[k]).value("rooms").toInt();
    EXPECT_EQ(open, 1);
    owner.close();
    guest.close();
}

// Joins `room` through the front as a guest; nullptr when not welcomed.
std::unique_ptr<WsClient> guestOf(const QSslConfiguration& tls, quint16 port, const QString& room) {
    auto ws = std::make_unique<WsClient>(tls);
    if (!ws->open(QUrl(QStringLiteral("wss://localhost:%1/ws?%2")
                           .arg(port)
                           .arg(pltest::joinQuery(room, "pw", "guest")))) ||
        ws->nextOf("welcome").isEmpty())
        return nullptr;
    return ws;
}

// Runs the event loop for about `ms`.
void pause(int ms) {
    waitUntil([] { return false; }, ms);
}

// One account's rooms on three nodes at once: every copy they forward is
// charged to it in the shared rows, the total is exact, and its room limit
// counts the rooms of every node.
TEST_F(Cluster, ChargesFromThreeNodesAddUpExactly) {
    ASSERT_TRUE(addUser("scout"));
    ASSERT_TRUE(addUser("payer"));
    const QStringList names = namesOnEachNode(login("scout"));
    ASSERT_EQ(names.size(), kRelays) << "no room name found for every node";
    const QString token = login("payer");
    ASSERT_EQ(used(token), 0);

    // The payer opens the three rooms (each sign-in signs the one before out;
    // those rooms wait for their owner and carry on meanwhile); in each, one
    // guest speaks and one listens.
    std::vector<std::unique_ptr<WsClient>> everyone, speakers;
    for (const QString& name : names) {
        everyone.push_back(enter(tls_, publicPort_, name, "payer", token, "mac-payer"));
        ASSERT_TRUE(everyone.back()) << name.toStdString();
        speakers.push_back(guestOf(tls_, publicPort_, name));
        everyone.push_back(guestOf(tls_, publicPort_, name));
        ASSERT_TRUE(speakers.back() && everyone.back()) << name.toStdString();
    }
    const QByteArray f = frame(0.3f);
    constexpr int kFrames = 60;
    for (int i = 0; i < kFrames; ++i) {
        for (auto& s : speakers) s->sendBinary(f);
        pause(20);
    }
    // Each room's listener, and the payer in the last room, hears every frame.
    auto heard = [&] {
        std::size_t n = 0;
        for (const auto& c : everyone) n += c->pendingBinaries();
        for (const auto& c : speakers) n += c->pendingBinaries();
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return heard() >= std::size_t(kRelays + 1) * kFrames; }, 10000))
        << heard();
    pause(500);  // nothing more is on its way
    const double expected = double(heard()) * double(f.size() + 2);
    double charged = -1;
    EXPECT_TRUE(waitUntil([&] { return (charged = used(token)) == expected; }, 20000))
        << "charged " << charged << " of " << expected;

    // Those are the account's three rooms, one on each node: a fourth is
    // refused wherever it lands.
    WsClient fourth(tls_);
    ASSERT_TRUE(fourth.open(QUrl(
        QStringLiteral("wss://localhost:%1/ws?%2")
            .arg(publicPort_)
            .arg(pltest::joinQuery("one-more", "pw", "payer", "payer", token, "mac-payer")))));
    EXPECT_EQ(fourth.nextOf(wire::msg::kError).value("msg").toString().toStdString(),
              "每个账号最多同时开 3 个房间，请先解散不用的房间");
}

// PostgreSQL restarted under a call: the call goes on, the traffic carried
// while the database was away is charged once it is back, a member signing
// in meanwhile is let in once it is back (not told to sign in again), a room
// dissolved meanwhile stays dissolved, and the nodes hear each other again
// (a sign-in on one signs out the older connection on another).
TEST_F(Cluster, NodesRideOutADatabaseRestart) {
    Relay::setDelayScaleForTests(0.3);
    ASSERT_TRUE(addUser("scout"));
    ASSERT_TRUE(addUser("rita"));
    ASSERT_TRUE(addUser("sam"));
    const QString samToken = login("sam");
    const QString scoutToken = login("scout");
    const QStringList names = namesOnEachNode(scoutToken);
    ASSERT_EQ(names.size(), kRelays);
    const QString token = login("rita");
    // A room its owner dissolves while the database is away.
    auto dissolved = enter(tls_, publicPort_, names[1], "scout", scoutToken, "mac-scout");
    ASSERT_TRUE(dissolved);
    auto owner = enter(tls_, publicPort_, names[0], "rita", token, "mac-one");
    auto guest = guestOf(tls_, publicPort_, names[0]);
    ASSERT_TRUE(owner && guest);
    QList<int> reconnects;
    for (quint16 node : nodes_) reconnects << get("/status", node).value("db_reconnects").toInt();

    QProcess restart;
    restart.setProcessChannelMode(QProcess::MergedChannels);
    // Down for longer than the nodes take between saves of the traffic.
    restart.start("bash", {PL_CLUSTER_SCRIPT, "restart-db", dir_.path(), "--down-for", "4"});
    const QByteArray f = frame(0.2f);
    Heard samHeard;
    Relay sam;
    samHeard.attach(sam);
    int sent = 0;
    while (sent < 50 || restart.state() != QProcess::NotRunning) {
        guest->sendBinary(f);
        ++sent;
        pause(20);
        ASSERT_LT(sent, 3000) << "the restart does not end";
        // With the database stopped (1.5 s into the restart), sam opens a
        // room of its own.
        if (sent == 75)
            sam.open(joinUrl({QStringLiteral("localhost:%1").arg(publicPort_), names[2], "pw",
                              "sam", "sam", samToken, "sam-box"}));
        // A login meanwhile is told to try later, not that its password is wrong.
        if (sent == 80) {
            const QJsonObject r = get(
                "/morvex/api/login", 0,
                QJsonDocument(QJsonObject{{"username", "sam"}, {"password", "secret-sam"}}).toJson());
            EXPECT_EQ(r.value("msg").toString().toStdString(), "服务器忙，请稍后再试");
        }
        if (sent == 90) dissolved->send({{"t", wire::msg::kClose}});
        // A client checking its saved sign-in meanwhile is told the same,
        // never that the sign-in is gone (it would forget it).
        if (sent == 85) {
            WsClient acct(tls_);
            ASSERT_TRUE(acct.open(
                QUrl(QStringLiteral("wss://localhost:%1/ws?auth=1").arg(publicPort_))));
            acct.send({{"t", "me"}, {"token", samToken}});
            EXPECT_EQ(acct.next(10000).value("msg").toString().toStdString(), "服务器忙，请稍后再试");
        }
    }
    ASSERT_EQ(restart.exitCode(), 0) << restart.readAll().toStdString();
    ASSERT_TRUE(waitUntil([&] { return owner->pendingBinaries() == std::size_t(sent); }, 10000))
        << owner->pendingBinaries() << " of " << sent;

    // Every node is back on the database.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (int k = 0; k < nodes_.size(); ++k)
                if (get("/status", nodes_[k]).value("db_reconnects").toInt() <= reconnects[k])
                    return false;
            return true;
        },
        15000));
    const double expected = double(sent) * double(f.size() + 2);
    double charged = -1;
    EXPECT_TRUE(waitUntil([&] { return (charged = used(token)) == expected; }, 20000))
        << "charged " << charged << " of " << expected;

    // Gone for good: not brought back as it was by the next one to come.
    EXPECT_FALSE(guestOf(tls_, publicPort_, names[1]));

    EXPECT_TRUE(waitUntil([&] { return samHeard.welcomes().second == 1; }, 15000))
        << samHeard.types().toStdString();
    EXPECT_FALSE(samHeard.got(wire::msg::kError)) << samHeard.types().toStdString();
    sam.close();

    auto newer = enter(tls_, publicPort_, names[1], "rita", token, "mac-two");
    ASSERT_TRUE(newer);
    EXPECT_FALSE(owner->nextOf("signout", 10000).isEmpty());
}

}  // namespace
