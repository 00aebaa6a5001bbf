#include "AppDelegate.h"

namespace pl {

void AppDelegate::showStatus(const QString& text) {
    ui.statusLabel->setText(text);
}

}  // namespace pl
