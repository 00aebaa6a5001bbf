// What a streamer takes from a call: the room's sound as a source other
// programs capture, and a recording track by track. The real service, a
// `parlune` guest process and the owner's controller in this process, on a
// private PipeWire graph.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <sndfile.h>
#include <cmath>
#include <vector>

#include "AudioGraph.h"
#include "Clients.h"
#include "MixSource.h"
#include "RecordController.h"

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

// A recorded file's left channel, or nothing when it does not open as
// 48 kHz stereo.
std::vector<float> leftOf(const QString& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> all(static_cast<std::size_t>(info.frames) * 2), left;
    const sf_count_t got = sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    if (info.samplerate != 48000 || info.channels != 2) return {};
    for (sf_count_t i = 0; i < got; ++i) left.push_back(all[static_cast<std::size_t>(2 * i)]);
    return left;
}

double level(const std::vector<float>& x, double freq, std::size_t from, std::size_t n) {
    if (from + n > x.size()) return -1;
    return toneLevelNear(x.data() + from, n, freq, 48000);
}

// Where `freq` is first heard, in 10 ms steps: the first window with it above `floor`.
std::ptrdiff_t onset(const std::vector<float>& x, double freq, double floor) {
    for (std::size_t at = 0; at + 480 <= x.size(); at += 240)
        if (toneLevel(x.data() + at, 480, freq, 48000) > floor) return static_cast<std::ptrdiff_t>(at);
    return -1;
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

    // Recording from before the guest comes, so the guest's track starts
    // with silence and its first sound lines up with the mix.
    QTemporaryDir recordings;
    owner.settings().setRecordDir(recordings.path());
    owner.app->window().views().recBtn->click();
    ASSERT_TRUE(owner.app->recording().recording());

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

    // The call's end closed the recording: the mix, the own voice and the guest.
    EXPECT_FALSE(owner.app->recording().recording());
    const QDir folder(owner.app->recording().folder());
    const QStringList files = folder.entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 3) << files.join(' ').toStdString();
    QString guestFile;
    for (const QString& f : files)
        if (f.startsWith("guest-")) guestFile = f;
    ASSERT_FALSE(guestFile.isEmpty()) << files.join(' ').toStdString();
    const auto mix = leftOf(folder.filePath("mix.wav")), own = leftOf(folder.filePath("self.wav")),
               peer = leftOf(folder.filePath(guestFile));
    ASSERT_GT(mix.size(), 96000u);
    EXPECT_EQ(own.size(), mix.size());
    EXPECT_EQ(peer.size(), mix.size());  // the guest stayed to the end
    // The last full second of each track.
    const std::size_t end = mix.size() - 48000 - 4800;
    EXPECT_GT(level(mix, GUEST_TONE, end, 48000), 0.05);
    EXPECT_GT(level(mix, OWNER_TONE, end, 48000), 0.05);
    EXPECT_GT(level(own, OWNER_TONE, end, 48000), 0.05);
    EXPECT_LT(level(own, GUEST_TONE, end, 48000), 0.01);
    EXPECT_GT(level(peer, GUEST_TONE, end, 48000), 0.05);
    EXPECT_LT(level(peer, OWNER_TONE, end, 48000), 0.01);
    // The guest is first heard at the same moment in its track and in the mix.
    const std::ptrdiff_t inTrack = onset(peer, GUEST_TONE, 0.05), inMix = onset(mix, GUEST_TONE, 0.05);
    ASSERT_GT(inTrack, 0);
    EXPECT_LE(std::abs(inMix - inTrack), 1024) << inTrack << " " << inMix;
}

}  // namespace
}  // namespace pltest
