// What a streamer takes from a call: the room's sound as a source other
// programs capture, and a recording track by track. The real service, a
// `parlune` guest process and the owner's controller in this process, on a
// private PipeWire graph.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <vector>

#include "AudioGraph.h"
#include "Clients.h"
#include "MixSource.h"

namespace pltest {
namespace {

constexpr double OWNER_TONE = 440, GUEST_TONE = 1000;
const QString MIC1 = "PL Mic", MIC2 = "PL Mic 2", SPK1 = "PL Speaker", SPK2 = "PL Speaker 2";

// The serial of the mix node that process `pid` made, or "" when it has none.
std::string mixNodeOf(qint64 pid) {
    const QJsonArray objects =
        QJsonDocument::fromJson(QByteArray::fromStdString(output("pw-dump"))).array();
    auto prop = [](const QJsonValue& o, const char* key) {
        return o["info"]["props"][key].toVariant().toString();
    };
    QStringList clients;  // ids of the process's connections to the server
    for (const QJsonValue& o : objects)
        if (o["type"].toString().endsWith(":Client") &&
            prop(o, "pipewire.sec.pid").toLongLong() == pid)
            clients << QString::number(o["id"].toInteger());
    for (const QJsonValue& o : objects)
        if (o["type"].toString().endsWith(":Node") &&
            prop(o, "node.name") == pl::MixSource::kNodeName && clients.contains(prop(o, "client.id")))
            return prop(o, "object.serial").toStdString();
    return "";
}

class Streamer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        ASSERT_TRUE(svc.addUser("alice", "secret1"));
        ownerTone = play(writeToneWav("owner.wav", OWNER_TONE, 0.3, 120), env("PL_PW_MIC_FEED"));
        guestTone = play(writeToneWav("guest.wav", GUEST_TONE, 0.3, 120), env("PL_PW_MIC2_FEED"));
    }
    void TearDown() override {
        end(ownerTone);
        end(guestTone);
    }
    // The last second of `ms` of what node `serial` gave a capture.
    std::vector<float> capture(const std::string& serial, int ms = 1500) {
        SinkRecorder rec(serial, "mix-" + serial + ".raw", false);
        if (!rec.start()) return {};
        waitUntil([] { return false; }, ms);
        return leftTail(rec.stop(), 1.0);
    }

    ServiceProcess svc;
    pid_t ownerTone = 0, guestTone = 0;
};

TEST_F(Streamer, TheCallIsASourceWithThePeerAndTheOwnVoiceOnlyWhileItRuns) {
    LocalClient owner(svc, "alice", MIC1, SPK1);
    owner.login("alice", "secret1");
    ASSERT_TRUE(owner.waitStatus("已登录"));
    const qint64 self = ::getpid();
    EXPECT_EQ(mixNodeOf(self), "");
    owner.join("stage", "pw1");
    ASSERT_TRUE(owner.waitStatus("通话中"));
    std::string serial;
    ASSERT_TRUE(waitUntil([&] { return !(serial = mixNodeOf(self)).empty(); }, 5000));

    ClientProcess guest("guest", MIC2, SPK2);
    ASSERT_TRUE(guest.start(svc, {"PL_ROOM=stage", "PL_PW=pw1", "PL_START=1"}));
    ASSERT_TRUE(guest.waitLog("status 通话中"));
    ASSERT_TRUE(waitUntil([&] { return owner.app->window().views().memTitle->text().startsWith("房间成员  2"); }));

    const std::vector<float> heard = capture(serial);
    ASSERT_GT(heard.size(), 40000u);
    EXPECT_GT(toneLevelNear(heard.data(), heard.size(), GUEST_TONE, 48000), 0.05);
    EXPECT_GT(toneLevelNear(heard.data(), heard.size(), OWNER_TONE, 48000), 0.05);

    owner.app->window().views().btStart->click();
    ASSERT_TRUE(waitUntil([&] { return !owner.app->inCall() && !owner.app->call().busy(); }));
    EXPECT_TRUE(waitUntil([&] { return mixNodeOf(self).empty(); }, 5000));
}

}  // namespace
}  // namespace pltest
