// Calls end to end: the real service, `parlune` processes driven by their PL_
// variables and one controller in this process, all on a private PipeWire
// graph with two virtual microphones and speakers. What is checked is what
// a user would see or hear: widget texts, the clients' logs, the speakers.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QRegularExpression>
#include <cmath>
#include <numbers>
#include <vector>

#include "AudioGraph.h"
#include "Clients.h"

namespace pltest {
namespace {

constexpr double OWNER_TONE = 440, GUEST_TONE = 1000;
const QString MIC1 = "PL Mic", MIC2 = "PL Mic 2", SPK1 = "PL Speaker", SPK2 = "PL Speaker 2";

class Call : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        ASSERT_TRUE(svc.addUser("alice", "secret1"));
        ASSERT_TRUE(svc.addUser("bob", "secret2"));
        ownerTone = play(writeToneWav("owner.wav", OWNER_TONE, 0.3, 120), env("PL_PW_MIC_FEED"));
        guestTone = play(writeToneWav("guest.wav", GUEST_TONE, 0.3, 120), env("PL_PW_MIC2_FEED"));
    }
    void TearDown() override {
        end(ownerTone);
        end(guestTone);
    }

    // Amplitude of `freq` in the last second a speaker played over `ms`.
    double heard(const QString& speakerNode, double freq, int ms = 1500) {
        SinkRecorder rec(speakerNode.toStdString(), "rec-" + speakerNode.toStdString() + ".raw");
        if (!rec.start()) return -1;
        waitUntil([] { return false; }, ms);
        const std::vector<float> tail = leftTail(rec.stop(), 1.0);
        return tail.empty() ? -1 : toneLevelNear(tail.data(), tail.size(), freq, 48000);
    }

    // The owner: alice, signed in and calling by herself through PL_AUTO.
    void startOwner(ClientProcess& owner, const QStringList& extra = {}) {
        ASSERT_TRUE(owner.start(svc, QStringList{"PL_USER=alice", "PL_PASS=secret1", "PL_AUTO=1",
                                                 "PL_ROOM=studio", "PL_PW=pw1"} +
                                         extra));
        ASSERT_TRUE(owner.waitLog("status 通话中")) << owner.log().toStdString();
    }

    ServiceProcess svc;
    pid_t ownerTone = 0, guestTone = 0;
};

TEST_F(Call, OwnerAndGuestHearEachOtherAndSeeTheSameRoom) {
    ClientProcess owner("owner", MIC1, SPK1);
    startOwner(owner, {"PL_CTL=up"});  // "up" on a seated guest changes nothing; the hook logs seats
    LocalClient guest(svc, "guest", MIC2, SPK2);
    guest.join("studio", "pw1");
    ASSERT_TRUE(guest.waitStatus("通话中")) << guest.status().toStdString();

    EXPECT_GT(heard("pl_speaker2", OWNER_TONE), 0.05);  // the guest hears the owner
    EXPECT_GT(heard("pl_speaker", GUEST_TONE), 0.05);   // and the owner the guest
    EXPECT_LT(heard("pl_speaker2", GUEST_TONE), 0.01);  // but not itself

    pl::AppDelegate& g = *guest.app;
    ASSERT_TRUE(waitUntil([&] { return g.window().views().memTitle->text() == "房间成员  2 / 20"; }))
        << g.window().views().memTitle->text().toStdString();
    const auto& seats = g.window().views().seatBoard->seats;
    ASSERT_TRUE(seats[0] && seats[1]);
    EXPECT_EQ(seats[0]->name, "owner");
    EXPECT_TRUE(seats[0]->owner);
    EXPECT_TRUE(seats[1]->me);
    // Hovering the owner's seat tells how the owner's audio arrives; our own
    // seat has nothing to tell.
    const pl::SeatBoard& board = *g.window().views().seatBoard;
    EXPECT_TRUE(waitUntil([&] { return board.tipAt(board.seatCenter(0)).startsWith("缓冲 "); }))
        << board.tipAt(board.seatCenter(0)).toStdString();
    EXPECT_TRUE(board.tipAt(board.seatCenter(0)).contains(" · 断续 "));
    EXPECT_EQ(board.tipAt(board.seatCenter(1)), "");
    EXPECT_FALSE(g.window().views().kickBtn->isVisible());
    EXPECT_FALSE(g.window().views().btInvite->isEnabled());

    // The owner's own view, from its log, names the same members on the same seats.
    ASSERT_TRUE(owner.waitLog("CTL hook"));
    const QString expected = QString("CTL hook owner=true seats=[%1, %2]").arg(seats[0]->id).arg(seats[1]->id);
    EXPECT_TRUE(owner.log().contains(expected)) << owner.log().toStdString();
    EXPECT_EQ(svc.status().value("rooms").toInt(), 1);

    // Muting oneself in a call says so in the pill.
    g.window().views().modeBtns[1]->click();
    EXPECT_EQ(g.window().views().statusLabel->text(), "闭麦中（只收不发）");
    g.window().views().modeBtns[0]->click();
}

