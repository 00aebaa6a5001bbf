// A peer that breaks every rule: the transport must shrug and carry on.

#include <gtest/gtest.h>

#include <QFile>
#include <QMutex>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>

#include "Certs.h"
#include "LinkStates.h"
#include "Relay.h"
#include "RoomProtocol.h"
#include "ServiceFixture.h"

using namespace pl;
using pltest::waitUntil;

namespace {

QByteArray bytes(std::initializer_list<int> v) {
    QByteArray b;
    for (int x : v) b.append(static_cast<char>(x));
    return b;
}

// A TLS WebSocket server with a certificate the client is told to trust.
class HostileServer {
public:
    bool start() {
        QString err;
        const auto certs = pls::ensureLocalCertificates(dir_.path(), {}, &err);
        if (!certs) {
            ADD_FAILURE() << err.toStdString();
            return false;
        }
        QFile cf(certs->serverCert), kf(certs->serverKey);
        if (!cf.open(QIODevice::ReadOnly) || !kf.open(QIODevice::ReadOnly)) return false;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromData(cf.readAll()));
        tls.setPrivateKey(QSslKey(kf.readAll(), QSsl::Ec));
        server.setSslConfiguration(tls);
        qputenv("PL_CA", certs->caCert.toUtf8());
        return server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const {
        return QUrl(QStringLiteral("wss://localhost:%1/ws?room=x").arg(server.serverPort()));
    }
    QWebSocketServer server{"hostile", QWebSocketServer::SecureMode};

private:
    QTemporaryDir dir_;
};

}  // namespace

TEST(HostilePeer, GarbageTruncatedFramesHugeMessagesAndAbruptClosesAreSurvived) {
    Relay::setDelayScaleForTests(0.05);
    HostileServer hostile;
    ASSERT_TRUE(hostile.start());
    QWebSocketServer& server = hostile.server;

    QMutex lock;
    std::vector<std::pair<int, int>> audio;  // (sender, frames)
    int connections = 0;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        QWebSocket* ws = server.nextPendingConnection();
        ws->setParent(&server);
        if (++connections > 1) {
            ws->sendTextMessage(R"({"t":"welcome","id":1})");
            return;
        }
        ws->sendTextMessage("garbage{");
        ws->sendTextMessage("[1,2]");
        ws->sendTextMessage("\"just text\"");
        ws->sendTextMessage(R"({"t":5})");
        ws->sendBinaryMessage(bytes({1, 0, 1}));              // too short: not even counted
        ws->sendBinaryMessage(bytes({1, 0, 1, 1}));           // counted, no audio
        ws->sendBinaryMessage(bytes({1, 0, 0, 1, 9, 9, 9}));  // no whole sample frame
        ws->sendBinaryMessage(bytes({2, 0, 7, 9}) + QByteArray(20, 0));  // unknown code: doubles
        ws->sendBinaryMessage(bytes({3, 0, 2, 1}) + QByteArray(4 << 20, 0));  // 4 MiB of floats
        ws->sendTextMessage(QString(2 << 20, 'x'));
        ws->sendBinaryMessage(bytes({4, 0, 1, 1, 0xff, 0xff, 0x7f, 0, 0, 0x80}));
        // Gone without a goodbye, once all of the above has arrived: an
        // abort throws away what the client has not read yet, and a loaded
        // machine may need seconds to read it.
        auto* leave = new QTimer(ws);
        QObject::connect(leave, &QTimer::timeout, ws, [ws, &lock, &audio] {
            QMutexLocker g(&lock);
            if (audio.size() >= 3) ws->abort();
        });
        leave->start(100);
    });

    Relay relay;
    std::vector<LinkState> states;
    QStringList types;
    int rx = 0;
    relay.onState = [&](const LinkStatus& s) {
        QMutexLocker g(&lock);
        states.push_back(s.state);
    };
    relay.onJSON = [&](const QJsonObject& o) {
        QMutexLocker g(&lock);
        types << messageType(o);
    };
    relay.onAudio = [&](int id, int, const float*, int n) {
        QMutexLocker g(&lock);
        audio.emplace_back(id, n);
    };
    relay.onStats = [&](int, int received) {
        QMutexLocker g(&lock);
        rx += received;
    };
    relay.connect(hostile.url());
    ASSERT_TRUE(waitUntil(
        [&] {
            QMutexLocker g(&lock);
            return std::count(states.begin(), states.end(), LinkState::Connected) == 1;
        },
        15000));
    {
        QMutexLocker g(&lock);
        EXPECT_EQ(types, (QStringList{"", "welcome"}));  // {"t":5} is an object; the rest is not
        EXPECT_EQ(audio, (std::vector<std::pair<int, int>>{{2, 1}, {3, (4 << 20) / 8}, {4, 1}}));
        EXPECT_EQ(states, (std::vector{LinkState::Connecting, LinkState::Dropped,
                                       LinkState::Reconnecting, LinkState::Connecting,
                                       LinkState::Connected}));
    }
    EXPECT_EQ(connections, 2);
    ASSERT_TRUE(waitUntil(
        [&] {
            QMutexLocker g(&lock);
            return rx == 5;  // every message of four bytes or more, and nothing else
        },
        3000));
    relay.close();
}

TEST(HostilePeer, AMessageOverTheSizeLimitEndsTheConnectionUnread) {
    Relay::setDelayScaleForTests(0.05);
    HostileServer hostile;
    ASSERT_TRUE(hostile.start());
    const qsizetype limit = static_cast<qsizetype>(Relay::kMaxIncomingBytes);
    int connections = 0;
    QObject::connect(&hostile.server, &QWebSocketServer::newConnection, [&] {
        QWebSocket* ws = hostile.server.nextPendingConnection();
        ws->setParent(&hostile.server);
        if (++connections > 1) {
            ws->sendTextMessage(R"({"t":"welcome","id":1})");
            return;
        }
        // The limit itself still goes through; one byte more does not.
        ws->sendBinaryMessage(bytes({7, 0, 1, 1}) + QByteArray(limit - 4, 0));
        ws->sendBinaryMessage(bytes({8, 0, 1, 1}) + QByteArray(limit - 3, 0));
        ws->sendTextMessage(R"({"t":"welcome","id":2})");
    });

    Relay relay;
    QMutex lock;
    std::vector<LinkState> states;
    std::vector<int> senders;
    std::vector<int> welcomed;
    relay.onState = [&](const LinkStatus& s) {
        QMutexLocker g(&lock);
        states.push_back(s.state);
    };
    relay.onJSON = [&](const QJsonObject& o) {
        QMutexLocker g(&lock);
        welcomed.push_back(o.value("id").toInt());
    };
    relay.onAudio = [&](int id, int, const float*, int) {
        QMutexLocker g(&lock);
        senders.push_back(id);
    };
    relay.connect(hostile.url());
    // The oversized message ends its connection and a new one is welcomed.
    // (On a slow machine the WebSocket layer may hand over the message read
    // after the oversized one before it reports the failure.)
    ASSERT_TRUE(waitUntil(
        [&] {
            QMutexLocker g(&lock);
            return !welcomed.empty() && welcomed.back() == 1;
        },
        30000));
    QMutexLocker g(&lock);
    EXPECT_EQ(senders, std::vector<int>{7});
    EXPECT_EQ(std::count(states.begin(), states.end(), LinkState::Dropped), 1);
    EXPECT_EQ(connections, 2);
    g.unlock();
    relay.close();
}
