#include "AppDelegate.h"

#include <QMenuBar>
#include <QMetaObject>
#include <QThreadPool>

#include "AccountTexts.h"
#include "AudioEngine.h"
#include "InputProbe.h"
#include "Palette.h"
#include "RechargeController.h"
#include "Secrets.h"
#include "Settings.h"
#include "UpdateController.h"
#include "Widgets.h"

namespace pl {

AppDelegate::AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                         QObject* parent)
    : QObject(parent), settings_(settings), secrets_(secrets), engine_(engine) {
    engineQueue_.setMaxThreadCount(1);
    probeTimer_.setInterval(100);
    connect(&probeTimer_, &QTimer::timeout, this, [this] { probeTick(); });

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
    // Engine work under way holds pointers into us; let it finish.
    engineQueue_.waitForDone();
    // The relay member is torn down (its thread joined) before the QObject
    // part, so its late callbacks only post events that die with us. The bus
    // may outlive us.
    // Clearing these waits for a call under way: the send points into our
    // relay, and the bus's send thread runs on into the next call.
    engine_.bus.sender().setLevelListener(nullptr);
    engine_.bus.sender().setPacketSink(nullptr);
    // A card has no parent until its window takes it; then the window owns it.
    if (acct.card && !acct.card->parent()) delete acct.card;
    if (dev.card && !dev.card->parent()) delete dev.card;
    delete menuBar_;
    delete accountWindow_;
    delete settingsWindow_;
    delete ui.window;  // with every widget in it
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

