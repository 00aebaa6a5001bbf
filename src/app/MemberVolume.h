#pragma once

#include <QString>
#include <functional>
#include <map>

class QMenu;

namespace pl {

class Mixer;
class RoomModel;
class Settings;

// How loud one member plays on our side only; never sent to the room.
struct MemberLevel {
    int percent = 100;  // 0..200, in steps of 5
    bool muted = false;
    float gain() const { return muted ? 0.0f : static_cast<float>(percent) / 100.0f; }
    bool operator==(const MemberLevel&) const = default;
};

// Each member's volume in the call, remembered by the name the room shows so
// that a member keeps it in later calls, whatever id they get then. Members
// the room has not listed (shown as guests) have no name of their own: their
// volume lasts for the call only.
class MemberVolumes {
public:
    MemberVolumes(Settings& settings, Mixer& mixer) : settings_(settings), mixer_(mixer) {}

    // A new call: the mixer forgets every volume, and members are matched
    // against the remembered names afresh.
    void newCall();
    // After a room update: every member seen for the first time, or under a
    // new name, gets the volume remembered for that name.
    void follow(const RoomModel& room);
    // The user's choice for member `id`: applied at once, and remembered under
    // the member's name when it has one.
    void set(int id, const RoomModel& room, MemberLevel level);
    MemberLevel levelOf(int id) const;

private:
    struct Known {
        QString name;  // empty: not listed, nothing remembered
        MemberLevel level;
    };
    Settings& settings_;
    Mixer& mixer_;
    std::map<int, Known> known_;
};

// The volume part of a seat's menu: a caption with the value, a slider from
// 0 to 200 % in steps of 5, and the local mute. `changed` runs on every move
// and every tick of the mute.
void addVolumeSection(QMenu* menu, MemberLevel now, std::function<void(MemberLevel)> changed);

}  // namespace pl
