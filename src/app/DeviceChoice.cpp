/*
 * Turns the device entries shown to the user into engine names; an empty or default choice becomes
 * kDefaultDevice.
 */
#include "DeviceChoice.h"

#include "Settings.h"

namespace pl {

QString chosenInput(const QString& inputTitle) {
    if (inputTitle.isEmpty() || inputTitle == defaultInputTitle() || inputTitle.startsWith("电脑声音"))
        return kDefaultDevice;
    return inputTitle;
}

QString chosenOutput(int index, const QString& outputTitle) {
    return index > 0 ? outputTitle : kDefaultDevice;
}

}  // namespace pl
