// The devices card. It is made with the main window but shown by the
// settings window, which frames it.

#include <QPointer>
#include <QStringList>
#include <string>

#include "AppDelegate.h"
#include "AudioEngine.h"
#include "CardParts.h"
#include "Devices.h"
#include "Log.h"
#include "Palette.h"
#include "PwLoop.h"
#include "Settings.h"
#include "Widgets.h"

namespace pl {

namespace {

// Device names as the sound server lists them; none when it cannot be asked.
QStringList deviceNames(bool input) {
    QStringList out;
    try {
        for (const AudioDevice& d : audioDevices(input)) out << QString::fromStdString(d.name);
    } catch (const AudioError& e) {
        log(std::string(input ? "input" : "output") + " devices unavailable: " + e.what());
    }
    return out;
}

}  // namespace

void AppDelegate::buildDevicesCard() {
    DevicesCard& d = dev;
    d.card = new Card;
    QWidget* c = d.card;
    d.devTitle = into(c, makeLabel("设备 · 音质", 12, QFont::DemiBold, TXT()));
    d.lbIn = caption(c, "输入设备（说话选麦克风，放音乐选电脑声音直采）");
    d.lbOut = caption(c, "输出设备（自己从哪张声卡听）");
    d.lbFmt = caption(c, "传输位深");
    d.lbSr = caption(c, "采样率");

    const QStringList inputs = QStringList{systemInputTitle(), defaultInputTitle()} +
                               deviceNames(true);
    d.inPopup = into(c, makePopup(inputs, resolveInputTitle(settings_.input(), inputs)));
    d.outPopup = into(c, makePopup(QStringList{defaultOutputTitle()} + deviceNames(false),
                                   settings_.output()));
    d.fmtPopup = into(c, makePopup({"16bit 1.5Mbps", "24bit 2.3Mbps 推荐", "32bit 浮点 3.1Mbps",
                                    "64bit 浮点 6.1Mbps"},
                                   ""));
    d.fmtPopup->setCurrentIndex(settings_.format());
    d.srPopup =
        into(c, makePopup({"44.1 kHz（CD 原样）", "48 kHz（推荐）", "96 kHz（实验）"}, ""));
    d.srPopup->setCurrentIndex(settings_.sampleRate());
    QPointer<AppDelegate> self(this);
    // `activated` is the user's choice only; code that sets the index is not one.
    connect(d.srPopup, &QComboBox::activated, this, [self] {
        if (self) self->srChanged();
    });

    d.devHint = caption(c,
                        "放音乐 / 发电脑里的声音：输入选「电脑声音 · 系统直采」，直接抓电脑输出，"
                        "不用装虚拟声卡；\n说话聊天：输入选「系统默认输入」或你的麦克风；改了即时生效。",
                        10.5);
    d.devHint->setWordWrap(true);
    d.devHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    d.levelCaption = caption(c, "输入电平");
    d.probeBtn = pill(c, "测试", false, 11, [self] {
        if (self) self->toggleProbe();
    });
    d.probeBar = into(c, new Meter);
    d.probeBar->setBorder(LINE(), 1, 5);
    d.probeLbl = caption(c, "点「测试」对着麦克风说话，能看到电平在跳就说明输入正常。", 10.5);
    d.probeLbl->setTruncatesWithTip(true);  // a failed start carries the sound server's words
}

}  // namespace pl
