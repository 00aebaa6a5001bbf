// The room as the call sees it: room messages, the transport's state, the
// statistics tick and the periodic refresh that puts it all on screen.

#include <QStringList>
#include <algorithm>
#include <map>
#include <vector>

#include "AccountState.h"
#include "AudioEngine.h"
#include "BufferTexts.h"
#include "CallController.h"
#include "DeviceChoice.h"
#include "Images.h"
#include "LinkTexts.h"
#include "Log.h"
#include "Palette.h"
#include "StatusLine.h"
#include "Widgets.h"
#include "WindowParts.h"

namespace pl {

namespace {

// Seat discs are at most 40 px across; this leaves room for a 3x screen.
constexpr int kSeatAvatarSide = 128;

bool sameText(const QString& a, const QString& b) {
    // Pictures are long: shared copies are recognised without comparing them.
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

// The input level as the hint and statistics show it.
QString levelPercentText(float level) {
    // The clamp holds an overdriven level at 100. Below ten, one decimal is kept so that faint
    // input still shows movement: 0.034 gives "3.4", 0.5 gives "50".
    const double p = std::clamp(static_cast<double>(level), 0.0, 1.0) * 100.0;
    return QString::asprintf(p < 10 ? "%.1f" : "%.0f", p);
}

}  // namespace

// Decodes a member's picture once and keeps the result under their id, since refresh() asks for it
// every time. The entry remembers the text it came from, so a changed picture replaces it; a
// decode that gave no image is kept too and not retried. The returned reference holds good until
// that entry is next replaced or erased.
const std::optional<QImage>& CallController::seatPicture(int id, const QString& text) {
    auto it = shownAvatars_.find(id);
    if (it == shownAvatars_.end() || !sameText(it->second.source, text))
        it = shownAvatars_
                 .insert_or_assign(id, ShownAvatar{text, decodeAvatar(text, kSeatAvatarSide)})
                 .first;
    return it->second.image;
}

// Has to run after a change to room_ that can alter maySend(), because the sender keeps the last
// answer it was given.
void CallController::applyMaySend() { engine_.bus.sender().setCanSend(room_.maySend()); }

// The room is emptied first because applyMaySend() reads it; in the other order the sender would
// keep the permission of the room just left.
void CallController::roomLeft() {
    room_.clear();
    meterHold_.clear();
    applyMaySend();
}

// Ends a running call from this side of the service. running_ is cleared before the teardown, so a
// second call returns at once and onStats() ignores late counts.
void CallController::endCallFromService() {
    if (!running_) return;
    running_ = false;
    joined_ = false;
    // Behind any source switch still on its way, so it cannot restart the engine.
    AudioEngine* engine = &engine_;
    // The task holds a plain pointer to the engine, which therefore has to outlive the queued
    // work.
    engineQueue_.start([engine] { engine->stop(); });
    relay_.close();
    roomLeft();
    setStartButton("开始通话", true);
    emit callEnded();
}

// Takes each room message through one order: room_ absorbs it, the sender's permission and the
// volumes follow the new state, membersChanged goes out, and the switch then handles what happened
// beyond the member list. The cases can therefore rely on room_ being up to date.
void CallController::applyRoomMessage(const QJsonObject& msg) {
    RoomEvent e = room_.apply(msg);
    // Whether our voice goes out changes with the message, not a refresh later.
    applyMaySend();
    volumes_.follow(room_);
    emit membersChanged();
    switch (e.kind) {
    case RoomEvent::None:
        break;
    case RoomEvent::Welcomed: {
        // The event has to carry its welcome, as it is read without a check. An absent or empty
        // name or picture is not passed on, so it cannot blank the one already shown.
        const Welcome& w = *e.welcome;
        meterHold_.clear();
        if (w.name && !w.name->isEmpty()) emit ownName(*w.name);
        if (w.av && !w.av->isEmpty()) emit ownAvatar(*w.av);
        ui_.btInvite->setEnabled(running_ && w.owner);
        joined_ = true;
        break;
    }
    case RoomEvent::Left:
        engine_.bus.mixer().drop(e.member);
        break;
    case RoomEvent::SeatMine:
        line_.tip(e.on ? "你已上麦" : "你已下麦，现在只能听");
        break;
    case RoomEvent::Forced:
        if (e.on)
            line_.tip("房主把你闭麦了", PINK());
        else
            line_.tip("房主给你开麦了", OKC());
        break;
    case RoomEvent::Unseated:
        line_.tip("房主让你下麦了，现在只能听", PINK());
        break;
    case RoomEvent::Seated:
        line_.tip("房主让你上麦了", OKC());
        break;
    case RoomEvent::Invite:
        showInvite(*e.invite);
        break;
    // Retrying is stopped first, so the connection does not come back by itself. errLock_ is set
    // before the relay closes, because onRelayState() would otherwise put the transport's text
    // over the reason shown here.
    case RoomEvent::Kicked:
        relay_.stopRetrying();
        errLock_ = true;
        line_.status("被移出房间");
        endCallFromService();
        ui_.btInvite->setEnabled(false);
        line_.tip(e.text);
        break;
    // This can arrive with no call running, and then there is nothing to tear down. After a
    // teardown the statistics line is put back to idle by hand, since onStats() no longer writes
    // once running_ is false.
    case RoomEvent::Refused:
        errLock_ = true;
        line_.status("进房失败");
        if (running_) {
            endCallFromService();
            ui_.btInvite->setEnabled(false);
            ui_.statLine->setText("发送 0/s · 接收 0/s · 在线 1 人");
        }
        line_.tip(e.text);
        if (e.needLogin) emit needsLogin();
        break;
    // The call is ended before signedOut goes out, so its receivers find no call running.
    case RoomEvent::SignedOut:
        relay_.stopRetrying();
        errLock_ = true;
        endCallFromService();
        ui_.btInvite->setEnabled(false);
        line_.status("已被下线");
        line_.tip(e.text);
        emit signedOut(e.text);
        break;
    case RoomEvent::Ended:
        relay_.stopRetrying();
        errLock_ = true;
        endCallFromService();
        ui_.dissolveBtn->hide();
        ui_.btInvite->setEnabled(false);
        line_.tip(e.text, PINK());
        line_.status("房间已解散");
        break;
    }
}

// joined_ is cleared here and set by a welcome, so a reconnected transport alone does not count as
// being in the room. The lock affects just the text; joined_ follows the state either way.
void CallController::onRelayState(const LinkStatus& s) {
    if (leavesRoom(s.state)) joined_ = false;
    if (!errLock_) line_.status(linkText(s));
}

void CallController::onStats(int sent, int received) {
    if (!running_) return;
    const float outPeak = engine_.bus.mixer().takeOutPeak();
    // The counts are kept because refresh() writes the same line again with the input level added.
    txCount_ = sent;
    rxCount_ = received;
    ui_.statLine->setText(QString("发送 %1/s · 接收 %2/s · 在线 %3 人")
                              .arg(sent)
                              .arg(received)
                              .arg(room_.listedPeers() + 1));
    ui_.levelBar->setValue(std::min(outPeak, 1.0f));
    // While the connection is down the pill keeps the transport's text.
    if (joined_) line_.status("通话中");
}

// Rebuilds the seat board from room_, the mixer and the sender instead of patching it. callLevel_
// is read first because the own meter, the statistics text and the silence check below all use it.
void CallController::refresh() {
    AudioBus& bus = engine_.bus;
    // Levels are read here from the engine; nothing is posted per packet.
    if (running_) callLevel_ = bus.sender().level();

    // Each member's meter shows its peak since the last refresh, or what it
    // showed then fallen back by 0.7, whichever is larger.
    std::map<int, Mixer::BufferFigures> buffers;
    for (const Mixer::Level& m : bus.mixer().levels()) {
        double& held = meterHold_[static_cast<int>(m.member)];
        held = std::max(held, static_cast<double>(m.peak));
        buffers[static_cast<int>(m.member)] = m.buffer;
    }
    std::map<int, double> levels;
    for (auto it = meterHold_.begin(); it != meterHold_.end();) {
        // The value is copied out before it decays: a lone peak of 0.5 shows as 0.5, 0.35 and
        // 0.245 over three refreshes. Once it falls below 0.02 the entry is erased, so members who
        // left or went quiet do not pile up.
        levels[it->first] = it->second;
        it->second *= 0.7;
        it = it->second < 0.02 ? meterHold_.erase(it) : std::next(it);
    }

    const int me = room_.me();
    const bool selfMute = bus.sender().talkMode() == Sender::TalkMode::Mute;
    std::vector<std::optional<SeatInfo>> seats(SeatBoard::total);
    for (const auto& [id, member] : room_.members()) {
        const int seat = member.seat;
        // Members without a usable seat number are not drawn, and when two claim the same seat the
        // first one met keeps it.
        if (seat < 0 || seat >= SeatBoard::total || seats[seat]) continue;
        QString name;
        if (id == me && !member.listed)
            name = ui_.edName->text().isEmpty() ? QStringLiteral("我") : ui_.edName->text();
        else if (member.listed)
            name = member.name;
        else
            name = QStringLiteral("访客");
        // The account's picture wins over the room's copy for our own seat.
        const QString avText =
            (id == me && !account_.myAv.isEmpty()) ? account_.myAv : member.avatar;
        // Our own mute combines the local talk mode with the owner's order; for others the room's
        // record decides.
        const bool muted = id == me ? (selfMute || room_.forcedMute()) : member.muted;
        seats[seat].emplace(id, name, member.owner, id == me, muted, seatPicture(id, avText));
        if (id != me) {
            const MemberLevel level = volumes_.levelOf(id);
            seats[seat]->volume = level.percent;
            seats[seat]->localMute = level.muted;
        }
        // Hovering a member who is heard shows how their audio arrives.
        if (auto b = buffers.find(id); b != buffers.end() && id != me)
            seats[seat]->tip = bufferTipText(b->second);
    }
    // Pictures of members who left or gave up their seat are released here. If they sit down
    // again, seatPicture() decodes anew.
    std::erase_if(shownAvatars_, [&](const auto& e) {
        const RoomMember* m = room_.find(e.first);
        return !m || m->seat < 0 || m->seat >= SeatBoard::total;
    });

    const int online = room_.listedPeers() + (me >= 0 ? 1 : 0);
    const int seated = static_cast<int>(std::count_if(
        seats.begin(), seats.end(), [](const auto& s) { return s.has_value(); }));
    // With 6 online and 4 seated this gives 2. Seated members need not be listed, so it can also
    // drop below zero, and the title then leaves listeners out.
    const int listeners = online - seated;
    if (me >= 0) {
        // The own meter takes the sender's level, but is forced to zero while nothing goes out,
        // even if the input picks up sound.
        double& mine = levels[me];
        mine = (!selfMute && room_.maySend()) ? std::max(mine, double(callLevel_)) : 0.0;
    }
    // Both containers are moved from here, so the seat count and the own level have to be settled
    // above.
    ui_.seatBoard->seats = std::move(seats);
    ui_.seatBoard->levels = std::move(levels);
    ui_.seatBoard->update();

    QString title = QString("房间成员  %1 / %2").arg(online).arg(room_.capacity());
    if (listeners > 0) title += QString("    听众 %1").arg(listeners);
    const bool iOwn = room_.iOwn();
    if (iOwn) title += "    你是房主";
    ui_.memTitle->setText(title);
    ui_.kickBtn->setVisible(iOwn && !room_.removable().empty());
    ui_.dissolveBtn->setVisible(running_ && iOwn);

    const QString p = running_ ? levelPercentText(callLevel_) : QStringLiteral("0.0");
    const int sent = running_ ? txCount_ : 0;
    const int received = running_ ? rxCount_ : 0;
    ui_.statLine->setText(QString("发送 %1/s · 接收 %2/s · 输入 %3% · 在线 %4 人")
                              .arg(sent)
                              .arg(received)
                              .arg(p)
                              .arg(online));

    if (running_) {
        maxCallLevel_ = std::max(maxCallLevel_, callLevel_);
        // One log line per 25 refreshes of a running call; a refresh outside a call starts the
        // count over.
        if (++dbgTick_ % 25 == 0) {
            QStringList received;
            for (const auto& [id, b] : buffers) received << bufferLogText(id, b);
            log(QString("自检 输入=%1% max=%2 发送=%3/s 设备=%4 接收=[%5]")
                    .arg(p)
                    .arg(maxCallLevel_, 0, 'f', 3)
                    .arg(txCount_)
                    .arg(QString::fromStdString(engine_.inputNameNow()))
                    .arg(received.join(QStringLiteral("; ")))
                    .toStdString());
        }
    } else {
        maxCallLevel_ = 0;
        dbgTick_ = 0;
    }

    // Withdraws the warning below once sound has been heard. Warning under 0.01 and clearing above
    // 0.02 leaves a gap, so noise around a single limit cannot do both.
    if (silenceTipOn_ && maxCallLevel_ > 0.02f) {
        silenceTipOn_ = false;
        line_.tip("通话中：输入电平 " + p + "%", OKC());
    }
    // Warns when the loudest level so far is still under 0.01 more than eight seconds into the
    // call. Silence is expected while muted or when capturing the computer's sound, so neither
    // counts, and silenceWarned_ keeps the tip from coming back at each refresh.
    if (running_ && !selfMute && !room_.forcedMute() && !silenceWarned_ && maxCallLevel_ < 0.01f &&
        callStartedAt_.msecsTo(QDateTime::currentDateTime()) > 8000 &&
        QString::fromStdString(engine_.inputNameNow()) != kSystemInput) {
        silenceWarned_ = silenceTipOn_ = true;
        line_.tip("没采集到声音：说话请到「设置」选对你的麦克风；放音乐把上方输入切到「电脑声音」。",
                  PINK());
    }
}

}  // namespace pl
