#include "AppDelegate.h"
#include "Log.h"
#include "StatusLook.h"
#include "Widgets.h"

namespace pl {

void AppDelegate::status(const QString& text) {
    const StatusLook look = statusLook(text);
    say(ui.statusLabel, look.label, look.labelColor);
    ui.statusDot->setFill(look.dotColor);
    if (text != lastStatus_) {
        lastStatus_ = text;
        log(("status " + text).toStdString());  // changes only: the stats tick repeats itself
    }
}

}  // namespace pl
