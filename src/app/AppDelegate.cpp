#include "AppDelegate.h"

#include <QMenuBar>
#include <QMetaObject>
#include <QNetworkAccessManager>

#include "AudioEngine.h"
#include "CallController.h"
#include "InputProbe.h"
#include "Palette.h"
#include "Secrets.h"
#include "Settings.h"
#include "StatusLine.h"
#include "Widgets.h"

namespace pl {

AppDelegate::AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                         QObject* parent)
    : QObject(parent),
      settings_(settings),
      secrets_(secrets),
      engine_(engine),
      line_(std::make_unique<StatusLine>(ui)),
      call_(std::make_unique<CallController>(ui, dev, *line_, settings, secrets, engine, account)) {
    web_ = new QNetworkAccessManager(this);  // plans, payments, update checks and downloads
    probeTimer_.setInterval(100);
    connect(&probeTimer_, &QTimer::timeout, this, [this] { probeTick(); });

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
}

AppDelegate::~AppDelegate() {
    // The call goes first: its engine work and transport point into the windows.
    call_.reset();
    // A card has no parent until its window takes it; then the window owns it.
    if (acct.card && !acct.card->parent()) delete acct.card;
    if (dev.card && !dev.card->parent()) delete dev.card;
    delete menuBar_;
    delete accountWindow_;
    delete settingsWindow_;
    delete payUi.win;
    delete ui.window;  // with every widget in it
}

bool AppDelegate::inCall() const { return call_->running(); }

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
