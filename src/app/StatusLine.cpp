/*
 * Shows status texts in the pill, with label and colours from statusLook(), and tips in the room
 * card; a status is logged only when it changes.
 */
#include "StatusLine.h"

#include "Log.h"
#include "StatusLook.h"
#include "Widgets.h"
#include "WindowParts.h"

namespace pl {

void StatusLine::status(const QString& text) {
    const StatusLook look = statusLook(text);
    say(ui_.statusLabel, look.label, look.labelColor);
    ui_.statusDot->setFill(look.dotColor);
    if (text != last_) {
        last_ = text;
        log(("status " + text).toStdString());  // changes only: the stats tick repeats itself
    }
}

void StatusLine::tip(const QString& text, const std::optional<QColor>& color) {
    say(ui_.roomTip, text, color);
}

}  // namespace pl