// Flaws in what a speaker played of a steady tone of `freq` Hz and about
// `amp`: gaps (a millisecond or more of silence, where the tone crosses zero
// within a sample or two) and jumps (a step between two samples several
// times the tone's steepest).
struct Flaws {
    int gaps = 0, jumps = 0;
};
Flaws flawsOf(const std::vector<float>& x, double freq, double amp) {
    const double steepest = amp * 2 * std::numbers::pi * freq / 48000;
    Flaws f;
    int quiet = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        quiet = std::fabs(x[i]) < 0.01 ? quiet + 1 : 0;
        if (quiet == 48) ++f.gaps;
        if (i > 0 && std::fabs(x[i] - x[i - 1]) > 3 * steepest) ++f.jumps;
    }
    return f;
}

// Short frames for low latency, chosen in the sender's settings: the
// service passes them on as they are and the receiver plays the sender's
// tone whole. What goes over the wire is checked by a listener in the room.
TEST_F(Call, ShortFramesArriveWholeAndPlayClean) {
    struct FrameCase {
        double ms;
        int samples;  // at the default 48 kHz
    };
    for (const FrameCase& c : {FrameCase{2.5, 120}, FrameCase{5, 240}}) {
        SCOPED_TRACE(c.ms);
        ClientProcess owner("owner", MIC1, SPK1);
        owner.set("pl_frame", c.ms);
        startOwner(owner);
        LocalClient guest(svc, "guest", MIC2, SPK2);
        guest.app->window().views().modeBtns[1]->click();  // the guest only listens
        guest.join("studio", "pw1");
        ASSERT_TRUE(guest.waitStatus("通话中")) << guest.status().toStdString();
        WsClient ear(svc.tls());
        ASSERT_TRUE(ear.open(svc.wsUrl(joinQuery("studio", "pw1", "ear"))));

        // Every frame the room passes on holds one short frame of 24-bit stereo.
        waitUntil([] { return false; }, 500);
        const std::size_t frameBytes = 4 + std::size_t(c.samples) * 6;
        int frames = 0, wrong = 0;
        while (ear.pendingBinaries()) {
            const QByteArray f = ear.nextBinary(0);
            ++frames;
            wrong += std::size_t(f.size()) != frameBytes;
        }
        EXPECT_GT(frames, 0);
        EXPECT_EQ(wrong, 0) << "of " << frames << " frames, expected " << frameBytes << " bytes";

        // The guest's mixer plays the owner's tone without gaps or clicks.
        SinkRecorder rec("pl_speaker2", "rec-short-frames.raw");
        ASSERT_TRUE(rec.start());
        waitUntil([] { return false; }, 1500);
        const std::vector<float> tail = leftTail(rec.stop(), 1.0);
        ASSERT_FALSE(tail.empty());
        const double level = toneLevelNear(tail.data(), tail.size(), OWNER_TONE, 48000);
        EXPECT_GT(level, 0.1);
        const Flaws flaws = flawsOf(tail, OWNER_TONE, level);
        EXPECT_EQ(flaws.gaps, 0);
        EXPECT_EQ(flaws.jumps, 0);
        guest.app->window().views().modeBtns[0]->click();  // the engine is shared by the tests
        owner.stop();
    }
}

struct ControlCase {
    const char* act;
    const char* tip;
    bool endsCall;
};

