#pragma once

#include <QString>

namespace pl {

// How the engine names the inputs and outputs that are not a device of their own.
inline const QString kDefaultDevice = QStringLiteral("__default__");  // the system's default
inline const QString kSystemInput = QStringLiteral("__system__");     // what other programs play

// An input entry of the devices card as the engine names it: a device as
// shown, or the system's default (also for the computer-sound entry).
QString chosenInput(const QString& inputTitle);
// An output entry: the first (`index` 0) is the system's default.
QString chosenOutput(int index, const QString& outputTitle);

// What a call starts with, as the devices card shows it.
struct DeviceChoice {
    QString inputTitle, outputTitle;  // the entries as shown (and remembered)
    QString input, output;            // the same as the engine names them
    int format = 0;                   // index into the bit-depth pop-up
    int sampleRate = 0;               // index into the sample-rate pop-up
    bool fixedBuffer = false;         // the receive buffer runs fixed, not auto
    int framesPerSecond = 50;         // send frame length, as frames a second
};

}  // namespace pl
