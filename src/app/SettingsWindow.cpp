// The settings window (the devices card), the sample-rate and input-source
// switches, and the input test.

#include <QCoreApplication>

#include "AppDelegate.h"
#include "CallController.h"
#include "DeviceChoice.h"
#include "AudioEngine.h"
#include "Devices.h"
#include "InputProbe.h"
#include "Log.h"
#include "Palette.h"
#include "PwLoop.h"
#include "Settings.h"
#include "Widgets.h"

namespace pl {

namespace {

const QString PROBE_IDLE = QStringLiteral("点「测试」对着麦克风说话，能看到电平在跳就说明输入正常。");

}  // namespace

// The window is made and given the card on the first call only; later calls lay the card out again
// and bring the same window forward. The card itself must already exist.
void AppDelegate::openSettings() {
    if (!settingsWindow_) {
        settingsWindow_ = new Window("设置 · 设备与音质", QSize(460, 384));
        dev.card->setParent(settingsWindow_);
        dev.card->setGeometry(12, 12, 436, 360);
        // A widget is hidden when its parent changes, so the card is shown explicitly.
        dev.card->show();
    }
    const int W = dev.card->width();
    // Column width: a card 436 wide gives 198, so the right column runs from 224 to 422 and leaves
    // the same margin of 14 as the left.
    const int m = (W - 40) / 2;
    auto put = [](QWidget* w, int x, int top, int width, int height) {
        w->setGeometry(x, top, width, height);
    };
    put(dev.devTitle, 14, 12, 240, 18);
    put(dev.lbIn, 14, 40, W - 28, 14);
    put(dev.inPopup, 14, 56, W - 28, 28);
    put(dev.lbOut, 14, 96, W - 28, 14);
    put(dev.outPopup, 14, 112, W - 28, 28);
    put(dev.lbFmt, 14, 152, m, 14);
    put(dev.lbSr, m + 26, 152, m, 14);
    put(dev.fmtPopup, 14, 168, m, 24);
    put(dev.srPopup, m + 26, 168, m, 24);
    // The help text wraps to three lines; the input test moves down to make room.
    put(dev.devHint, 14, 206, W - 28, 48);
    put(dev.levelCaption, 14, 266, 120, 14);
    put(dev.probeBtn, W - 90, 260, 76, 24);
    put(dev.probeBar, 14, 284, W - 28, 10);
    put(dev.probeLbl, 14, 300, W - 28, 16);
    settingsWindow_->show();
    settingsWindow_->centre();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void AppDelegate::srChanged() {
    const int index = dev.srPopup->currentIndex();
    settings_.setSampleRate(index);
    settings_.sync();
    // The sender is told only during a call; otherwise the pick is just stored.
    if (call_->running()) engine_.bus.sender().setSampleRate(index);
}

void AppDelegate::inSrcChanged() {
    // While this flag is set, an index change reaches neither the settings nor the call.
    if (inSrcSyncing_) return;
    const bool system = ui.inSrcPopup->currentIndex() == 1;
    const QString device = chosenInput(dev);
    // Stores a title rather than kDefaultDevice, so the saved text is one of the names the popup
    // uses.
    settings_.setInput(system ? systemInputTitle()
                              : (device == kDefaultDevice ? defaultInputTitle() : device));
    settings_.sync();
    call_->switchInput(system, device, chosenOutput(dev));
}

void AppDelegate::toggleProbe() {
    // During a call no probe is opened; the label points to the call's own meter instead.
    if (call_->running()) {
        say(dev.probeLbl, "通话中：成员栏上面那条就是实时电平，说话有跳动即正常。", DIM());
        return;
    }
    if (probe_)
        stopProbe();
    else
        startProbe();
}

void AppDelegate::startProbe() {
    stopProbe();
    // Moves into probe_ only after start() has succeeded, so a failed start leaves no probe behind
    // and the next click tries again.
    auto probe = std::make_unique<InputProbe>();
    // A named device is tested as such; the first two items mean the default input.
    QString device = kDefaultDevice;
    // Only a name the sound server lists right now is used. A popup text that matches none, such
    // as a fixed title or an unplugged device, tests the default input.
    try {
        for (const AudioDevice& d : audioDevices(true))
            if (QString::fromStdString(d.name) == dev.inPopup->currentText())
                device = dev.inPopup->currentText();
    } catch (const AudioError&) {
        // No sound server: the start below says so.
    }
    try {
        probe->start(device.toStdString());
    } catch (const AudioError& e) {
        if (e.domain == "format")
            say(dev.probeLbl, "没有可用的输入设备：去系统设置里检查麦克风权限", PINK());
        else
            say(dev.probeLbl,
                "启动失败：" + QString::fromStdString(e.what()) + "（可能需要允许麦克风权限）",
                PINK());
        return;
    }
    probe_ = std::move(probe);
    dev.probeBtn->setLabel("停止");
    say(dev.probeLbl, "正在测：对着麦克风说话，条子有跳动就说明输入正常。", DIM());
    probeTimer_.stop();
    probeTimer_.start();
}

// Puts the button, bar and text back to idle; startProbe() runs it first, so it has to work
// without a probe.
void AppDelegate::stopProbe() {
    probeTimer_.stop();
    if (probe_) probe_->stop();
    probe_.reset();
    dev.probeBtn->setLabel("测试");
    dev.probeBar->setValue(0);
    say(dev.probeLbl, PROBE_IDLE);
}

void AppDelegate::probeTick() {
    // The call's level comes first, then the probe's, then 0; values above 1 are cut to a full
    // bar.
    const float level = call_->running() ? call_->inputLevel() : (probe_ ? probe_->level() : 0.0f);
    dev.probeBar->setValue(std::min(level, 1.0f));
}

}  // namespace pl
