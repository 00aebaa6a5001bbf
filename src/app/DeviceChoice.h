#pragma once

#include <QString>

namespace pl {

struct DevicesCard;

// How the engine names the inputs and outputs that are not a device of their own.
inline const QString kDefaultDevice = QStringLiteral("__default__");  // the system's default
inline const QString kSystemInput = QStringLiteral("__system__");     // what other programs play

// The devices card's input choice as the engine names it: a device as
// shown, or the system's default (also for the computer-sound entry).
QString chosenInput(const DevicesCard& devices);
// The output choice: the first entry is the system's default.
QString chosenOutput(const DevicesCard& devices);

}  // namespace pl
