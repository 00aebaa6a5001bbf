// A seat's menu: the member's volume on our side for everyone, and the host
// controls for a room owner.

#include <QMenu>
#include <QPointer>

#include "AudioEngine.h"
#include "CallController.h"
#include "WindowParts.h"

namespace pl {

void CallController::seatTapped(int index) {
    showSeatMenu(index, ui_.seatBoard->mapToGlobal(ui_.seatBoard->seatCenter(index).toPoint()));
}

QMenu* CallController::showSeatMenu(int index, QPoint global) {
    const auto& seats = ui_.seatBoard->seats;
    if (index < 0 || index >= static_cast<int>(seats.size()) || !seats[index]) return nullptr;
    const SeatInfo seat = *seats[index];
    if (seat.me || seat.id == room_.me()) return nullptr;  // nothing to set for ourselves
    auto* menu = new QMenu(ui_.seatBoard);
    menu->setObjectName("seatMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const int id = seat.id;
    // A menu left open outlives nothing it calls: the slider checks that the
    // controller is still there, the actions have it as their context.
    QPointer<CallController> self(this);
    addVolumeSection(menu, volumes_.levelOf(id), [self, id](MemberLevel level) {
        if (self) self->setMemberVolume(id, level);
    });
    if (room_.iOwn()) {
        menu->addSeparator();
        const bool muteNow = !seat.muted;
        menu->addAction(seat.muted ? "取消强制闭麦" : "强制闭麦", this,
                        [this, id, muteNow] { sendCtl("mute", id, muteNow); });
        menu->addAction("下麦（只能听）", this, [this, id] { sendCtl("down", id, std::nullopt); });
        menu->addAction("移出房间", this, [this, id] { kickOut(id); });
    }
    menu->popup(global);
    return menu;
}

void CallController::setMemberVolume(int id, MemberLevel level) {
    volumes_.set(id, room_, level);
    // The badge follows at once, not at the next refresh.
    for (auto& seat : ui_.seatBoard->seats)
        if (seat && seat->id == id) {
            seat->volume = level.percent;
            seat->localMute = level.muted;
        }
    ui_.seatBoard->update();
}

}  // namespace pl