TEST_F(Call, HostControlsReachTheGuest) {
    const ControlCase cases[] = {
        {"mute", "房主把你闭麦了", false},
        // "unseat" shows "房主让你下麦了…", and the seat change about us that
        // follows it at once leaves this.
        {"down", "你已下麦，现在只能听", false},
        {"kick", "你被房主移出了房间", true},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.act);
        ClientProcess owner("owner", MIC1, SPK1);
        startOwner(owner, {QString("PL_CTL=") + c.act});
        {
            LocalClient guest(svc, "guest", MIC2, SPK2);
            guest.join("studio", "pw1");
            ASSERT_TRUE(guest.waitStatus("通话中"));
            ASSERT_TRUE(owner.waitLog("CTL -> "));
            ASSERT_TRUE(waitUntil([&] { return guest.tip() == c.tip; }, 5000))
                << guest.tip().toStdString();
            pl::AppDelegate& g = *guest.app;
            if (c.endsCall) {
                EXPECT_TRUE(guest.waitStatus("被移出房间"));
                EXPECT_FALSE(g.inCall());
                EXPECT_EQ(g.window().views().btStart->text(), "开始通话");
                EXPECT_LT(heard("pl_speaker2", OWNER_TONE), 0.01);  // nothing plays any more
            } else {
                // Nothing of the guest reaches the owner any more; the guest still listens.
                waitUntil([] { return false; }, 500);
                EXPECT_LT(heard("pl_speaker", GUEST_TONE), 0.01);
                EXPECT_GT(heard("pl_speaker2", OWNER_TONE), 0.05);
                EXPECT_FALSE(g.engine().bus.sender().canSend());
                if (QString(c.act) == "down") {
                    EXPECT_TRUE(waitUntil([&] { return g.window().views().memTitle->text().contains("听众 1"); }));
                }
            }
        }
        owner.stop();
    }
}

TEST_F(Call, DissolveEndsEveryonesCall) {
    LocalClient owner(svc, "owner", MIC1, SPK1);
    owner.login("alice", "secret1");
    ASSERT_TRUE(owner.waitStatus("已登录"));
    owner.join("hall", "pw2");
    ASSERT_TRUE(owner.waitStatus("通话中"));
    ClientProcess guest("guest", MIC2, SPK2);
    ASSERT_TRUE(guest.start(svc, {"PL_ROOM=hall", "PL_PW=pw2", "PL_START=1"}));
    ASSERT_TRUE(guest.waitLog("status 通话中"));
    pl::AppDelegate& o = *owner.app;
    ASSERT_TRUE(waitUntil([&] { return o.window().views().dissolveBtn->isVisible() && o.window().views().kickBtn->isVisible(); }));
    EXPECT_TRUE(o.window().views().btInvite->isEnabled());

    // An invite link: the dialog's choices are saved, the link lands on the clipboard.
    o.window().views().btInvite->click();
    QMessageBox* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->text() == "邀请设置")
                dialog = b;
        return dialog != nullptr;
    }));
    auto* ttl = dialog->findChild<QComboBox*>("ttlMenu");
    auto* uses = dialog->findChild<QComboBox*>("usesMenu");
    ASSERT_TRUE(ttl && uses);
    EXPECT_EQ(ttl->currentText(), "5 分钟");  // nothing saved yet
    EXPECT_EQ(uses->currentText(), "1 次（一次性）");
    ttl->setCurrentText("1 小时");
    uses->setCurrentText("3 次");
    ASSERT_TRUE(owner.answerDialog("邀请设置", "生成并复制"));
    ASSERT_TRUE(waitUntil([&] { return owner.tip() == "邀请链接已复制（1 小时内有效，可用 3 次）"; }))
        << owner.tip().toStdString();
    EXPECT_EQ(owner.status(), "邀请链接已复制到剪贴板");
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("/i/"))
        << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_EQ(owner.settings().inviteTtl(), 3600);
    EXPECT_EQ(owner.settings().inviteUses(), 3);

    o.window().views().dissolveBtn->click();
    ASSERT_TRUE(owner.answerDialog("解散房间？", "解散"));
    EXPECT_TRUE(owner.waitStatus("房间已解散"));
    EXPECT_FALSE(o.inCall());
    EXPECT_FALSE(o.window().views().dissolveBtn->isVisible());
    EXPECT_TRUE(guest.waitLog("status 房间已解散"));
}

TEST_F(Call, AGuestCannotOpenANewRoom) {
    LocalClient guest(svc, "guest", MIC2, SPK2);
    guest.join("nobody-here", "pw3");
    ASSERT_TRUE(guest.waitStatus("进房失败"));
    pl::AppDelegate& g = *guest.app;
    EXPECT_FALSE(g.inCall());
    EXPECT_FALSE(guest.tip().isEmpty());
    EXPECT_EQ(g.accounts().card().whoLabel->text(), "创建新房间要先登录（注册免费送 1GB）");
    EXPECT_TRUE(g.accounts().card().card->window()->isVisible());  // the account window opened
}

