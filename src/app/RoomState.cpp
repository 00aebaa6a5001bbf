// The room as the controller sees it: room messages, arriving levels, the
// statistics tick and the periodic refresh that puts it all on screen.

#include <algorithm>
#include <cstdio>
#include <set>

#include "AppDelegate.h"
#include "AudioEngine.h"
#include "Images.h"
#include "LinkTexts.h"
#include "Log.h"
#include "Palette.h"
#include "RoomProtocol.h"
#include "Widgets.h"

namespace pl {

namespace {

// Overwrites what was known of the member, except ownership: the id is only ever added to owners
// here, so a join without the flag does not take it away.
void addMember(RoomPicture& r, const MemberInfo& m) {
    r.peers[m.id] = m.name;
    r.peerAv[m.id] = m.av;
    r.seatIds[m.id] = m.seat;
    r.peerMuted[m.id] = m.muted;
    if (m.owner) r.owners.insert(m.id);
}

// Seat discs are at most 40 px across; this leaves room for a 3x screen.
constexpr int kSeatAvatarSide = 128;

bool sameText(const QString& a, const QString& b) {
    // Pictures are long: shared copies are recognised without comparing them.
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

// Keeps one decoded picture per member and decodes again only when the text differs, so the
// periodic refresh does not repeat the work. The returned reference points into `shown` and is
// good until that entry is erased.
const std::optional<QImage>& seatPicture(std::map<int, RoomPicture::ShownAvatar>& shown, int id,
                                         const QString& text) {
    auto it = shown.find(id);
    if (it == shown.end() || !sameText(it->second.source, text))
        it = shown
                 .insert_or_assign(
                     id, RoomPicture::ShownAvatar{text, decodeAvatar(text, kSeatAvatarSide)})
                 .first;
    return it->second.image;
}

// The input level as the hint and statistics show it.
QString levelPercentText(float level) {
    // Below 10 one decimal is shown, from 10 on none: 0.053 gives "5.3" and 0.5 gives "50".
    // Rounding comes after the choice, so 0.0996 gives "10.0".
    const double p = std::clamp(static_cast<double>(level), 0.0, 1.0) * 100.0;
    return QString::asprintf(p < 10 ? "%.1f" : "%.0f", p);
}

}  // namespace

void AppDelegate::showTip(const QString& text, const std::optional<QColor>& color) {
    say(ui.roomTip, text, color);
}

// Does nothing when no call is running, so an ending that arrives twice is harmless. The engine
// stops on its queue, possibly after this returns. With running false, the next refresh() empties
// the peers, owners and seats.
void AppDelegate::endCallFromService() {
    if (!call.running) return;
    call.running = false;
    call.joined = false;
    // Behind any source switch still on its way, so it cannot restart the engine.
    AudioEngine* engine = &engine_;
    engineQueue_.start([engine] { engine->stop(); });
    relay.close();
    setStartButton("开始通话", true);
}

// Applies one message to the room picture, the call flags and the widgets; refresh() later draws
// the seats and the title from that picture. The branches that end a call set errLock before
// closing the relay, so a link state reported afterwards cannot replace their status text.
void AppDelegate::applyRoomMessage(const QJsonObject& msg) {
    const QString t = messageType(msg);
    RoomPicture& r = room;
    if (t == "welcome") {
        const Welcome w = readWelcome(msg, r.avatars);
        r.meId = w.id;
        if (w.cap) r.capNow = *w.cap;
        r.mySeat = w.seat;
        r.fmuted = false;
        r.seatIds.clear();
        r.peerMuted.clear();
        // We go into seatIds here but not into peers, which is why the online counts add one for
        // us.
        r.seatIds[w.id] = w.seat;
        r.peers.clear();
        r.owners.clear();
        r.peerAv.clear();
        if (w.name && !w.name->isEmpty()) {
            ui.edName->setText(*w.name);
            ui.lbName->setText("昵称（来自账号/系统）");
        }
        // refresh() notices that myAv has changed and redraws the brand avatar; a welcome without
        // a picture leaves the current one.
        if (w.av && !w.av->isEmpty()) account.myAv = *w.av;
        r.peerAv[w.id] = w.av.value_or(QString());
        ui.btInvite->setEnabled(call.running && w.owner);
        if (w.owner) r.owners.insert(w.id);
        for (const MemberInfo& m : w.peers) addMember(r, m);
        // From here on onStats() may write the in-call status.
        call.joined = true;
    } else if (t == "join") {
        if (auto m = readJoin(msg, r.avatars)) addMember(r, *m);
    } else if (t == "leave") {
        if (auto id = readLeave(msg)) {
            r.peers.erase(*id);
            r.peerAv.erase(*id);
            r.seatIds.erase(*id);
            r.owners.erase(*id);
            engine_.bus.mixer().drop(*id);
        }
    } else if (t == "peer") {
        if (auto p = readPeer(msg)) {
            // Either field may be absent from the message; an absent one leaves the stored value
            // alone.
            if (p->seat) r.seatIds[p->id] = *p->seat;
            if (p->muted) r.peerMuted[p->id] = *p->muted;
        }
    } else if (t == "seat") {
        if (auto s = readSeat(msg)) {
            r.seatIds[s->id] = s->seat;
            if (s->id == r.meId.load()) {
                r.mySeat = s->seat;
                // Leaving the seat does not lift a force-mute, sitting down does.
                if (s->seat < 0) {
                    showTip("你已下麦，现在只能听");
                } else {
                    r.fmuted = false;
                    showTip("你已上麦");
                }
            }
        }
    } else if (t == "forced") {
        if (auto v = readForced(msg)) {
            r.fmuted = *v;
            if (*v)
                showTip("房主把你闭麦了", PINK());
            else
                showTip("房主给你开麦了", OKC());
        }
    } else if (t == "unseat") {
        // The negative seat makes the next refresh() tell the sender that it may not send.
        r.mySeat = -1;
        r.fmuted = false;
        showTip("房主让你下麦了，现在只能听", PINK());
    } else if (t == "seated") {
        r.mySeat = readSeated(msg);
        r.fmuted = false;
        showTip("房主让你上麦了", OKC());
    } else if (t == "inv") {
        onInvite(msg);
    } else if (t == "kicked") {
        relay.stopRetrying();
        call.errLock = true;
        status("被移出房间");
        endCallFromService();
        ui.btInvite->setEnabled(false);
        showTip(endingText(msg));
    } else if (t == "error") {
        const RoomError e = readError(msg);
        call.errLock = true;
        status("进房失败");
        // The refusal may find the call already ended; then only the status and the tip change.
        if (call.running) {
            endCallFromService();
            ui.btInvite->setEnabled(false);
            ui.statLine->setText("发送 0/s · 接收 0/s · 在线 1 人");
        }
        showTip(e.msg);
        if (e.needLogin) {
            openAccount();
            say(acct.whoLabel, "创建新房间要先登录（注册免费送 1GB）", PINK());
        }
    } else if (t == "signout") {
        relay.stopRetrying();
        call.errLock = true;
        endCallFromService();
        ui.btInvite->setEnabled(false);
        status("已被下线");
        showTip(endingText(msg));
        clearLogin(endingText(msg));
    } else if (t == "dissolved" || t == "closed" || t == "no_quota") {
        relay.stopRetrying();
        call.errLock = true;
        endCallFromService();
        // Emptied at once here instead of waiting for the next refresh().
        r.peers.clear();
        r.seatIds.clear();
        r.owners.clear();
        ui.dissolveBtn->hide();
        ui.btInvite->setEnabled(false);
        showTip(endingText(msg), PINK());
        status("房间已解散");
    }
}

// Clearing joined keeps onStats() from writing the in-call status over the link's text until
// another welcome arrives. After an ending, errLock keeps that ending's status instead.
void AppDelegate::onRelayState(const LinkStatus& s) {
    if (leavesRoom(s.state)) call.joined = false;
    if (!call.errLock) status(linkText(s));
}

// Stores the counts for refresh(), which writes the same line again with the input level added.
void AppDelegate::onStats(int sent, int received) {
    if (!call.running) return;
    const float outPeak = engine_.bus.mixer().takeOutPeak();
    call.txCount = sent;
    call.rxCount = received;
    ui.statLine->setText(QString("发送 %1/s · 接收 %2/s · 在线 %3 人")
                             .arg(sent)
                             .arg(received)
                             .arg(room.peers.size() + 1));
    ui.levelBar->setValue(std::min(outPeak, 1.0f));
    // While the connection is down the pill keeps the transport's text.
    if (call.joined) status("通话中");
}

// Sets the same bar as onStats(), so whichever ran last is what it shows. The stored level feeds
// our own seat meter and the silence check in refresh().
void AppDelegate::onOwnLevel(float level) {
    call.callLevel = level;
    ui.levelBar->setValue(level);
}

// Redraws the room from the stored picture: first a reset if no call is running, then meters,
// seats, title, buttons and statistics, and last the check for a silent input. The reset has to
// come first, so that everything after it draws an empty room.
void AppDelegate::refresh() {
    RoomPicture& r = room;
    AudioBus& bus = engine_.bus;
    if (!call.running) {
        r.peers.clear();
        r.owners.clear();
        r.seatIds.clear();
        r.peerMuted.clear();
        r.peerLv.clear();
        r.meId = -1;
        r.mySeat = -1;
    }
    if (account.myAv != account.markAvSrc) {
        account.markAvSrc = account.myAv;
        refreshBrandAvatar();
    }

    // Each member's meter shows its peak since the last refresh, or what it
    // showed then fallen back by 0.7, whichever is larger.
    for (const Mixer::Level& m : bus.mixer().levels()) {
        // A member shown at 0.8 falls back to 0.56; a new peak of 0.3 leaves 0.56 on the meter, a
        // peak of 0.7 raises it.
        double& held = r.peerLv[static_cast<int>(m.member)];
        held = std::max(held, static_cast<double>(m.peak));
    }
    std::map<int, double> levels;
    for (auto it = r.peerLv.begin(); it != r.peerLv.end();) {
        // The value is copied for display before it decays. An entry that falls under 0.02 is
        // erased, as 0.028 is on becoming 0.0196, so quiet members do not stay in the map.
        levels[it->first] = it->second;
        it->second *= 0.7;
        it = it->second < 0.02 ? r.peerLv.erase(it) : std::next(it);
    }

    // Read once, so the whole redraw uses the same id.
    const int me = r.meId.load();
    const bool selfMute = bus.sender().talkMode() == Sender::TalkMode::Mute;
    std::vector<std::optional<SeatInfo>> seats(SeatBoard::total);
    std::set<int> seatedIds;
    for (const auto& [id, seat] : r.seatIds) {
        // Listeners have a negative seat and are passed over. The upper bound protects the index
        // into seats, and when two ids claim one seat the first one met keeps it.
        if (seat < 0 || seat >= SeatBoard::total || seats[seat]) continue;
        QString name;
        // Someone with a seat who is not in peers is either us, named from the name field, or a
        // member no welcome or join has listed, shown as a guest.
        if (auto p = r.peers.find(id); p != r.peers.end())
            name = p->second;
        else if (id == me)
            name = ui.edName->text().isEmpty() ? QStringLiteral("我") : ui.edName->text();
        else
            name = QStringLiteral("访客");
        const QString avText = (id == me && !account.myAv.isEmpty())
                                   ? account.myAv
                                   : (r.peerAv.count(id) ? r.peerAv.at(id) : QString());
        // Our own mark comes from the talk mode or the owner's force-mute, the others' from
        // peerMuted, where no entry means not muted.
        const bool muted = id == me ? (selfMute || r.fmuted)
                                    : (r.peerMuted.count(id) && r.peerMuted.at(id));
        seatedIds.insert(id);
        seats[seat].emplace(id, name, r.owners.count(id) > 0, id == me, muted,
                            seatPicture(r.shownAv, id, avText));
    }
    // Decoded pictures are kept for seated members only; one who sits down again is decoded anew.
    std::erase_if(r.shownAv, [&](const auto& e) { return !seatedIds.count(e.first); });

    const int online = static_cast<int>(r.peers.size()) + (me >= 0 ? 1 : 0);
    const int seated = static_cast<int>(std::count_if(
        seats.begin(), seats.end(), [](const auto& s) { return s.has_value(); }));
    // With four peers and us, online is 5; three filled seats leave 2 listeners. A seated guest
    // missing from peers counts as seated but not online, so this can go below zero, and the title
    // shows it only above zero.
    const int listeners = online - seated;
    if (me >= 0) {
        // Our meter follows the microphone level only while we may be heard; muted or off the seat
        // it is forced to 0. This changes the local copy, not the held peaks.
        double& mine = levels[me];
        mine = (!selfMute && !r.fmuted && r.mySeat >= 0) ? std::max(mine, double(call.callLevel))
                                                          : 0.0;
    }
    // The seated count above must be taken before this move, which gives the seats away.
    ui.seatBoard->seats = std::move(seats);
    ui.seatBoard->levels = std::move(levels);
    ui.seatBoard->update();

    // Set anew at every refresh, so a seat or force-mute change reaches the sender with the next
    // one at the latest.
    bus.sender().setCanSend(r.mySeat >= 0 && !r.fmuted);

    QString title = QString("房间成员  %1 / %2").arg(online).arg(r.capNow);
    if (listeners > 0) title += QString("    听众 %1").arg(listeners);
    const bool iOwn = r.iOwn();
    if (iOwn) title += "    你是房主";
    ui.memTitle->setText(title);
    // The button needs someone to remove: a peer who is neither us nor an owner.
    const bool kickable = std::any_of(r.peers.begin(), r.peers.end(), [&](const auto& p) {
        return p.first != me && !r.owners.count(p.first);
    });
    ui.kickBtn->setVisible(iOwn && kickable);
    ui.dissolveBtn->setVisible(call.running && iOwn);

    const QString p = call.running ? levelPercentText(call.callLevel) : QStringLiteral("0.0");
    const int sent = call.running ? call.txCount : 0;
    const int received = call.running ? call.rxCount : 0;
    ui.statLine->setText(QString("发送 %1/s · 接收 %2/s · 输入 %3% · 在线 %4 人")
                             .arg(sent)
                             .arg(received)
                             .arg(p)
                             .arg(online));

    if (call.running) {
        // The loudest input of the call so far; it only rises until the call ends, and the silence
        // check below relies on it.
        call.maxCallLevel = std::max(call.maxCallLevel, call.callLevel);
        // One line in the log for every 25 refreshes of a running call, the first at the 25th.
        if (++call.dbgTick % 25 == 0)
            log(QString("自检 输入=%1% max=%2 发送=%3/s 设备=%4")
                    .arg(p)
                    .arg(call.maxCallLevel, 0, 'f', 3)
                    .arg(call.txCount)
                    .arg(QString::fromStdString(engine_.inputNameNow()))
                    .toStdString());
    } else {
        call.maxCallLevel = 0;
        call.dbgTick = 0;
    }

    // Replaces the silence warning once sound has arrived. The limit of 0.02 lies above the 0.01
    // that triggers the warning, so a peak of 0.015 neither raises the warning nor takes it back.
    if (call.silenceTipOn && call.maxCallLevel > 0.02f) {
        call.silenceTipOn = false;
        showTip("通话中：输入电平 " + p + "%", OKC());
    }
    // Warns when more than 8 seconds of a call have brought no peak of 0.01 or more, unless we are
    // muted or the input is "__system__". silenceWarned keeps it from repeating at each refresh.
    if (call.running && !selfMute && !r.fmuted && !call.silenceWarned &&
        call.maxCallLevel < 0.01f &&
        call.callStartedAt.msecsTo(QDateTime::currentDateTime()) > 8000 &&
        engine_.inputNameNow() != "__system__") {
        call.silenceWarned = call.silenceTipOn = true;
        showTip("没采集到声音：说话请到「设置」选对你的麦克风；放音乐把上方输入切到「电脑声音」。",
                PINK());
    }
}

}  // namespace pl
