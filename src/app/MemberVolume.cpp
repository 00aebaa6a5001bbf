// Each member's own volume: remembered by name, applied in the mixer, and
// the seat menu's slider and mute that set it.

#include "MemberVolume.h"

#include <QCheckBox>
#include <QMenu>
#include <QWidgetAction>
#include <algorithm>
#include <cmath>
#include <memory>

#include "Fonts.h"
#include "Mixer.h"
#include "Palette.h"
#include "PinkBar.h"
#include "RoomModel.h"
#include "Settings.h"
#include "Widgets.h"

namespace pl {

namespace {

// Slider positions are rounded to multiples of this many percent; set() only clamps the range and
// does not round.
constexpr int kStep = 5;

// The name a member's volume is remembered under; empty when it has none.
QString rememberedName(const RoomMember& m) { return m.listed ? m.name : QString(); }

QString percentText(int percent) { return QString::number(percent) + u'%'; }

}  // namespace

// Both must be emptied together. With known_ left filled, follow() would skip members whose name
// is unchanged, and they would play without their gain.
void MemberVolumes::newCall() {
    mixer_.clearMemberGains();
    known_.clear();
}

void MemberVolumes::follow(const RoomModel& room) {
    // Ids that have left are dropped first, so an id that appears again later is looked up afresh
    // instead of inheriting a level.
    std::erase_if(known_, [&room](const auto& e) { return !room.find(e.first); });
    for (const auto& [id, member] : room.members()) {
        if (id == room.me()) continue;
        const QString name = rememberedName(member);
        auto it = known_.find(id);
        // An unchanged name keeps the level in force. This also covers unlisted members, whose
        // empty name matches on each later update.
        if (it != known_.end() && it->second.name == name) continue;
        MemberLevel level;
        if (!name.isEmpty())
            level = {settings_.memberVolume(name), settings_.memberMuted(name)};
        else if (it != known_.end())
            level = it->second.level;  // lost its name: keeps what it plays at now
        known_[id] = {name, level};
        mixer_.setMemberGain(id, level.gain());
    }
}

void MemberVolumes::set(int id, const RoomModel& room, MemberLevel level) {
    // Clamped before it is stored, played or saved: 250 becomes 200, a gain of 2.0.
    level.percent = std::clamp(level.percent, 0, 200);
    const RoomMember* member = room.find(id);
    const QString name = member ? rememberedName(*member) : QString();
    // The entry holds the current name, so the next follow() finds a match and leaves this choice
    // alone.
    known_[id] = {name, level};
    mixer_.setMemberGain(id, level.gain());
    if (!name.isEmpty()) {
        settings_.setMemberVolume(name, level.percent, level.muted);
        settings_.sync();
    }
}

// An unknown id reads as 100 % and unmuted, and gets no entry by being asked about.
MemberLevel MemberVolumes::levelOf(int id) const {
    const auto it = known_.find(id);
    return it == known_.end() ? MemberLevel{} : it->second.level;
}

void addVolumeSection(QMenu* menu, MemberLevel now, std::function<void(MemberLevel)> changed) {
    auto* panel = new QWidget;
    panel->setObjectName("memberVolumePanel");
    panel->setFixedSize(232, 78);
    Label* caption = makeLabel("音量（只影响你听到的）", 10.5, QFont::Normal, DIM());
    caption->setParent(panel);
    caption->setGeometry(14, 6, 150, 16);
    Label* value = makeLabel(percentText(now.percent), 10.5, QFont::DemiBold, PINK(),
                             Qt::AlignRight | Qt::AlignVCenter);
    value->setObjectName("memberVolumeValue");
    value->setParent(panel);
    value->setGeometry(170, 6, 48, 16);
    auto* slider = new PinkBar(panel);
    slider->setObjectName("memberVolume");
    slider->setMinValue(0);
    slider->setMaxValue(200);
    slider->setDoubleValue(now.percent);
    slider->setGeometry(14, 26, 204, 18);
    QCheckBox* mute = makeCheck("本地静音", 11);
    mute->setParent(panel);
    mute->setObjectName("memberMute");
    // Ticked before toggled is connected, so opening the menu on a muted member does not call
    // changed.
    mute->setChecked(now.muted);
    mute->setGeometry(12, 50, 204, 22);

    // The panel dies with the menu; the shared state lives as long as either needs it.
    auto level = std::make_shared<MemberLevel>(now);
    QObject::connect(slider, &PinkBar::moved, panel, [=](double v) {
        // Rounds to the nearest step: 87 / 5 = 17.4 gives 85, and 88 / 5 = 17.6 gives 90.
        const int snapped = std::clamp(static_cast<int>(std::lround(v / kStep)) * kStep, 0, 200);
        slider->setDoubleValue(snapped);
        value->setText(percentText(snapped));
        // A drag that stays within one step is not reported again.
        if (snapped == level->percent) return;
        level->percent = snapped;
        changed(*level);
    });
    QObject::connect(mute, &QCheckBox::toggled, panel, [=](bool on) {
        // Only the flag changes; the percent stays, so unmuting returns to the earlier loudness.
        level->muted = on;
        changed(*level);
    });

    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(panel);
    menu->addAction(action);
}

}  // namespace pl
