// Starting and stopping a call, and wiring the room connection and the audio
// engine to the controller.

#include <QCoreApplication>
#include <QPointer>
#include <QSysInfo>
#include <QThreadPool>
#include <algorithm>

#include "CallController.h"

#include "AccountState.h"
#include "DeviceChoice.h"
#include "AudioEngine.h"
#include "StatusLine.h"
#include "WindowParts.h"
#include "Log.h"
#include "Palette.h"
#include "PwLoop.h"
#include "RoomProtocol.h"
#include "Secrets.h"
#include "Settings.h"
#include "Web.h"

namespace pl {

namespace {

const QString IDLE_STATS = QStringLiteral("发送 0/s · 接收 0/s · 在线 1 人");

}  // namespace

CallController::CallController(const MainView& ui, std::function<DeviceChoice()> devices,
                               StatusLine& line, Settings& settings, SecretStore& secrets, AudioEngine& engine,
                               const AccountState& account, QObject* parent)
    : QObject(parent),
      ui_(ui),
      devices_(std::move(devices)),
      line_(line),
      settings_(settings),
      secrets_(secrets),
      engine_(engine),
      account_(account),
      volumes_(settings, engine.bus.mixer()) {
    engineQueue_.setMaxThreadCount(1);
}

CallController::~CallController() {
    // Engine work under way holds pointers into us; let it finish.
    engineQueue_.waitForDone();
    // Clearing the sink waits for a call under way: it points into our
    // relay, and the bus's send thread runs on into the next call. The relay
    // is torn down (its thread joined) before the QObject part, so its late
    // callbacks only post events that die with us.
    engine_.bus.sender().setPacketSink(nullptr);
}

void CallController::wire() {
    // The transport's callbacks run on its thread; everything they change is
    // handed to the main thread.
    relay_.onAudio = [this](int id, int rate, const float* samples, int frames) {
        if (id == room_.me()) return;  // our own voice, echoed by the service
        // Its level is read from the mixer by the refresh.
        engine_.bus.mixer().incoming(id, rate, samples, static_cast<std::size_t>(frames));
    };
    relay_.onJSON = [this](const QJsonObject& msg) {
        // Cleared here, before the drop that follows a message that ends the
        // call can arm a reconnect.
        if (endsCall(messageType(msg))) relay_.stopRetrying();
        // What the ended call's connection still had on its way is not the room's any more.
        QMetaObject::invokeMethod(
            this,
            [this, msg] {
                if (running_) applyRoomMessage(msg);
            },
            Qt::QueuedConnection);
    };
    relay_.onState = [this](const LinkStatus& s) {
        QMetaObject::invokeMethod(this, [this, s] { onRelayState(s); }, Qt::QueuedConnection);
    };
    relay_.onStats = [this](int sent, int received) { onStats(sent, received); };
    engine_.bus.setLog([](const std::string& line) { log(line); });
}

float CallController::inputLevel() const { return engine_.bus.sender().level(); }

void CallController::setStartButton(const QString& caption, bool enabled) {
    ui_.btStart->setLabel(caption);
    ui_.btStart->setEnabled(enabled);
}

void CallController::toggle() {
    if (busy_) return;  // a start or stop is still under way
    errLock_ = false;
    if (running_)
        stopCall();
    else
        startCall();
}

void CallController::startCall() {
    const QString roomName = ui_.edRoom->text().trimmed();
    if (roomName.isEmpty()) {
        line_.tip("先填房间号");
        ui_.edRoom->setFocus();
        return;
    }
    if (ui_.edPw->text().trimmed().isEmpty()) {
        line_.tip("先填口令：加入或创建房间都要口令");
        ui_.edPw->setFocus();
        return;
    }
    line_.tip("");
    // Remembered volumes are found again by name as the members appear.
    volumes_.newCall();
    engine_.volume().store(static_cast<float>(ui_.volSlider->doubleValue() / 100.0));
    busy_ = true;
    setStartButton("连接中…", false);
    line_.status("正在启动音频引擎…");

    const DeviceChoice chosen = devices_();
    const QString input = ui_.inSrcPopup->currentIndex() == 1 ? kSystemInput : chosen.input;
    const QString output = chosen.output;

    settings_.setRoom(ui_.edRoom->text());
    secrets_.set(KEY_ROOM_PW, ui_.edPw->text());
    settings_.setName(ui_.edName->text());
    settings_.setInput(chosen.inputTitle);
    settings_.setOutput(chosen.outputTitle);
    settings_.setGain(ui_.txSlider->doubleValue());
    settings_.setVolume(ui_.volSlider->doubleValue());
    settings_.setFormat(chosen.format);
    settings_.setSampleRate(chosen.sampleRate);
    settings_.sync();

    JoinParams join;
    join.host = serviceHost();
    join.room = roomName;
    join.pw = ui_.edPw->text();
    join.name = ui_.edName->text();
    join.uid = account_.user;
    join.token = account_.token;
    join.devTag = deviceTag(QSysInfo::machineHostName());

    const float gain = static_cast<float>(ui_.txSlider->doubleValue() / 100.0);
    const int fmt = std::max(0, chosen.format);
    const int srIdx = std::max(0, chosen.sampleRate);
    const int framesPerSecond = chosen.framesPerSecond;
    const auto bufferMode = chosen.fixedBuffer ? Mixer::BufferMode::Fixed : Mixer::BufferMode::Auto;
    QPointer<CallController> self(this);
    AudioEngine* engine = &engine_;
    engineQueue_.start([self, engine, gain, fmt, srIdx, framesPerSecond, bufferMode, input, output,
                        join] {
        QString failure;
        try {
            engine->bus.mixer().setBufferMode(bufferMode);
            engine->bus.sender().setGain(gain);
            engine->bus.sender().configure(fmt, srIdx, framesPerSecond);
            engine->start(input.toStdString(), output.toStdString());
        } catch (const std::exception& e) {
            failure = QString::fromStdString(e.what());
            if (failure.isEmpty()) failure = QStringLiteral("未知错误");
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, failure, input, join] {
                if (!self) return;
                CallController& d = *self;
                d.busy_ = false;
                if (!failure.isEmpty()) {
                    d.line_.status("启动失败：" + failure);
                    d.setStartButton("开始通话", true);
                    return;
                }
                Relay* relay = &d.relay_;
                d.engine_.bus.sender().setPacketSink(
                    [relay](Sender::Packet frame) { relay->send(frame.data(), frame.size()); });
                JoinParams masked = join;
                masked.pw = masked.token = QStringLiteral("***");
                log(("WS " + joinUrlText(masked)).toStdString());
                // A new call: an earlier refusal or ending does not keep it
                // from reconnecting after a drop.
                d.relay_.open(joinUrl(join));
                d.running_ = true;
                d.joined_ = false;
                d.silenceWarned_ = d.silenceTipOn_ = false;
                d.maxCallLevel_ = 0;
                d.callStartedAt_ = QDateTime::currentDateTime();
                d.setStartButton("停止通话", true);
                emit d.started(input == kSystemInput);
                emit d.callStarted(join.room);
            },
            Qt::QueuedConnection);
    });
}

