/*
 * Builds the card of device and sound choices once, fills it from the stored settings and puts it
 * into a window made at the first open. Picks for sample rate, buffering, frame length and
 * recording format are stored and synced at once; a running call's sender also gets the first and
 * third, the mixer gets the buffer mode at any time. choice() reads the widgets back, so the card
 * has to be built before it. The input test holds a probe of its own, and a timer carries its
 * level to the bar.
 */
#include "SettingsController.h"

#include <QComboBox>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "AudioEngine.h"
#include "CallController.h"
#include "CardParts.h"
#include "Devices.h"
#include "InputProbe.h"
#include "Log.h"
#include "Palette.h"
#include "PwLoop.h"
#include "Settings.h"
#include "Widgets.h"

namespace pl {

using namespace cardparts;

namespace {

const QString PROBE_IDLE = QStringLiteral("点「测试」对着麦克风说话，能看到电平在跳就说明输入正常。");
constexpr int PROBE_PERIOD_MS = 100;

// Device names as the sound server lists them; none when it cannot be asked.
QStringList deviceNames(bool input) {
    QStringList out;
    try {
        for (const AudioDevice& d : audioDevices(input)) out << QString::fromStdString(d.name);
    } catch (const AudioError& e) {
        // The error ends here with an empty list: buildCard() puts fixed titles in front of it, so
        // both device popups keep entries without a sound server.
        log(std::string(input ? "input" : "output") + " devices unavailable: " + e.what());
    }
    return out;
}

// The stored word for a fixed buffer. buildCard() compares with it and bufferModeChosen() writes
// it, so a change here makes existing settings read as automatic.
const QString kFixedBuffer = QStringLiteral("fixed");

// Makes the popup's entries and also the title that picks the stored one, so both have to come
// from here. A length of 2.5 gives "2.5 ms（最低延迟）".
QString frameLengthTitle(double ms) {
    const QString n = QString::number(ms);
    if (ms == Settings::kFrameLengthsMs[0]) return n + " ms（默认）";
    if (ms == 5) return n + " ms（低延迟）";
    if (ms == 2.5) return n + " ms（最低延迟）";
    return n + " ms";
}

// 2.5 ms gives 400 frames and 5 ms gives 200; rounding keeps a division that lands just under a
// whole number from losing a frame.
int framesPerSecondOf(double ms) {
    return static_cast<int>(std::lround(1000.0 / ms));
}

}  // namespace

SettingsController::SettingsController(Settings& settings, AudioEngine& engine,
                                       CallController& call, QObject* parent)
    : QObject(parent), settings_(settings), engine_(engine), call_(call) {
    probeTimer_.setInterval(PROBE_PERIOD_MS);
    connect(&probeTimer_, &QTimer::timeout, this, &SettingsController::probeTick);
}

SettingsController::~SettingsController() {
    // The ticks read probe_, so they stop before it goes.
    probeTimer_.stop();
    probe_.reset();
    // The card has no parent until the window takes it; then the window owns it.
    if (card_.card && !card_.card->parent()) delete card_.card;
    // Null when open() never ran, which delete accepts.
    delete window_;
}

void SettingsController::buildCard() {
    // Lets open() call this each time: a second run would make a second set of widgets and
    // connections.
    if (card_.card) return;
    DevicesCard& d = card_;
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
    // The default entry has index 0, ahead of the device names; chosenOutput() passes on the index
    // as well as the text.
    d.outPopup = into(c, makePopup(QStringList{defaultOutputTitle()} + deviceNames(false),
                                   settings_.output()));
    // The settings hold this popup's index, and the sample rate's below, not a value. Reordering
    // or inserting entries would change what a stored number means.
    d.fmtPopup = into(c, makePopup({"16bit 1.5Mbps", "24bit 2.3Mbps 推荐", "32bit 浮点 3.1Mbps",
                                    "64bit 浮点 6.1Mbps"},
                                   ""));
    d.fmtPopup->setCurrentIndex(settings_.format());
    d.srPopup =
        into(c, makePopup({"44.1 kHz（CD 原样）", "48 kHz（推荐）", "96 kHz（实验）"}, ""));
    d.srPopup->setCurrentIndex(settings_.sampleRate());
    // `activated` is the user's choice only; code that sets the index is not one.
    connect(d.srPopup, &QComboBox::activated, this, &SettingsController::sampleRateChosen);
    d.lbJb = caption(c, "接收缓冲");
    d.lbFrame = caption(c, "帧长");
    d.jbPopup = into(c, makePopup({"缓冲：自动（推荐）", "固定 40 ms"}, ""));
    // Any stored word other than "fixed" shows as automatic.
    d.jbPopup->setCurrentIndex(settings_.bufferMode() == kFixedBuffer ? 1 : 0);
    connect(d.jbPopup, &QComboBox::activated, this, &SettingsController::bufferModeChosen);
    QStringList frames;
    // Filled in table order, so a popup index is also an index into kFrameLengthsMs; choice() and
    // frameLengthChosen() depend on that.
    for (const double ms : Settings::kFrameLengthsMs) frames << frameLengthTitle(ms);
    d.framePopup = into(c, makePopup(frames, frameLengthTitle(settings_.frameMs())));
    connect(d.framePopup, &QComboBox::activated, this, &SettingsController::frameLengthChosen);

    d.devHint = caption(c,
                        "放音乐 / 发电脑里的声音：输入选「电脑声音 · 系统直采」，直接抓电脑输出，"
                        "不用装虚拟声卡；\n说话聊天：输入选「系统默认输入」或你的麦克风；改了即时生效。",
                        10.5);
    d.devHint->setWordWrap(true);
    d.devHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    d.levelCaption = caption(c, "输入电平");
    d.probeBtn = pill(c, "测试", false, 11);
    connect(d.probeBtn, &QAbstractButton::clicked, this, &SettingsController::toggleProbe);
    d.probeBar = into(c, new Meter);
    d.probeBar->setBorder(LINE(), 1, 5);
    d.probeLbl = caption(c, PROBE_IDLE, 10.5);
    d.probeLbl->setTruncatesWithTip(true);  // a failed start carries the sound server's words

    d.lbRecFmt = caption(c, "录音格式");
    d.recFmtPopup = into(c, makePopup({"WAV (24 位)", "FLAC"}, ""));
    d.recFmtPopup->setCurrentIndex(settings_.recordFormat() == "flac" ? 1 : 0);
    connect(d.recFmtPopup, &QComboBox::activated, this, &SettingsController::recordFormatChosen);
}

void SettingsController::open() {
    buildCard();
    DevicesCard& d = card_;
    if (!window_) {
        window_ = new Window("设置 · 设备与音质", QSize(460, 482));
        d.card->setParent(window_);
        d.card->setGeometry(12, 12, 436, 458);
        // Changing a widget's parent hides it, so the card needs its own show() besides the
        // window's.
        d.card->show();
    }
    const int W = d.card->width();
    // Width of one of two columns. At W = 436, m is 198: the left column spans 14 to 212, the
    // right one 224 to 422, with a gap of 12 and a margin of 14 on both sides.
    const int m = (W - 40) / 2;
    auto put = [](QWidget* w, int x, int top, int width, int height) {
        w->setGeometry(x, top, width, height);
    };
    put(d.devTitle, 14, 12, 240, 18);
    put(d.lbIn, 14, 40, W - 28, 14);
    put(d.inPopup, 14, 56, W - 28, 28);
    put(d.lbOut, 14, 96, W - 28, 14);
    put(d.outPopup, 14, 112, W - 28, 28);
    put(d.lbFmt, 14, 152, m, 14);
    put(d.lbSr, m + 26, 152, m, 14);
    put(d.fmtPopup, 14, 168, m, 24);
    put(d.srPopup, m + 26, 168, m, 24);
    put(d.lbJb, 14, 204, m, 14);
    put(d.lbFrame, m + 26, 204, m, 14);
    put(d.jbPopup, 14, 220, m, 24);
    put(d.framePopup, m + 26, 220, m, 24);
    // The help text wraps to three lines; the input test moves down to make room.
    put(d.devHint, 14, 258, W - 28, 48);
    put(d.levelCaption, 14, 318, 120, 14);
    put(d.probeBtn, W - 90, 312, 76, 24);
    put(d.probeBar, 14, 336, W - 28, 10);
    put(d.probeLbl, 14, 352, W - 28, 16);
    put(d.lbRecFmt, 14, 382, m, 14);
    put(d.recFmtPopup, 14, 398, m, 24);
    window_->show();
    window_->centre();
    window_->raise();
    window_->activateWindow();
}

DeviceChoice SettingsController::choice() const {
    const DevicesCard& d = card_;
    DeviceChoice out;
    out.inputTitle = d.inPopup->currentText();
    out.outputTitle = d.outPopup->currentText();
    out.input = chosenInput();
    out.output = chosenOutput();
    out.format = d.fmtPopup->currentIndex();
    out.sampleRate = d.srPopup->currentIndex();
    out.fixedBuffer = d.jbPopup->currentIndex() == 1;
    // A popup with nothing selected reports -1; the clamp turns that into the first entry and
    // keeps the table read in range.
    const int frame = std::clamp(d.framePopup->currentIndex(), 0,
                                 int(std::size(Settings::kFrameLengthsMs)) - 1);
    out.framesPerSecond = framesPerSecondOf(Settings::kFrameLengthsMs[frame]);
    return out;
}

QString SettingsController::chosenInput() const {
    // The pl:: is needed: inside the class the plain name finds this member, which takes no
    // argument.
    return pl::chosenInput(card_.inPopup->currentText());
}

QString SettingsController::chosenOutput() const {
    return pl::chosenOutput(card_.outPopup->currentIndex(), card_.outPopup->currentText());
}

void SettingsController::sampleRateChosen() {
    const int index = card_.srPopup->currentIndex();
    settings_.setSampleRate(index);
    settings_.sync();
    // Without a call only the setting is stored; the popup keeps the pick, and choice() reads it
    // from there.
    if (call_.running()) engine_.bus.sender().setSampleRate(index);
}

// The mixer is the process's own: a choice takes effect at once, in a call
// or not, and a call starts with it again.
void SettingsController::bufferModeChosen() {
    const bool fixed = card_.jbPopup->currentIndex() == 1;
    settings_.setBufferMode(fixed ? kFixedBuffer : QStringLiteral("auto"));
    settings_.sync();
    engine_.bus.mixer().setBufferMode(fixed ? Mixer::BufferMode::Fixed : Mixer::BufferMode::Auto);
}

void SettingsController::frameLengthChosen() {
    const int index = card_.framePopup->currentIndex();
    // Where choice() falls back to the first entry, a bad index here leaves the setting and the
    // sender as they were.
    if (index < 0 || index >= int(std::size(Settings::kFrameLengthsMs))) return;
    const double ms = Settings::kFrameLengthsMs[index];
    settings_.setFrameMs(ms);
    settings_.sync();
    if (call_.running()) engine_.bus.sender().setFramesPerSecond(framesPerSecondOf(ms));
}

// Read when a recording starts: one under way keeps its format.
void SettingsController::recordFormatChosen() {
    settings_.setRecordFormat(card_.recFmtPopup->currentIndex() == 1 ? QStringLiteral("flac")
                                                                     : QStringLiteral("wav"));
    settings_.sync();
}

// The flag says which source to use, while the device name comes from this card's popup. Both go
// to switchInput(), so the call gets the device name even when the computer's sound is picked.
void SettingsController::inputSourceChosen(bool system) {
    const QString device = chosenInput();
    // The settings hold the title a user would see, not kDefaultDevice itself; buildCard() hands
    // the stored text to resolveInputTitle() to find the entry again.
    settings_.setInput(system ? systemInputTitle()
                              : (device == kDefaultDevice ? defaultInputTitle() : device));
    settings_.sync();
    call_.switchInput(system, device, chosenOutput());
}

void SettingsController::toggleProbe() {
    if (call_.running()) {
        say(card_.probeLbl, "通话中：成员栏上面那条就是实时电平，说话有跳动即正常。", DIM());
        return;
    }
    if (probe_)
        stopProbe();
    else
        startProbe();
}

void SettingsController::startProbe() {
    // Brings the button, bar and text back to idle, so a start that fails below leaves only its
    // message changed.
    stopProbe();
    const DevicesCard& d = card_;
    // Kept local until start() succeeds. If it throws, the object dies here, probe_ stays null and
    // probing() stays false.
    auto probe = std::make_unique<InputProbe>();
    // A named device is tested as such; the first two items mean the default input.
    QString device = kDefaultDevice;
    // The list is asked for again, since the popup was filled when the card was built: a device
    // gone since then matches nothing, and the default input is tested instead.
    try {
        for (const AudioDevice& dev : audioDevices(true))
            if (QString::fromStdString(dev.name) == d.inPopup->currentText())
                device = d.inPopup->currentText();
    } catch (const AudioError&) {
        // No sound server: the start below says so.
    }
    try {
        probe->start(device.toStdString());
    } catch (const AudioError& e) {
        // The "format" domain gets a fixed text about a missing input device; other failures show
        // the exception's own words.
        if (e.domain == "format")
            say(d.probeLbl, "没有可用的输入设备：去系统设置里检查麦克风权限", PINK());
        else
            say(d.probeLbl,
                "启动失败：" + QString::fromStdString(e.what()) + "（可能需要允许麦克风权限）",
                PINK());
        return;
    }
    probe_ = std::move(probe);
    d.probeBtn->setLabel("停止");
    say(d.probeLbl, "正在测：对着麦克风说话，条子有跳动就说明输入正常。", DIM());
    probeTimer_.stop();
    probeTimer_.start();
}

// Also fine with no probe held, as startProbe() calls it every time. It writes to the card, so
// that must exist.
void SettingsController::stopProbe() {
    probeTimer_.stop();
    if (probe_) probe_->stop();
    probe_.reset();
    card_.probeBtn->setLabel("测试");
    card_.probeBar->setValue(0);
    say(card_.probeLbl, PROBE_IDLE);
}

void SettingsController::probeTick() {
    // A running call's level wins over the probe's, and with neither the bar gets 0. The cap below
    // makes a level of 1.3 fill the bar like 1.0.
    const float level = call_.running() ? call_.inputLevel() : (probe_ ? probe_->level() : 0.0f);
    card_.probeBar->setValue(std::min(level, 1.0f));
}

}  // namespace pl
