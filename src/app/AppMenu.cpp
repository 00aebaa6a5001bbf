/*
 * An event filter shared by the logo and the header widgets turns their mouse events into popups
 * of one QMenu, which it borrows and does not own. The filter is a child of the logo and goes with
 * it.
 */
#include "AppMenu.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>

namespace pl {

HeaderMenu::HeaderMenu(QMenu* menu, QWidget* logo, std::initializer_list<QWidget*> header)
    : QObject(logo), menu_(menu), logo_(logo) {
    logo->setCursor(Qt::PointingHandCursor);
    logo->setToolTip(QStringLiteral("菜单"));
    logo->installEventFilter(this);
    for (QWidget* w : header) {
        w->setContextMenuPolicy(Qt::DefaultContextMenu);
        w->installEventFilter(this);
    }
}

bool HeaderMenu::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !menu_) return false;
    if (event->type() == QEvent::ContextMenu) {
        menu_->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    // Other buttons pass through, so a right press can still become the context menu event handled
    // above.
    if (watched == logo_ && event->type() == QEvent::MouseButtonPress) {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() != Qt::LeftButton) return false;
        menu_->popup(widget->mapToGlobal(QPoint(0, widget->height())));
        return true;
    }
    return false;
}

}  // namespace pl
