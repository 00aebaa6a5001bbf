// The settings window: the devices card in a window of its own.

#include "AppDelegate.h"

namespace pl {

void AppDelegate::openSettings() {
    if (!settingsWindow_) {
        settingsWindow_ = new Window("设置 · 设备与音质", QSize(460, 384));
        dev.card->setParent(settingsWindow_);
        dev.card->setGeometry(16, 16, 428, 352);
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

}  // namespace pl
