// The settings window on a private PipeWire graph: the device lists, the
// input test, and the sample-rate, frame-length, receive-buffer and
// input-source switches during a call.
#include <gtest/gtest.h>

#include <QFile>

#include "AudioGraph.h"
#include "Clients.h"
#include "FrameCodec.h"
#include "Log.h"
#include "SettingsController.h"

namespace pltest {
namespace {

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        ASSERT_TRUE(svc.addUser("alice", "secret1"));
        tone = play(writeToneWav("probe.wav", 500, 0.4, 120), env("PL_PW_MIC_FEED"));
    }
    void TearDown() override { end(tone); }

    static QStringList items(const QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }
    static void choose(QComboBox* box, const QString& title) {
        box->setCurrentText(title);
        emit box->activated(box->currentIndex());  // as a click on the item does
    }
    static QString logText() {
        QFile f(QString::fromStdString(pl::logPath()));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The sample rate of the next frame a listener in the room receives.
    static int nextRate(WsClient& ear) {
        while (ear.pendingBinaries()) ear.nextBinary(0);
        const QByteArray bytes = ear.nextBinary(3000);
        std::vector<float> samples;
        pl::InboundFrame f;
        pl::readInbound(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<std::size_t>(bytes.size()), samples, f);
        return f.sampleRate;
    }

    // The size of the next frame a listener in the room receives.
    static qsizetype nextSize(WsClient& ear) {
        while (ear.pendingBinaries()) ear.nextBinary(0);
        return ear.nextBinary(3000).size();
    }

    ServiceProcess svc;
    pid_t tone = 0;
};

TEST_F(SettingsWindow, DevicesAndTheInputTest) {
    LocalClient c(svc, "me", "PL Mic", "PL Speaker 2");
    pl::AppDelegate& d = *c.app;
    pl::SettingsController& settings = d.devices();
    settings.open();
    const pl::DevicesCard& card = settings.card();
    const QStringList inputs = items(card.inPopup);
    ASSERT_GE(inputs.size(), 4);
    EXPECT_EQ(inputs.mid(0, 2), QStringList({"电脑声音 · 系统直采（放音乐用）", "系统默认输入"}));
    for (const char* name : {"PL Mic", "PL Mic 2", "PL Silent Mic"}) EXPECT_TRUE(inputs.contains(name)) << name;
    EXPECT_EQ(card.inPopup->currentText(), "PL Mic");
    const QStringList outputs = items(card.outPopup);
    EXPECT_EQ(outputs.first(), "系统默认输出");
    EXPECT_TRUE(outputs.contains("PL Speaker 2"));
    EXPECT_EQ(card.outPopup->currentText(), "PL Speaker 2");
    EXPECT_EQ(items(card.jbPopup), QStringList({"缓冲：自动（推荐）", "固定 40 ms"}));
    EXPECT_EQ(card.jbPopup->currentIndex(), 0);
    EXPECT_EQ(items(card.framePopup),
              QStringList({"20 ms（默认）", "10 ms", "5 ms（低延迟）", "2.5 ms（最低延迟）"}));
    EXPECT_EQ(card.framePopup->currentIndex(), 0);

    // A tone plays into PL Mic: the test meter moves.
    card.probeBtn->click();
    ASSERT_TRUE(settings.probing()) << card.probeLbl->text().toStdString();
    EXPECT_EQ(card.probeBtn->text(), "停止");
    EXPECT_EQ(card.probeLbl->text(), "正在测：对着麦克风说话，条子有跳动就说明输入正常。");
    EXPECT_TRUE(waitUntil([&] { return card.probeBar->value() > 0.2; }, 5000))
        << card.probeBar->value();

    // The silent microphone keeps it near zero.
    card.probeBtn->click();
    EXPECT_FALSE(settings.probing());
    EXPECT_EQ(card.probeBtn->text(), "测试");
    EXPECT_EQ(card.probeBar->value(), 0);
    card.inPopup->setCurrentText("PL Silent Mic");
    card.probeBtn->click();
    ASSERT_TRUE(settings.probing());
    waitUntil([] { return false; }, 1500);
    EXPECT_LT(card.probeBar->value(), 0.01);
    card.probeBtn->click();

    // Outside a call the source switch only remembers the choice.
    choose(d.window().views().inSrcPopup, "电脑声音");
    EXPECT_EQ(c.settings().input(), "电脑声音 · 系统直采（放音乐用）");
    EXPECT_FALSE(d.engine().capturing());
}

TEST_F(SettingsWindow, SwitchesDuringACall) {
    LocalClient c(svc, "me", "电脑声音 · 系统直采（放音乐用）", "PL Speaker 2");
    pl::AppDelegate& d = *c.app;
    c.login("alice", "secret1");
    ASSERT_TRUE(c.waitStatus("已登录"));
    d.window().views().inSrcPopup->setCurrentIndex(0);  // talk through the device pop-up's choice
    c.join("tuning", "pw");
    ASSERT_TRUE(c.waitStatus("通话中"));
    pl::SettingsController& settings = d.devices();
    const pl::DevicesCard& card = settings.card();
    WsClient ear(svc.tls());
    ASSERT_TRUE(ear.open(svc.wsUrl(joinQuery("tuning", "pw", "ear"))));
    EXPECT_EQ(nextRate(ear), 48000);

    settings.open();
    card.probeBtn->click();  // the call's own meter is the test now
    EXPECT_FALSE(settings.probing());
    EXPECT_EQ(card.probeLbl->text(), "通话中：成员栏上面那条就是实时电平，说话有跳动即正常。");

    choose(card.srPopup, "96 kHz（实验）");
    EXPECT_EQ(c.settings().sampleRate(), 2);
    EXPECT_TRUE(waitUntil([&] { return nextRate(ear) == 96000; }, 5000));
    // The frame length changes at once, and so does the receive buffer.
    choose(card.framePopup, "2.5 ms（最低延迟）");
    EXPECT_DOUBLE_EQ(c.settings().frameMs(), 2.5);
    EXPECT_TRUE(waitUntil([&] { return nextSize(ear) == 4 + 240 * 6; }, 5000));  // 96 kHz, 24-bit
    choose(card.jbPopup, "固定 40 ms");
    EXPECT_EQ(c.settings().bufferMode(), "fixed");
    EXPECT_EQ(d.engine().bus.mixer().bufferMode(), pl::Mixer::BufferMode::Fixed);
    choose(card.jbPopup, "缓冲：自动（推荐）");
    EXPECT_EQ(d.engine().bus.mixer().bufferMode(), pl::Mixer::BufferMode::Auto);
    card.fmtPopup->setCurrentIndex(3);  // a format waits for the next call
    EXPECT_EQ(c.settings().format(), 1);

    // The pop-up still shows the computer's sound: back to the microphone
    // means the default input.
    choose(d.window().views().inSrcPopup, "电脑声音");
    EXPECT_EQ(c.tip(), "已切到电脑声音：电脑里放的音乐/视频会直接发到房间");
    EXPECT_TRUE(waitUntil([&] { return d.engine().capturingSystem(); }, 5000));
    choose(d.window().views().inSrcPopup, "声卡 / 麦克风");
    EXPECT_EQ(c.tip(), "已切到麦克风：直接说就能发出去");
    EXPECT_EQ(c.settings().input(), "系统默认输入");
    EXPECT_TRUE(waitUntil([&] { return d.engine().capturing() && !d.engine().capturingSystem(); }, 5000));
    EXPECT_EQ(d.engine().inputNameNow(), "__default__");
    EXPECT_TRUE(logText().contains("输入采集: __default__"));
}

}  // namespace
}  // namespace pltest
