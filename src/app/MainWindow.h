#pragma once

#include <QString>

#include "Views.h"
#include "WindowParts.h"

namespace pl {

// What the main window starts with, from the saved settings.
struct MainWindowStart {
    QString room, password, name;
    double gainPercent = 100, volumePercent = 100;
    bool systemInput = false;
    bool mixSelf = true;  // the mix node carries our own voice
};

// The main window: header, update bar and the members, transfer and room
// cards. It owns its views and frames them; what the user does with the
// transfer card comes out as signals, the buttons' clicks as their own.
class MainWindow : public Window {
    Q_OBJECT
public:
    explicit MainWindow(const MainWindowStart& start);

    // The window's widgets, for the controllers that fill them and for tests.
    const MainView& views() const { return v_; }

    // Frames every widget for the current size (with or without the update bar).
    void relayout(bool updateBarShown);
    // The talk-mode buttons show `free` (true) or muted.
    void showTalkMode(bool free);
    // The input-source pop-up shows the computer's sound (true) or a device.
    void showInputSource(bool system);
    // The header's mark shows our own picture, or the letter without one.
    void showOwnPicture(const QString& base64);

signals:
    void talkModeChosen(bool free);
    void inputSourceChosen(bool system);
    // The sliders, in percent, on every press or drag.
    void sendGainMoved(double percent);
    void volumeMoved(double percent);
    // The mix node's own-voice switch, as the user ticks it.
    void mixSelfChosen(bool on);

private:
    MainView v_;
};

}  // namespace pl
