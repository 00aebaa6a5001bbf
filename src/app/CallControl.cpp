// Starting and stopping a call, and wiring the room connection and the audio
// engine to the controller.

#include <QCoreApplication>
#include <QSysInfo>
#include <QThreadPool>
#include <algorithm>

#include "AppDelegate.h"
#include "AudioEngine.h"
#include "Log.h"
#include "Palette.h"
#include "PwLoop.h"
#include "RoomProtocol.h"
#include "Secrets.h"
#include "Settings.h"
#include "Web.h"

namespace pl {

namespace {

// Put back on the statistics line once a stop has finished, in place of the last call's figures.
const QString IDLE_STATS = QStringLiteral("发送 0/s · 接收 0/s · 在线 1 人");

}  // namespace

void AppDelegate::wire() {
    // The transport's callbacks run on its thread; everything they change is
    // handed to the main thread.
    relay.onAudio = [this](int id, int rate, const float* samples, int frames) {
        // Runs on the transport's thread, hence the load(); the samples go straight to the mixer
        // without a detour through the main thread.
        if (id == room.meId.load()) return;  // our own voice, echoed by the service
        // Its level is read from the mixer by the refresh.
        engine_.bus.mixer().incoming(id, rate, samples, static_cast<std::size_t>(frames));
    };
    relay.onJSON = [this](const QJsonObject& msg) {
        // Cleared here, before the drop that follows a message that ends the
        // call can arm a reconnect.
        if (endsCall(messageType(msg))) relay.stopRetrying();
        // The message is captured by value, because the reference may end with this callback,
        // before the main thread gets to it.
        onMain([this, msg] { applyRoomMessage(msg); });
    };
    relay.onState = [this](const LinkStatus& s) { onMain([this, s] { onRelayState(s); }); };
    relay.onStats = [this](int sent, int received) { onStats(sent, received); };
    engine_.bus.sender().setLevelListener(
        [this](float level) { onMain([this, level] { onOwnLevel(level); }); });
    engine_.bus.setLog([](const std::string& line) { log(line); });
    QPointer<AppDelegate> self(this);
    // Account replies can arrive after this controller is gone. Each callback checks the QPointer
    // first and drops a late reply.
    auth.onResult = [self](bool ok, const QString& msg, const QString& user, const QString& token,
                           double quota, double used) {
        if (self) self->onLoginResult(ok, msg, user, token, quota, used);
    };
    auth.onRedeem = [self](bool ok, const QString& msg, double quota, double used) {
        if (self) self->onRedeemResult(ok, msg, quota, used);
    };
    auth.onChpw = [self](bool ok, const QString& msg) {
        if (self) self->onChpwResult(ok, msg);
    };
    auth.onAux = [self](bool ok, const QString& msg, const QJsonObject& reply) {
        if (self) self->onProfile(ok, msg, reply);
    };
    onMain([this] { restoreLogin(); });
    const QString savedUser = settings_.user();
    acct.whoLabel->setText(savedUser.isEmpty() ? QString() : "上次登录：" + savedUser);
}

void AppDelegate::setStartButton(const QString& caption, bool enabled) {
    ui.btStart->setLabel(caption);
    ui.btStart->setEnabled(enabled);
}

void AppDelegate::toggle() {
    if (call.busy) return;  // a start or stop is still under way
    call.errLock = false;
    if (call.running)
        stopCall();
    else
        startCall();
}

// Works in three steps: the main thread checks the fields, saves them and gathers the join data;
// the engine queue starts the audio; a closure posted back to the main thread opens the
// connection, or reports why the engine failed.
void AppDelegate::startCall() {
    const QString roomName = ui.edRoom->text().trimmed();
    if (roomName.isEmpty()) {
        showTip("先填房间号");
        ui.edRoom->setFocus();
        return;
    }
    // Trimmed only for this check: a password of blanks counts as empty, but the text is stored
    // and sent exactly as typed.
    if (ui.edPw->text().trimmed().isEmpty()) {
        showTip("先填口令：加入或创建房间都要口令");
        ui.edPw->setFocus();
        return;
    }
    showTip("");
    // The slider is in percent and the engine takes a factor: 80 becomes 0.8.
    engine_.volume().store(static_cast<float>(ui.volSlider->doubleValue() / 100.0));
    // Set before the work is queued, so toggle() ignores further presses until the posted closure
    // clears it.
    call.busy = true;
    setStartButton("连接中…", false);
    status("正在启动音频引擎…");

    const QString input =
        ui.inSrcPopup->currentIndex() == 1 ? QStringLiteral("__system__") : chosenInputDevice();
    const QString output = chosenOutputDevice();

    // Saved before the engine starts, so the choices are kept even when the start fails. The
    // password goes to the secret store, not the settings.
    settings_.setRoom(ui.edRoom->text());
    secrets_.set(KEY_ROOM_PW, ui.edPw->text());
    settings_.setName(ui.edName->text());
    settings_.setInput(dev.inPopup->currentText());
    settings_.setOutput(dev.outPopup->currentText());
    settings_.setGain(ui.txSlider->doubleValue());
    settings_.setVolume(ui.volSlider->doubleValue());
    settings_.setFormat(dev.fmtPopup->currentIndex());
    settings_.setSampleRate(dev.srPopup->currentIndex());
    settings_.sync();

    // Filled here and captured by value, since widgets may be read only on the main thread.
    JoinParams join;
    join.host = serviceHost();
    join.room = roomName;
    join.pw = ui.edPw->text();
    join.name = ui.edName->text();
    join.uid = account.user;
    join.token = account.token;
    join.devTag = deviceTag(QSysInfo::machineHostName());

    const float gain = static_cast<float>(ui.txSlider->doubleValue() / 100.0);
    // A popup with nothing selected has index -1, which becomes 0, the first entry.
    const int fmt = std::max(0, dev.fmtPopup->currentIndex());
    const int srIdx = std::max(0, dev.srPopup->currentIndex());
    QPointer<AppDelegate> self(this);
    // The worker uses this pointer and never reads through self, which is only followed on the
    // main thread.
    AudioEngine* engine = &engine_;
    engineQueue_.start([self, engine, gain, fmt, srIdx, input, output, join] {
        QString failure;
        // An exception must not escape a pool task. An empty failure text means success below, so
        // an exception without a message gets a general one.
        try {
            engine->bus.sender().setGain(gain);
            engine->bus.sender().configure(fmt, srIdx);
            engine->start(input.toStdString(), output.toStdString());
        } catch (const std::exception& e) {
            failure = QString::fromStdString(e.what());
            if (failure.isEmpty()) failure = QStringLiteral("未知错误");
        }
        // Posted to qApp because the controller may be destroyed while the engine starts; self is
        // then null and the result is dropped.
        QMetaObject::invokeMethod(
            qApp,
            [self, failure, input, join] {
                if (!self) return;
                AppDelegate& d = *self;
                // Cleared ahead of the failure check, so the button works again after either
                // outcome.
                d.call.busy = false;
                if (!failure.isEmpty()) {
                    d.status("启动失败：" + failure);
                    d.setStartButton("开始通话", true);
                    return;
                }
                Relay* relay = &d.relay;
                // Set only once the engine has started. QByteArray copies the bytes, so the frame
                // may be freed when the sink returns.
                d.engine_.bus.sender().setPacketSink([relay](std::vector<uint8_t>&& frame) {
                    relay->send(QByteArray(reinterpret_cast<const char*>(frame.data()),
                                           static_cast<qsizetype>(frame.size())));
                });
                // Only this copy is masked; join keeps the real password and token for the
                // connection.
                JoinParams masked = join;
                masked.pw = masked.token = QStringLiteral("***");
                log(("WS " + joinUrlText(masked)).toStdString());
                // A new call: an earlier refusal or ending does not keep it
                // from reconnecting after a drop.
                d.relay.open(joinUrl(join));
                d.call.running = true;
                d.call.joined = false;
                d.call.silenceWarned = d.call.silenceTipOn = false;
                d.call.maxCallLevel = 0;
                d.call.callStartedAt = QDateTime::currentDateTime();
                // The popup is set to the input the engine really started with, as it may have
                // been changed meanwhile. The flag marks that change as the program's own, not the
                // user's.
                d.inSrcSyncing = true;
                d.ui.inSrcPopup->setCurrentIndex(input == "__system__" ? 1 : 0);
                d.inSrcSyncing = false;
                d.setStartButton("停止通话", true);
                d.updateModeUI();
            },
            Qt::QueuedConnection);
    });
}

// The call counts as over at once, while busy blocks a new start until the queued work is done.
void AppDelegate::stopCall() {
    call.running = false;
    call.joined = false;
    call.busy = true;
    ui.btStart->setEnabled(false);
    ui.btInvite->setEnabled(false);
    ui.btStart->setLabel("停止中…");
    ui.levelBar->setValue(0);
    QPointer<AppDelegate> self(this);
    AudioEngine* engine = &engine_;
    Relay* transport = &relay;
    engineQueue_.start([self, engine, transport] {
        // Stopping and closing run off the main thread to keep the window responsive. The engine
        // goes first, so capture ends before the connection it feeds.
        engine->stop();
        transport->close();
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (!self) return;
                self->call.busy = false;
                self->ui.btStart->setLabel("开始通话");
                self->status("已停止");
                self->ui.btStart->setEnabled(true);
                self->ui.statLine->setText(IDLE_STATS);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace pl
