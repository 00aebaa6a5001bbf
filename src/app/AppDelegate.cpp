/*
 * Creates the main window and the controllers for account, call, devices, recording, updates and
 * recharging, and joins them through signals. User actions go from the window's widgets to a
 * controller, and results come back to the window or pass to another controller through the
 * connections made here. The window comes first because several of the others work on its views.
 * Some controllers hold references to others, so the order of creation and of teardown both
 * matter.
 */
#include "AppDelegate.h"

#include <QMenuBar>

#include "AccountController.h"
#include "AudioEngine.h"
#include "CallController.h"
#include "Constants.h"
#include "MainWindow.h"
#include "Palette.h"
#include "RechargeController.h"
#include "RecordController.h"
#include "Secrets.h"
#include "Settings.h"
#include "SettingsController.h"
#include "StatusLine.h"
#include "UpdateController.h"
#include "Widgets.h"

namespace pl {

namespace {

// Runs while the constructor is still initialising its members, before any window exists, so it
// works from its arguments alone. The room password comes from the secret store, the rest from the
// settings. Whether system sound is the input is read from the saved input's prefix.
MainWindowStart startOf(const Settings& settings, const SecretStore& secrets) {
    MainWindowStart s;
    s.room = settings.room();
    s.password = secrets.value(KEY_ROOM_PW);
    s.name = settings.name();
    s.gainPercent = settings.gain();
    s.volumePercent = settings.volume();
    s.systemInput = settings.input().startsWith("电脑声音");
    s.mixSelf = settings.mixSelf();
    return s;
}

}  // namespace

// The call needs the device choice and the device controller needs the call. The lambda breaks
// that circle by looking up devices_ only when it is called, so the call must not ask for a choice
// while being constructed. Members are initialised in the order the class declares them, not the
// order written here, and that order must keep window_ before line_, and accounts_ before call_.
AppDelegate::AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                         QObject* parent)
    : QObject(parent),
      settings_(settings),
      secrets_(secrets),
      engine_(engine),
      window_(std::make_unique<MainWindow>(startOf(settings, secrets))),
      line_(std::make_unique<StatusLine>(window_->views())),
      accounts_(std::make_unique<AccountController>(settings, secrets, *line_)),
      call_(std::make_unique<CallController>(window_->views(), [this] { return devices_->choice(); }, *line_,
                                             settings, secrets, engine, accounts_->account())),
      devices_(std::make_unique<SettingsController>(settings, engine, *call_)),
      record_(std::make_unique<RecordController>(window_->views(), settings,
                                                 engine.bus.mixer().tap())) {
    const MainView& ui = window_->views();

    connect(call_.get(), &CallController::needsLogin, this,
            [this] { accounts_->openForLogin("创建新房间要先登录（注册免费送 1GB）"); });
    connect(call_.get(), &CallController::signedOut, accounts_.get(),
            &AccountController::clearLogin);
    connect(call_.get(), &CallController::ownAvatar, accounts_.get(),
            &AccountController::setOwnAvatar);
    // toggle() is also what the start button triggers, so it is called only for a running call.
    // The slot runs inside the emit, before logout() clears the token.
    connect(accounts_.get(), &AccountController::signingOut, this, [this] {
        if (call_->running()) call_->toggle();
    });
    // ui is captured by copy, so the lambda keeps its own set of widget pointers after this
    // constructor's local reference is gone.
    connect(accounts_.get(), &AccountController::nicknameChanged, this,
            [ui](const QString& nick) { ui.edName->setText(nick); });
    connect(accounts_.get(), &AccountController::ownAvatarChanged, window_.get(),
            &MainWindow::showOwnPicture);
    connect(call_.get(), &CallController::ownName, this, [ui](const QString& name) {
        ui.edName->setText(name);
        ui.lbName->setText("昵称（来自账号/系统）");
    });
    // The call reports which input it really started with, and the window's controls are brought
    // into line with it.
    connect(call_.get(), &CallController::started, this, [this](bool systemInput) {
        window_->showInputSource(systemInput);
        showTalkMode();
    });

    // What the user does in the main window.
    connect(ui.btStart, &QAbstractButton::clicked, call_.get(), &CallController::toggle);
    connect(ui.btInvite, &QAbstractButton::clicked, call_.get(), &CallController::doInvite);
    connect(ui.dissolveBtn, &QAbstractButton::clicked, call_.get(), &CallController::doDissolve);
    connect(ui.kickBtn, &QAbstractButton::clicked, call_.get(), &CallController::kickMenuTap);
    connect(ui.seatBoard, &SeatBoard::seatTapped, call_.get(), &CallController::seatTapped);
    connect(ui.seatBoard, &SeatBoard::seatMenuWanted, call_.get(), &CallController::showSeatMenu);
    connect(ui.acctBtn, &QAbstractButton::clicked, accounts_.get(), &AccountController::open);
    connect(ui.setBtn, &QAbstractButton::clicked, devices_.get(), &SettingsController::open);
    connect(window_.get(), &MainWindow::inputSourceChosen, devices_.get(),
            &SettingsController::inputSourceChosen);
    // The mode is set on the sender first; showTalkMode() then reads it back from there.
    connect(window_.get(), &MainWindow::talkModeChosen, this, [this](bool free) {
        engine_.bus.sender().setTalkMode(free ? Sender::TalkMode::Free : Sender::TalkMode::Mute);
        showTalkMode();
    });
    // Sliders report percent while the engine takes a factor: 150 becomes 1.5.
    connect(window_.get(), &MainWindow::sendGainMoved, this, [this](double percent) {
        engine_.bus.sender().setGain(static_cast<float>(percent / 100.0));
    });
    connect(window_.get(), &MainWindow::volumeMoved, this, [this](double percent) {
        engine_.volume().store(static_cast<float>(percent / 100.0));
    });
    // The room's mix node, for streaming software.
    engine_.bus.mixer().tap().setNodeIncludesOwn(settings_.mixSelf());
    // Saved at once for the next start and also applied to the running mixer, so the switch takes
    // effect during a call.
    connect(window_.get(), &MainWindow::mixSelfChosen, this, [this](bool on) {
        settings_.setMixSelf(on);
        settings_.sync();
        engine_.bus.mixer().tap().setNodeIncludesOwn(on);
    });

    // Recording follows the call.
    connect(call_.get(), &CallController::callStarted, record_.get(),
            &RecordController::callStarted);
    connect(call_.get(), &CallController::callEnded, record_.get(), &RecordController::callEnded);
    // Passes the current room on with each membership change, so the recorder's names follow
    // people joining and leaving.
    connect(call_.get(), &CallController::membersChanged, this,
            [this] { record_->namesFrom(call_->room()); });
    connect(ui.recBtn, &QAbstractButton::clicked, record_.get(), &RecordController::toggle);
    connect(ui.recOpen, &QAbstractButton::clicked, record_.get(), &RecordController::openFolder);

    connect(window_.get(), &Window::resized, this, [this] { window_->relayout(updates_->shown()); });
    accounts_->setMainWindow(window_.get());
    devices_->buildCard();

    updates_ = std::make_unique<UpdateController>();
    updates_->showOn(ui.upLabel, ui.upBtn);
    connect(updates_.get(), &UpdateController::layoutWanted, this,
            [this] { window_->relayout(updates_->shown()); });

    // The account is looked up each time it is asked for, so the recharge window sees a login or
    // logout that happened after this point.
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
    // This also fires when a saved login is validated, so the recharge side hears of it at startup
    // as well as after a typed login.
    connect(accounts_.get(), &AccountController::signedIn, this, [this](const QString& user) {
        window_->views().acctBtn->setLabel("账号");
        if (!user.isEmpty()) recharge_->accountChanged();
    });
    // The first layout has to wait until here, because shown() needs updates_ to exist.
    window_->relayout(updates_->shown());
    showTalkMode();
}

// The controllers are released by hand because they point at one another; what remains, the main
// window included, goes with the members afterwards.
AppDelegate::~AppDelegate() {
    // The recording ends before the call it follows.
    record_.reset();
    // The call goes first: its engine work and transport point into the windows.
    call_.reset();
    devices_.reset();
    // The call was given a reference to the account state held in here, so this may go only after
    // call_ is gone.
    accounts_.reset();
    delete menuBar_;
}

bool AppDelegate::inCall() const { return call_->running(); }

// Takes the mode from the sender instead of a parameter, so the window shows what is really in
// force at startup, when a call starts and after a switch. The muted notice appears only during a
// call.
void AppDelegate::showTalkMode() {
    const bool free = engine_.bus.sender().talkMode() == Sender::TalkMode::Free;
    window_->showTalkMode(free);
    if (!free && call_->running()) status("闭麦中（只收不发）");
}

void AppDelegate::status(const QString& text) { line_->status(text); }

}  // namespace pl
