// The account and devices cards. They are made with the main window but
// shown by the account and settings windows, which frame them.

#include <QPointer>
#include <QStringList>
#include <string>

#include "AppDelegate.h"
#include "AudioEngine.h"
#include "Devices.h"
#include "Log.h"
#include "Palette.h"
#include "PwLoop.h"
#include "RechargeController.h"
#include "Settings.h"
#include "Widgets.h"

namespace pl {

namespace {

template <typename W>
W* into(QWidget* parent, W* widget) {
    widget->setParent(parent);
    return widget;
}

PillButton* pill(QWidget* parent, const QString& title, bool primary, double fontPx,
                 std::function<void()> action = nullptr) {
    auto* b = into(parent, new PillButton(title, std::move(action), primary));
    b->setTitleSize(fontPx);
    return b;
}

Label* caption(QWidget* parent, const QString& text, double px = 10) {
    return into(parent, makeLabel(text, px, QFont::Normal, DIM()));
}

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

void AppDelegate::buildAccountCard() {
    AccountCard& a = acct;
    QPointer<AppDelegate> self(this);
    auto act = [self](void (AppDelegate::*fn)()) {
        return [self, fn] {
            if (self) (self.data()->*fn)();
        };
    };
    a.card = new Card;
    QWidget* c = a.card;
    a.acctTitle = into(c, makeLabel("账号", 12, QFont::DemiBold, TXT()));
    a.quotaLabel =
        into(c, makeLabel("未登录", 11, QFont::Normal, DIM(), Qt::AlignRight | Qt::AlignVCenter));
    // Login refusals are the service's words, of any length.
    a.quotaLabel->setTruncatesWithTip(true);
    a.edUser = into(c, field("手机号或账号", ""));
    a.edNickIn = into(c, field("昵称（注册时填，可留空）", ""));
    a.edNickIn->hide();
    a.avView = into(c, new ImageView(20));
    a.edNickNew = into(c, field("新昵称（1-12 字）", ""));
    a.btSetNick = pill(c, "修改昵称", false, 11, act(&AppDelegate::doSetNick));
    a.avStack = into(c, new QWidget);
    a.edPass = into(c, secureField("密码", ""));
    a.btLogin = pill(c, "登录", true, 12, act(&AppDelegate::doLogin));
    a.btReg = pill(c, "注册", false, 12, act(&AppDelegate::doReg));
    a.btReg->hide();
    a.whoLabel = into(c, makeLabel("", 10.5, QFont::Normal, DIM()));
    a.whoLabel->setTruncatesWithTip(true);  // names and refusals of any length
    a.lbCode = caption(c, "兑换码");
    a.edCode = into(c, field("粘贴兑换码", ""));
    a.btRedeem = pill(c, "兑换", false, 12, act(&AppDelegate::doRedeem));
    a.lbChpw = caption(c, "改密");
    a.edOld = into(c, secureField("原密码", ""));
    a.edNew = into(c, secureField("新密码", ""));
    a.btChpw = pill(c, "修改", false, 11, act(&AppDelegate::doChpw));
    a.btAvUp = pill(c, "上传图片…", false, 11, act(&AppDelegate::doUploadAv));
    a.btBuy = pill(c, "在线充值流量", true, 12.5, [self] {
        if (self) self->recharge().open();
    });
    a.btOut = pill(c, "退出登录", false, 11, act(&AppDelegate::doLogout));
    a.acctMsg = into(c, makeLabel("", 10.5, QFont::Normal, DIM()));
    a.acctMsg->setTruncatesWithTip(true);  // the service's messages
    a.guestHint = caption(c, "不登录也能以游客身份进房（系统起中文昵称）；创建新房间需要登录。", 10.5);
    // It names the service's host, which may be long: it wraps, growing upwards.
    a.guestHint->setWordWrap(true);
    a.guestHint->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
}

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
