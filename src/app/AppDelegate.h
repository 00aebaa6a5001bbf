#pragma once

#include <QDateTime>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "AccountState.h"
#include "Auth.h"
#include "Env.h"
#include "WindowParts.h"

class QMenuBar;

namespace pl {

class AudioEngine;
class CallController;
class StatusLine;
class RechargeController;
class SecretStore;
class Settings;
class SettingsController;
class UpdateController;

// The client's one controller: it owns the windows and all call and account
// state. Its member functions are defined in one file per concern.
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

    // --- main window (MainWindow.cpp, Cards.cpp) ---
    void buildUI();
    void layoutAll();
    void updateModeUI();
    void modeTap(PillButton* button);
    void txChanged(double value);
    void volChanged(double value);

    // The call, its room and its owner controls (made by launch() or buildUI()).
    CallController& call() { return *call_; }
    // The header's status pill and the room card's tip.
    StatusLine& statusLine() { return *line_; }
    // A call is running (its engine started).
    bool inCall() const;

    // --- account (Account.cpp, AccountWindow.cpp) ---
    void openAccount();
    void renderAccount();
    void doLogin() { doAuth("login"); }
    void doReg() { doAuth("reg"); }
    void doAuth(const QString& op);
    void doRedeem();
    void doChpw();
    void doSetNick();
    void doUploadAv();
    void doPickPreset(int index);
    void doLogout();
    void clearLogin(const QString& why);
    void refreshBrandAvatar();

    MainView ui;
    AccountCard acct;
    AccountState account;
    Auth auth;
    std::vector<QImage> presetImgs;
    AudioEngine& engine() { return engine_; }

    // The application menu: the global menu bar where the desktop has one,
    // and from the window's header everywhere.
    void buildMenu();

private:
    void buildAccountCard();
    void runEnvActions(const EnvActions& env);
    void restoreLogin();
    void onLoginResult(bool ok, const QString& msg, const QString& user, const QString& token,
                       double quota, double used);
    void onRedeemResult(bool ok, const QString& msg, double quota, double used);
    void onChpwResult(bool ok, const QString& msg);
    void onProfile(bool ok, const QString& msg, const QJsonObject& reply);
    // The keychain kept a secret in memory only; for the login, the user is told once.
    void onSecretNotStored(const QString& key);
    void renderPresets(int width);
    // The main window's input-source pop-up was moved by the user.
    void inSrcChanged();

    void wire();
    void status(const QString& text);
    void showTip(const QString& text, const std::optional<QColor>& color = std::nullopt);
    // Runs `work` on the main thread unless this controller is gone by then.
    void onMain(std::function<void()> work);

    Settings& settings_;
    SecretStore& secrets_;
    AudioEngine& engine_;
    std::unique_ptr<StatusLine> line_;
    std::unique_ptr<CallController> call_;
    std::unique_ptr<SettingsController> devices_;
    bool inSrcSyncing_ = false;  // the controller itself is moving the source pop-up
    QTimer refreshTimer_;
    QMenuBar* menuBar_ = nullptr;
    Window* accountWindow_ = nullptr;
    Label* accountLine_ = nullptr;  // "账号 <user>" on the signed-in card
    Label* avatarCaption_ = nullptr;
    std::map<QWidget*, Box*> accountBoxes_;  // field → the box behind it
    bool loginNotKeptSaid_ = false;
    std::unique_ptr<UpdateController> updates_;
    std::unique_ptr<RechargeController> recharge_;
};

}  // namespace pl
