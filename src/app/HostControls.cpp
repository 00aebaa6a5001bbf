// What a room owner can do: the seat menu, the remove menu, invite links and
// dissolving the room.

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

#include "AppDelegate.h"
#include "InviteTexts.h"
#include "Log.h"
#include "Palette.h"
#include "RoomProtocol.h"
#include "Settings.h"
#include "Widgets.h"

namespace pl {

void AppDelegate::sendCtl(const QString& act, int id, std::optional<bool> v) {
    const QString text = hostControlText(act, id, v);
    log(("CTL -> " + text).toStdString());
    relay.sendText(text);
}

void AppDelegate::kickOut(int id) {
    if (!room.iOwn() || id == room.meId.load()) return;
    const QString text = removalText(id);
    relay.sendText(text);
    log(("KICK -> " + text).toStdString());
}

void AppDelegate::seatTapped(int index) {
    if (!room.iOwn()) return;
    const auto& seats = ui.seatBoard->seats;
    if (index < 0 || index >= static_cast<int>(seats.size()) || !seats[index]) return;
    const SeatInfo seat = *seats[index];
    if (seat.me || seat.id == room.meId.load()) return;
    auto* menu = new QMenu(ui.seatBoard);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AppDelegate> self(this);
    const int id = seat.id;
    const bool muteNow = !seat.muted;
    menu->addAction(seat.muted ? "取消强制闭麦" : "强制闭麦", this, [self, id, muteNow] {
        if (self) self->sendCtl("mute", id, muteNow);
    });
    menu->addAction("下麦（只能听）", this, [self, id] {
        if (self) self->sendCtl("down", id, std::nullopt);
    });
    menu->addAction("移出房间", this, [self, id] {
        if (self) self->kickOut(id);
    });
    menu->popup(ui.seatBoard->mapToGlobal(ui.seatBoard->seatCenter(index).toPoint()));
}

void AppDelegate::kickMenuTap() {
    if (!room.iOwn()) return;
    auto* menu = new QMenu(ui.kickBtn);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AppDelegate> self(this);
    const int me = room.meId.load();
    for (const auto& [id, name] : room.peers) {
        if (id == me || room.owners.count(id)) continue;
        const int target = id;
        menu->addAction("移出 " + name, this, [self, target] {
            if (self) self->kickOut(target);
        });
    }
    if (menu->actions().isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(ui.kickBtn->mapToGlobal(QPoint(0, ui.kickBtn->height())));
}

void AppDelegate::doInvite() {
    if (!call.running || !room.iOwn()) {
        showTip("只有房主在通话中能生成邀请链接");
        return;
    }
    auto* box = new QMessageBox(ui.window);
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
        grid->getItemPosition(at, &row, &col, &rows, &cols);
        grid->removeWidget(buttons);
        grid->addWidget(accessory, row, col, 1, cols);
        grid->addWidget(buttons, row + 1, col, rows, cols);
    } else {
        box->layout()->addWidget(accessory);
    }

    QPointer<AppDelegate> self(this);
    QObject::connect(box, &QMessageBox::buttonClicked, this,
                     [self, box, ok, ttlMenu, usesMenu](QAbstractButton* pressed) {
                         if (!self || pressed != ok) return;
                         const InviteChoice c =
                             inviteChoice(ttlMenu->currentIndex(), usesMenu->currentIndex());
                         self->settings_.setInviteTtl(c.ttl);
                         self->settings_.setInviteUses(c.uses);
                         self->relay.sendText(inviteRequestText(c.ttl, c.uses));
                         self->showTip("正在生成邀请链接…");
                         self->status("正在生成邀请链接");
                         (void)box;
                     });
    box->open();
}

void AppDelegate::onInvite(const QJsonObject& msg) {
    const std::optional<Invite> inv = readInvite(msg);
    if (!inv) return;
    QClipboard* clip = QGuiApplication::clipboard();
    clip->clear();
    clip->setText(inv->link);
    showTip(inviteCopiedText(inv->ttl, inv->uses), OKC());
    status("邀请链接已复制到剪贴板");
}

void AppDelegate::doDissolve() {
    if (!call.running || !room.iOwn()) {
        showTip("只有房主在通话中能解散房间");
        return;
    }
    auto* box = new QMessageBox(ui.window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("dissolveDialog");
    box->setIcon(QMessageBox::Warning);
    box->setText("解散房间？");
    box->setInformativeText("房间里所有人会立刻被踢出，房间与其邀请链接一并删除，不能恢复。");
    QPushButton* yes = box->addButton("解散", QMessageBox::AcceptRole);
    box->addButton("取消", QMessageBox::RejectRole);
    box->setDefaultButton(yes);
    QPointer<AppDelegate> self(this);
    QObject::connect(box, &QMessageBox::buttonClicked, this, [self, yes](QAbstractButton* pressed) {
        if (!self || pressed != yes) return;
        self->relay.sendText(dissolveText());
        self->showTip("正在解散房间…");
        self->status("正在解散房间");
    });
    box->open();
}

}  // namespace pl