void CallController::stopCall() {
    running_ = false;
    joined_ = false;
    busy_ = true;
    roomLeft();
    ui_.btStart->setEnabled(false);
    ui_.btInvite->setEnabled(false);
    ui_.btStart->setLabel("停止中…");
    ui_.levelBar->setValue(0);
    emit callEnded();
    QPointer<CallController> self(this);
    AudioEngine* engine = &engine_;
    Relay* transport = &relay_;
    engineQueue_.start([self, engine, transport] {
        engine->stop();
        transport->close();
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (!self) return;
                self->busy_ = false;
                self->ui_.btStart->setLabel("开始通话");
                self->line_.status("已停止");
                self->ui_.btStart->setEnabled(true);
                self->ui_.statLine->setText(IDLE_STATS);
            },
            Qt::QueuedConnection);
    });
}

void CallController::switchInput(bool system, const QString& device, const QString& output) {
    if (!running_) return;
    const QString input = system ? kSystemInput : device;
    silenceWarned_ = silenceTipOn_ = false;
    maxCallLevel_ = 0;
    line_.tip(system ? "已切到电脑声音：电脑里放的音乐/视频会直接发到房间"
                     : "已切到麦克风：直接说就能发出去",
              OKC());
    QPointer<CallController> self(this);
    AudioEngine* engine = &engine_;
    engineQueue_.start([self, engine, input, output] {
        try {
            engine->start(input.toStdString(), output.toStdString());
        } catch (const std::exception& e) {
            const QString why = QString::fromStdString(e.what());
            QMetaObject::invokeMethod(
                qApp,
                [self, why] {
                    if (self) self->line_.tip("切换失败：" + why, PINK());
                },
                Qt::QueuedConnection);
        }
    });
}

}  // namespace pl
