#include "AppDelegate.h"

#include <QMenuBar>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QThreadPool>

#include "AudioEngine.h"
#include "InputProbe.h"
#include "Secrets.h"
#include "Settings.h"

namespace pl {

AppDelegate::AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                         QObject* parent)
    : QObject(parent), settings_(settings), secrets_(secrets), engine_(engine) {
    engineQueue_.setMaxThreadCount(1);
    web_ = new QNetworkAccessManager(this);  // plans, payments, update checks and downloads
    probeTimer_.setInterval(100);
    connect(&probeTimer_, &QTimer::timeout, this, [this] { probeTick(); });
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
    delete payUi.win;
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