// Logging out in a call ends the call first: nothing is sent on a token
// that is being forgotten.
TEST_F(Call, LoggingOutEndsTheCall) {
    LocalClient alice(svc, "alice", MIC1, SPK1);
    alice.login("alice", "secret1");
    ASSERT_TRUE(alice.waitStatus("已登录"));
    alice.join("bye", "pw6");
    ASSERT_TRUE(alice.waitStatus("通话中"));
    pl::AppDelegate& a = *alice.app;
    a.accounts().card().btOut->click();
    EXPECT_TRUE(a.accounts().account().token.isEmpty());
    EXPECT_EQ(a.accounts().card().acctMsg->text(), "已退出登录");
    ASSERT_TRUE(waitUntil([&] { return !a.inCall() && !a.call().busy(); }, 10000));
    EXPECT_EQ(a.window().views().btStart->text(), "开始通话");
    EXPECT_TRUE(alice.waitStatus("已停止"));  // the stopped call has the last word
}

// The engine belongs to the process and outlives a controller, and the next
// call's capture runs before that call hands over its own send. So nothing a
// closed controller gave the engine may still be called: the send thread
// would write into its freed connection.
TEST_F(Call, AClosedClientLeavesNoSendBehind) {
    pl::AudioBus& bus = pl::AudioEngine::shared().bus;
    {
        LocalClient guest(svc, "guest", MIC2, SPK2);
        guest.join("nobody-here", "pw5");
        ASSERT_TRUE(guest.waitStatus("进房失败"));
        ASSERT_TRUE(bus.sender().hasPacketSink());  // the refused call did start the engine
    }
    EXPECT_FALSE(bus.sender().hasPacketSink());

    // What the send thread does with the first captured audio of a new call:
    // 100 ms is several whole packets, each handed to whatever send is set.
    pl::Sender& sender = bus.sender();
    const bool couldSend = sender.canSend();
    const auto mode = sender.talkMode();
    sender.setCanSend(true);
    sender.setTalkMode(pl::Sender::TalkMode::Free);
    std::vector<float> l(4800), r(4800);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = 0.2f * std::sin(0.06f * static_cast<float>(i));
    sender.ingest(l.data(), r.data(), static_cast<int64_t>(l.size()));
    sender.resetCapture();
    sender.setCanSend(couldSend);
    sender.setTalkMode(mode);
}

TEST_F(Call, ACallSurvivesAServiceRestart) {
    // Both are signed in, so whoever comes back first opens the room again.
    LocalClient alice(svc, "alice", MIC1, SPK1);
    alice.login("alice", "secret1");
    ASSERT_TRUE(alice.waitStatus("已登录"));
    alice.join("again", "pw4");
    ASSERT_TRUE(alice.waitStatus("通话中"));
    ClientProcess bob("bob", MIC2, SPK2);
    ASSERT_TRUE(bob.start(svc, {"PL_USER=bob", "PL_PASS=secret2", "PL_AUTO=1", "PL_ROOM=again",
                                "PL_PW=pw4"}));
    ASSERT_TRUE(bob.waitLog("status 通话中"));
    EXPECT_GT(heard("pl_speaker", GUEST_TONE), 0.05);

    const quint16 port = svc.port();
    svc.kill();
    ASSERT_TRUE(waitUntil([&] { return alice.status() != "通话中"; }, 5000));
    // While nothing is connected the pill must not claim a call.
    bool claimed = false;
    waitUntil(
        [&] {
            claimed |= alice.status() == "通话中";
            return false;
        },
        3000);
    EXPECT_FALSE(claimed);
    EXPECT_NE(alice.status(), "通话中");

    ASSERT_TRUE(svc.start(port));
    EXPECT_TRUE(alice.waitStatus("通话中", 30000)) << alice.status().toStdString();
    EXPECT_TRUE(alice.app->inCall());
    ASSERT_TRUE(waitUntil([&] { return alice.app->window().views().memTitle->text().startsWith("房间成员  2"); }, 30000));
    EXPECT_GT(heard("pl_speaker", GUEST_TONE), 0.05);
}

}  // namespace
}  // namespace pltest
