// A call of three across crashes of the service: the owner and two guests on
// real transports, the service killed and started again on the same data
// folder and port, over and over. Everyone must be back and hear everyone.

#include <gtest/gtest.h>

#include <QHostInfo>
#include <QJsonArray>
#include <QTimer>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "AudioBus.h"
#include "Relay.h"
#include "RoomProtocol.h"
#include "ServiceFixture.h"

using namespace pl;
using pltest::ServiceProcess;
using pltest::waitUntil;

namespace {

constexpr int kMembers = 3;  // the owner first
constexpr int kRounds = 20;

// One member: its transport, the audio it sends (a level of its own, so the
// others can tell who they hear) and what it has heard and been told.
class Member {
public:
    explicit Member(int index) : index_(index) {
        std::vector<float> l(960, level(index)), r = l;
        const std::vector<uint8_t> f = AudioBus::pack(l.data(), r.data(), 1, 960, 1);
        frame_ = QByteArray(reinterpret_cast<const char*>(f.data()), qsizetype(f.size()));
        relay.onAudio = [this](int, int, const float* samples, int) {
            const int from = static_cast<int>(std::lround(samples[0] * 10)) - 1;
            std::lock_guard g(lock_);
            if (from >= 0 && from < kMembers) heard_[static_cast<std::size_t>(from)] = true;
        };
        relay.onJSON = [this](const QJsonObject& msg) {
            const QString t = messageType(msg);
            // As the application does: a refusal or an end is final.
            if (endsCall(t)) {
                relay.stopRetrying();
                std::lock_guard g(lock_);
                ended_ << t + ": " + msg.value("msg").toString();
            }
            if (t != "welcome") return;
            bool ownerThere = msg.value("owner").toBool();
            for (const QJsonValue& p : msg.value("peers").toArray())
                ownerThere |= p.toObject().value("owner").toBool();
            std::lock_guard g(lock_);
            ++welcomes_;
            lastWelcomeOwner_ = msg.value("owner").toBool();
            backBeforeOwner_ = !ownerThere;
        };
        relay.onState = [this](const LinkStatus& s) {
            std::lock_guard g(lock_);
            if (s.state == LinkState::Dropped) ++drops_;
        };
        // The capture thread's pace, from the main thread here.
        sender_.callOnTimeout([this] { relay.send(frame_); });
        sender_.start(20);
    }
    ~Member() {
        sender_.stop();
        relay.close();
    }

    static float level(int index) { return 0.1f * float(index + 1); }

    int welcomes() {
        std::lock_guard g(lock_);
        return welcomes_;
    }
    int drops() {
        std::lock_guard g(lock_);
        return drops_;
    }
    bool lastWelcomeOwner() {
        std::lock_guard g(lock_);
        return lastWelcomeOwner_;
    }
    bool backBeforeOwner() {
        std::lock_guard g(lock_);
        return backBeforeOwner_;
    }
    QStringList ended() {
        std::lock_guard g(lock_);
        return ended_;
    }
    void forgetHeard() {
        std::lock_guard g(lock_);
        heard_ = {};
    }
    // Frames of every other member arrived since forgetHeard().
    bool hearsEveryoneElse() {
        std::lock_guard g(lock_);
        for (int i = 0; i < kMembers; ++i)
            if (i != index_ && !heard_[static_cast<std::size_t>(i)]) return false;
        return true;
    }

    Relay relay;

private:
    const int index_;
    QByteArray frame_;
    QTimer sender_;
    std::mutex lock_;
    std::array<bool, kMembers> heard_{};
    QStringList ended_;
    int welcomes_ = 0, drops_ = 0;
    bool lastWelcomeOwner_ = false, backBeforeOwner_ = false;
};

}  // namespace

TEST(RelayRestart, EveryMemberIsBackAndHearsTheOthersAfterEachCrash) {
    // Attempts 0.2 s apart at first: ten of them outlast a slow start.
    Relay::setDelayScaleForTests(0.2);
    ServiceProcess svc;
    ASSERT_TRUE(svc.addUser("alice", "pw-alice"));
    ASSERT_TRUE(svc.start());
    qputenv("PL_CA", svc.caFile().toUtf8());
    const QString token = svc.login("alice", "pw-alice").value("token").toString();
    ASSERT_FALSE(token.isEmpty());

    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < kMembers; ++i) {
        members.push_back(std::make_unique<Member>(i));
        const bool owner = i == 0;
        members.back()->relay.connect(
            joinUrl({QStringLiteral("localhost:%1").arg(svc.port()), "trio", "pw",
                     QStringLiteral("m%1").arg(i), owner ? "alice" : "", owner ? token : "",
                     deviceTag(QHostInfo::localHostName())}));
        ASSERT_TRUE(waitUntil([&] { return members.back()->welcomes() == 1; }, 10000));
    }
    const auto everyone = [&](auto pred) {
        return std::all_of(members.begin(), members.end(), [&](auto& m) { return pred(*m); });
    };
    ASSERT_TRUE(waitUntil([&] { return everyone([](Member& m) { return m.hearsEveryoneElse(); }); },
                          10000));

    int guestFirst = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> dropsBefore;
        for (auto& m : members) dropsBefore.push_back(m->drops());
        const quint16 port = svc.port();
        svc.kill();
        // Once the drop is seen, nothing of the old connections is delivered.
        ASSERT_TRUE(waitUntil(
            [&] {
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members[i]->drops() == dropsBefore[i]) return false;
                return true;
            },
            10000));
        for (auto& m : members) m->forgetHeard();
        ASSERT_TRUE(svc.start(port));

        ASSERT_TRUE(waitUntil(
            [&] {
                return everyone([&](Member& m) {
                    return m.welcomes() == round + 1 && m.hearsEveryoneElse();
                });
            },
            30000))
            << "back: " << members[0]->welcomes() << " " << members[1]->welcomes() << " "
            << members[2]->welcomes() << "; ended: "
            << (members[1]->ended() + members[2]->ended()).join(", ").toStdString();
        EXPECT_TRUE(members[0]->lastWelcomeOwner());
        EXPECT_FALSE(members[1]->lastWelcomeOwner());
        if (members[1]->backBeforeOwner() || members[2]->backBeforeOwner()) ++guestFirst;
    }
    // The case that matters, a guest back before the owner, did occur.
    EXPECT_GT(guestFirst, 0);
    RecordProperty("rounds_with_a_guest_back_first", guestFirst);
}
