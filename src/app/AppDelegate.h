#pragma once

#include <QObject>
#include <QString>

#include "WindowParts.h"

namespace pl {

class AudioEngine;
class SecretStore;
class Settings;

// The client's one controller: it owns the windows and all call and account
// state. Its member functions are defined in one file per concern.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // --- main window (MainWindow.cpp, Cards.cpp) ---
    void buildUI();
    void layoutAll();
    void updateModeUI();
    void modeTap(PillButton* button);
    void txChanged(double value);
    void volChanged(double value);

    // --- status pill (Status.cpp) ---
    void showStatus(const QString& text);

    MainView ui;
    AccountCard acct;
    DevicesCard dev;

    bool running = false;  // a call is on
    bool upShown = false;  // the update bar is offered

private:
    void buildAccountCard();
    void buildDevicesCard();

    Settings& settings_;
    SecretStore& secrets_;
    AudioEngine& engine_;
};

}  // namespace pl
