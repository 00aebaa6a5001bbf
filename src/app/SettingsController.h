#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "DeviceChoice.h"
#include "WindowParts.h"

namespace pl {

class AudioEngine;
class CallController;
class InputProbe;
class Settings;
class Window;

// The settings window: the devices card (input, output, bit depth, sample
// rate, receive buffer, frame length), the input test, the recording format,
// and the input-source switch's effect on settings and on a running call.
class SettingsController : public QObject {
    Q_OBJECT
public:
    SettingsController(Settings& settings, AudioEngine& engine, CallController& call,
                       QObject* parent = nullptr);
    ~SettingsController() override;

    // Makes the devices card from the settings and the sound server's device
    // lists; once, with the main window.
    void buildCard();
    // Shows the settings window (made on first use) with the card in it.
    void open();
    // The window once opened, else nullptr.
    Window* window() const { return window_; }

    // The input test's button: starts or stops it; during a call the call's
    // own meter is the test, and the card says so.
    void toggleProbe();
    bool probing() const { return probe_ != nullptr; }

    // The user picked the input source on the main window (true: the
    // computer's sound): remembered, and a running call moves to it.
    void inputSourceChosen(bool system);

    // The card's choices as a call starts with them (the card must be built).
    DeviceChoice choice() const;
    QString chosenInput() const;
    QString chosenOutput() const;

    // The card's widgets, for reading what they show.
    const DevicesCard& card() const { return card_; }

private:
    void sampleRateChosen();
    void bufferModeChosen();
    void frameLengthChosen();
    void recordFormatChosen();
    void startProbe();
    void stopProbe();
    void probeTick();

    Settings& settings_;
    AudioEngine& engine_;
    CallController& call_;
    DevicesCard card_;
    Window* window_ = nullptr;  // owns the card once made
    std::unique_ptr<InputProbe> probe_;
    QTimer probeTimer_;
};

}  // namespace pl
