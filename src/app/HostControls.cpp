// What a room owner can do: the remove menu, invite links and dissolving the
// room (the seat menu's host controls are in SeatMenu.cpp).

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <array>

#include "CallController.h"
#include "StatusLine.h"
#include "WindowParts.h"
#include "InviteTexts.h"
#include "Log.h"
#include "Palette.h"
#include "RoomProtocol.h"
#include "Settings.h"
#include "Widgets.h"

namespace pl {

// Logs and sends one host control for a member. It does not check ownership itself, and `v` stays
// empty for a control sent without a value.
void CallController::sendCtl(const QString& act, int id, std::optional<bool> v) {
    const QString text = hostControlText(act, id, v);
    log(("CTL -> " + text).toStdString());
    relay_.sendText(text);
}

// Ownership is checked again here because the menu stays open while room messages keep arriving,
// so the room may have changed since it was built. Our own id is refused.
void CallController::kickOut(int id) {
    if (!room_.iOwn() || id == room_.me()) return;
    const QString text = removalText(id);
    relay_.sendText(text);
    log(("KICK -> " + text).toStdString());
}

// popup() returns at once, so the menu has to live on the heap and delete itself when it closes.
void CallController::kickMenuTap() {
    if (!room_.iOwn()) return;
    auto* menu = new QMenu(ui_.kickBtn);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& [id, name] : room_.removable()) {
        // The id is copied by value, since the action fires long after the loop and its list are
        // gone.
        const int target = id;
        menu->addAction("移出 " + name, this, [this, target] { kickOut(target); });
    }
    // A menu that is never shown never closes, so delete-on-close would not free it.
    if (menu->actions().isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(ui_.kickBtn->mapToGlobal(QPoint(0, ui_.kickBtn->height())));
}

// Asks for the link's lifetime and number of uses, then requests it over the relay. The link
// itself comes back later as a room message, which applyRoomMessage() hands to showInvite().
// open() does not block, so the handler captures pointers to widgets that live as long as the box.
void CallController::doInvite() {
    if (!room_.iOwn()) {  // only the call's own room has an owner
        line_.tip("只有房主在通话中能生成邀请链接");
        return;
    }
    auto* box = new QMessageBox(ui_.window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("inviteDialog");
    box->setText("邀请设置");
    box->setInformativeText(
        "到有效期自动失效；可用次数用完后链接也会失效。点「生成并复制」后链接会直接进剪贴板。");
    QPushButton* ok = box->addButton("生成并复制", QMessageBox::AcceptRole);
    box->addButton("取消", QMessageBox::RejectRole);
    box->setDefaultButton(ok);

    auto* accessory = new QWidget;
    accessory->setFixedSize(300, 64);
    QStringList ttlTitles, usesTitles;
    for (const auto& c : INVITE_TTLS) ttlTitles << c.title;
    for (const auto& c : INVITE_USES) usesTitles << c.title;
    QComboBox* ttlMenu = makePopup(ttlTitles, "");
    QComboBox* usesMenu = makePopup(usesTitles, "");
    ttlMenu->setObjectName("ttlMenu");
    usesMenu->setObjectName("usesMenu");
    ttlMenu->setCurrentIndex(ttlPreselection(settings_.inviteTtl()));
    usesMenu->setCurrentIndex(usesPreselection(settings_.inviteUses()));
    const std::array<std::pair<QString, QComboBox*>, 2> rows = {
        std::pair{QString("链接有效期"), ttlMenu}, std::pair{QString("可用次数"), usesMenu}};
    // The offsets centre each label on its menu: in the first row 39 + 16/2 and 34 + 26/2 both
    // give 47, in the second both give 17. Change the heights and these have to change with them.
    const double labelY[] = {39, 9}, menuY[] = {34, 4};
    for (int i = 0; i < 2; ++i) {
        Label* l = makeLabel(rows[i].first, 11, QFont::Medium, DIM());
        l->setParent(accessory);
        place(l, QRectF(0, labelY[i], 84, 16));
        rows[i].second->setParent(accessory);
        place(rows[i].second, QRectF(92, menuY[i], 208, 26));
    }
    // Between the texts and the buttons, like an alert's accessory view.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    auto* buttons = box->findChild<QDialogButtonBox*>();
    const int at = grid && buttons ? grid->indexOf(buttons) : -1;
    if (at >= 0) {
        int row, col, rows, cols;
        // The accessory takes over the button row's cell and the buttons move down one row. Adding
        // it to the layout also gives it its parent, so the box owns it.
        grid->getItemPosition(at, &row, &col, &rows, &cols);
        grid->removeWidget(buttons);
        grid->addWidget(accessory, row, col, 1, cols);
        grid->addWidget(buttons, row + 1, col, rows, cols);
    } else {
        box->layout()->addWidget(accessory);
    }

    connect(box, &QMessageBox::buttonClicked, this,
            [this, ok, ttlMenu, usesMenu](QAbstractButton* pressed) {
                // Any other button, or closing the box, leaves the saved choices untouched and
                // sends nothing.
                if (pressed != ok) return;
                // The rows are turned into seconds and counts before saving, so a remembered
                // choice survives a reordering of the menus.
                const InviteChoice c = inviteChoice(ttlMenu->currentIndex(), usesMenu->currentIndex());
                settings_.setInviteTtl(c.ttl);
                settings_.setInviteUses(c.uses);
                relay_.sendText(inviteRequestText(c.ttl, c.uses));
                line_.tip("正在生成邀请链接…");
                line_.status("正在生成邀请链接");
            });
    box->open();
}

void CallController::showInvite(const Invite& inv) {
    QClipboard* clip = QGuiApplication::clipboard();
    clip->clear();
    clip->setText(inv.link);
    line_.tip(inviteCopiedText(inv.ttl, inv.uses), OKC());
    line_.status("邀请链接已复制到剪贴板");
}

// Confirms and then only sends the request. The call is torn down when the service answers with
// the Ended event, so until then the room stays as it is.
void CallController::doDissolve() {
    if (!room_.iOwn()) {  // only the call's own room has an owner
        line_.tip("只有房主在通话中能解散房间");
        return;
    }
    auto* box = new QMessageBox(ui_.window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("dissolveDialog");
    box->setIcon(QMessageBox::Warning);
    box->setText("解散房间？");
    box->setInformativeText("房间里所有人会立刻被踢出，房间与其邀请链接一并删除，不能恢复。");
    QPushButton* yes = box->addButton("解散", QMessageBox::AcceptRole);
    box->addButton("取消", QMessageBox::RejectRole);
    box->setDefaultButton(yes);
    connect(box, &QMessageBox::buttonClicked, this, [this, yes](QAbstractButton* pressed) {
        if (pressed != yes) return;
        relay_.sendText(dissolveText());
        line_.tip("正在解散房间…");
        line_.status("正在解散房间");
    });
    box->open();
}

// Sends `act` to the first occupied seat that is neither seat 0 nor our own. With ourselves (id 5)
// in seat 0 and id 8 in seat 2, it logs "5, 8" and targets 8. It reads the seats refresh() last
// put on the board, and with no such member it just logs.
void CallController::hostControlHook(const QString& act) {
    const int me = room_.me();
    QStringList ids;
    int target = -1;
    const auto& seats = ui_.seatBoard->seats;
    for (int i = 0; i < static_cast<int>(seats.size()); ++i) {
        if (!seats[i]) continue;
        ids << QString::number(seats[i]->id);
        if (i >= 1 && target < 0 && seats[i]->id != me) target = seats[i]->id;
    }
    log(QString("CTL hook owner=%1 seats=[%2]")
            .arg(room_.iOwn() ? "true" : "false", ids.join(", "))
            .toStdString());
    if (target >= 0) sendCtl(act, target, std::nullopt);
}

}  // namespace pl
