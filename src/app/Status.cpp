#include <QPalette>

#include "AppDelegate.h"
#include "Log.h"
#include "StatusLook.h"

namespace pl {

void AppDelegate::status(const QString& text) {
    const StatusLook look = statusLook(text);
    QPalette pal = ui.statusLabel->palette();
    pal.setColor(QPalette::WindowText, look.labelColor);
    ui.statusLabel->setPalette(pal);
    ui.statusLabel->setText(look.label);
    ui.statusDot->setFill(look.dotColor);
    if (text != lastStatus_) {
        lastStatus_ = text;
        log(("status " + text).toStdString());  // changes only: the stats tick repeats itself
    }
}

}  // namespace pl
