#include "AppDelegate.h"

#include <QMenuBar>
#include <QMetaObject>

#include "AccountTexts.h"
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
      call_(std::make_unique<CallController>(
          ui, [this] { return devices_->choice(); }, *line_, settings, secrets, engine, account)),
      devices_(std::make_unique<SettingsController>(settings, engine, *call_)) {

    connect(call_.get(), &CallController::needsLogin, this, [this] {
        openAccount();
        say(acct.whoLabel, "创建新房间要先登录（注册免费送 1GB）", PINK());
    });
    connect(call_.get(), &CallController::signedOut, this, &AppDelegate::clearLogin);
    connect(call_.get(), &CallController::ownAvatar, this,
            [this](const QString& av) { account.myAv = av; });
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

    recharge_ = std::make_unique<RechargeController>(
        [this] { return RechargeController::Account{account.token, account.user, account.quotaB}; });
    connect(recharge_.get(), &RechargeController::accountCheckWanted, this, [this] {
        if (!account.token.isEmpty()) auth.me(account.token);
    });
    connect(recharge_.get(), &RechargeController::credited, this, [this](qint64 gb) {
        // Shown at once; the service's own figures follow with the next check.
        account.quotaB += static_cast<double>(gb) * 1073741824.0;
        say(acct.quotaLabel, balanceText(account.quotaB), OKC());
    });
    connect(recharge_.get(), &RechargeController::accountNotice, this,
            [this](const QString& text, const QColor& color) { say(acct.acctMsg, text, color); });
}

AppDelegate::~AppDelegate() {
    // The call goes first: its engine work and transport point into the windows.
    call_.reset();
    devices_.reset();
    // A card has no parent until its window takes it; then the window owns it.
    if (acct.card && !acct.card->parent()) delete acct.card;
    delete menuBar_;
    delete accountWindow_;
    delete ui.window;  // with every widget in it
}

bool AppDelegate::inCall() const { return call_->running(); }

void AppDelegate::inSrcChanged() {
    if (inSrcSyncing_) return;
    devices_->inputSourceChosen(ui.inSrcPopup->currentIndex() == 1);
}

void AppDelegate::status(const QString& text) { line_->status(text); }

void AppDelegate::showTip(const QString& text, const std::optional<QColor>& color) {
    line_->tip(text, color);
}

void AppDelegate::onMain(std::function<void()> work) {
    QPointer<AppDelegate> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, work = std::move(work)] {
            if (self) work();
        },
        Qt::QueuedConnection);
}

}  // namespace pl
