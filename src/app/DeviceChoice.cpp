#include "DeviceChoice.h"

#include "Settings.h"
#include "WindowParts.h"

namespace pl {

QString chosenInput(const DevicesCard& devices) {
    const QString title = devices.inPopup->currentText();
    if (title.isEmpty() || title == defaultInputTitle() || title.startsWith("电脑声音"))
        return kDefaultDevice;
    return title;
}

QString chosenOutput(const DevicesCard& devices) {
    return devices.outPopup->currentIndex() > 0 ? devices.outPopup->currentText() : kDefaultDevice;
}

}  // namespace pl
