#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "Env.h"

class QMenuBar;

namespace pl {

class AccountController;
class AudioEngine;
class CallController;
class MainWindow;
class StatusLine;
class RechargeController;
class RecordController;
class SecretStore;
class Settings;
class SettingsController;
class UpdateController;

// The composition root: it makes the main window and one controller per
// concern, wires their signals together and runs the start-up. It keeps no
// call or account state of its own.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // --- start-up (Startup.cpp) ---
    // Everything after the single-instance check: window, wiring, timers,
    // menu, environment actions, first status.
    void launch(const EnvActions& env);
    // A second launch asked us to come forward.
    void reopen();

    // The controllers of their own concerns, made with this one.
    UpdateController& updates() { return *updates_; }
    RechargeController& recharge() { return *recharge_; }
    // The settings window: devices, quality and the input test.
    SettingsController& devices() { return *devices_; }
    // Recording the call.
    RecordController& recording() { return *record_; }

    // The main window, made with this controller and shown by launch().
    MainWindow& window() { return *window_; }

    // The call, its room and its owner controls.
    CallController& call() { return *call_; }
    // The header's status pill and the room card's tip.
    StatusLine& statusLine() { return *line_; }
    // A call is running (its engine started).
    bool inCall() const;

    // The signed-in account and its window.
    AccountController& accounts() { return *accounts_; }

    AudioEngine& engine() { return engine_; }

    // The application menu: the global menu bar where the desktop has one,
    // and from the window's header everywhere.
    void buildMenu();

private:
    void runEnvActions(const EnvActions& env);
    // The talk-mode buttons as the sender has it; muted in a call says so.
    void showTalkMode();

    void wire();
    void status(const QString& text);

    Settings& settings_;
    SecretStore& secrets_;
    AudioEngine& engine_;
    // First: the controllers below fill its views.
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<StatusLine> line_;
    // Before the call: the call reads the account.
    std::unique_ptr<AccountController> accounts_;
    std::unique_ptr<CallController> call_;
    std::unique_ptr<SettingsController> devices_;
    // After the call: it follows the call's start and end.
    std::unique_ptr<RecordController> record_;
    QTimer refreshTimer_;
    QMenuBar* menuBar_ = nullptr;
    std::unique_ptr<UpdateController> updates_;
    std::unique_ptr<RechargeController> recharge_;
};

}  // namespace pl
