#pragma once

#include <QDateTime>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <map>
#include <optional>

#include "DeviceChoice.h"
#include "MemberVolume.h"
#include "Relay.h"
#include "RoomModel.h"

class QMenu;

namespace pl {

class AudioEngine;
class SecretStore;
class Settings;
class StatusLine;
struct AccountState;
struct MainView;

// The call: starting and stopping it, the room connection and the room's
// messages, what the members card shows, and what an owner can do.
class CallController : public QObject {
    Q_OBJECT
public:
    // `devices` is asked for the settings window's choices when a call starts.
    CallController(const MainView& ui, std::function<DeviceChoice()> devices, StatusLine& line,
                   Settings& settings, SecretStore& secrets, AudioEngine& engine,
                   const AccountState& account, QObject* parent = nullptr);
    ~CallController() override;

    // Connects the room transport and the audio engine to this controller.
    void wire();

    // The start/stop button.
    void toggle();
    bool running() const { return running_; }
    // A start or stop is still under way.
    bool busy() const { return busy_; }
    // The input level of the call, as the meters show it.
    float inputLevel() const;
    const RoomModel& room() const { return room_; }

    // Puts the room on screen: seats, meters, titles, statistics, hints.
    void refresh();
    // One message from the room, on the main thread.
    void applyRoomMessage(const QJsonObject& msg);
    // Moves the running call to another input (a device, or the computer's sound).
    void switchInput(bool system, const QString& device, const QString& output);

    // A seat's menu (SeatMenu.cpp): a click on a seat or a right click opens
    // it for any other member. It sets that member's volume on our side, and
    // for an owner it also holds the host controls. nullptr when the seat has
    // no menu (empty, or our own).
    QMenu* showSeatMenu(int index, QPoint global);
    void seatTapped(int index);
    // A member's volume on our side, as the seat menu sets it.
    void setMemberVolume(int id, MemberLevel level);
    MemberLevel memberVolume(int id) const { return volumes_.levelOf(id); }

    // Owner actions: the remove menu, invite and dissolve.
    void kickMenuTap();
    void doInvite();
    void doDissolve();
    void sendCtl(const QString& act, int id, std::optional<bool> v);
    void kickOut(int id);
    // PL_CTL: the host control `act` on the first other seated member.
    void hostControlHook(const QString& act);

signals:
    // The room refused a new room to a guest: the account window should open.
    void needsLogin();
    // The account signed in elsewhere; the text says so.
    void signedOut(const QString& why);
    // The room sent our own picture.
    void ownAvatar(const QString& base64);
    // The welcome carried our account's nickname.
    void ownName(const QString& name);
    // The call started with this input (false: a device, true: computer sound).
    void started(bool systemInput);
    // The same moment, with the room's name, for what follows a call.
    void callStarted(const QString& room);
    // The call is over: stopped by the user or ended by the room.
    void callEnded();
    // The room's members changed (names, seats, arrivals, departures).
    void membersChanged();

private:
    void startCall();
    void stopCall();
    void endCallFromService();
    void setStartButton(const QString& caption, bool enabled);
    void showInvite(const Invite& inv);
    void onStats(int sent, int received);
    void onRelayState(const LinkStatus& status);
    void roomLeft();
    void applyMaySend();

    const MainView& ui_;
    std::function<DeviceChoice()> devices_;
    StatusLine& line_;
    Settings& settings_;
    SecretStore& secrets_;
    AudioEngine& engine_;
    const AccountState& account_;
    Relay relay_;
    RoomModel room_;
    MemberVolumes volumes_;

    bool running_ = false;  // engine started and the connection asked for
    bool busy_ = false;     // a start or stop is on the engine queue
    bool errLock_ = false;  // the room's own error text holds the status pill
    bool joined_ = false;   // the room has welcomed us on the current connection
    bool silenceWarned_ = false;
    bool silenceTipOn_ = false;
    float callLevel_ = 0;
    float maxCallLevel_ = 0;
    QDateTime callStartedAt_ = QDateTime::fromSecsSinceEpoch(0);
    int dbgTick_ = 0;
    int txCount_ = 0;
    int rxCount_ = 0;

    // Each meter's held peak, falling back between refreshes.
    std::map<int, double> meterHold_;
    // Seated members' pictures as decoded, with the text each came from:
    // decoded again only when that text changes.
    struct ShownAvatar {
        QString source;
        std::optional<QImage> image;
    };
    std::map<int, ShownAvatar> shownAvatars_;
    const std::optional<QImage>& seatPicture(int id, const QString& text);

    // Engine starts, switches and stops run here one after another, in the
    // order they were asked for, off the main thread.
    QThreadPool engineQueue_;
};

}  // namespace pl
