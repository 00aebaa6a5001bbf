#include "AppDelegate.h"

#include <QMenuBar>

#include "AccountController.h"
#include "AudioEngine.h"
#include "CallController.h"
#include "Palette.h"
#include "RechargeController.h"
#include "Secrets.h"
#include "Settings.h"
#include "SettingsController.h"
#include "StatusLine.h"
#include "UpdateController.h"
#include "Widgets.h"

namespace pl {

AppDelegate::AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                         QObject* parent)
    : QObject(parent),
      settings_(settings),
      secrets_(secrets),
      engine_(engine),
      line_(std::make_unique<StatusLine>(ui)),
      accounts_(std::make_unique<AccountController>(settings, secrets, *line_)),
      call_(std::make_unique<CallController>(ui, [this] { return devices_->choice(); }, *line_,
                                             settings, secrets, engine, accounts_->account())),
      devices_(std::make_unique<SettingsController>(settings, engine, *call_)) {

    connect(call_.get(), &CallController::needsLogin, this,
            [this] { accounts_->openForLogin("创建新房间要先登录（注册免费送 1GB）"); });
    connect(call_.get(), &CallController::signedOut, accounts_.get(),
            &AccountController::clearLogin);
    connect(call_.get(), &CallController::ownAvatar, accounts_.get(),
            &AccountController::setOwnAvatar);
    connect(accounts_.get(), &AccountController::signingOut, this, [this] {
        if (call_->running()) call_->toggle();
    });
    connect(accounts_.get(), &AccountController::nicknameChanged, this,
            [this](const QString& nick) {
                if (ui.edName) ui.edName->setText(nick);
            });
    connect(accounts_.get(), &AccountController::ownAvatarChanged, this,
            &AppDelegate::showBrandAvatar);
    connect(call_.get(), &CallController::ownName, this, [this](const QString& name) {
        ui.edName->setText(name);
        ui.lbName->setText("昵称（来自账号/系统）");
    });
    connect(call_.get(), &CallController::started, this, [this](bool systemInput) {
        inSrcSyncing_ = true;
        ui.inSrcPopup->setCurrentIndex(systemInput ? 1 : 0);
        inSrcSyncing_ = false;
        updateModeUI();
    });

    updates_ = std::make_unique<UpdateController>();
    connect(updates_.get(), &UpdateController::layoutWanted, this, [this] {
        if (ui.window) layoutAll();
    });

    recharge_ = std::make_unique<RechargeController>([this] {
        const AccountState& a = accounts_->account();
        return RechargeController::Account{a.token, a.user, a.quotaB};
    });
    connect(recharge_.get(), &RechargeController::accountCheckWanted, accounts_.get(),
            &AccountController::check);
    // Shown at once; the service's own figures follow with the next check.
    connect(recharge_.get(), &RechargeController::credited, accounts_.get(),
            &AccountController::credit);
    connect(recharge_.get(), &RechargeController::accountNotice, accounts_.get(),
            &AccountController::notice);
    connect(accounts_.get(), &AccountController::rechargeWanted, recharge_.get(),
            &RechargeController::open);
    connect(accounts_.get(), &AccountController::signedIn, this, [this](const QString& user) {
        if (ui.acctBtn) ui.acctBtn->setLabel("账号");
        if (!user.isEmpty()) recharge_->accountChanged();
    });
}

AppDelegate::~AppDelegate() {
    // The call goes first: its engine work and transport point into the windows.
    call_.reset();
    devices_.reset();
    // A card has no parent until its window takes it; then the window owns it.
    delete menuBar_;
    delete ui.window;  // with every widget in it
}

bool AppDelegate::inCall() const { return call_->running(); }

void AppDelegate::inSrcChanged() {
    if (inSrcSyncing_) return;
    devices_->inputSourceChosen(ui.inSrcPopup->currentIndex() == 1);
}

void AppDelegate::status(const QString& text) { line_->status(text); }

}  // namespace pl
