// Start-up after the single-instance check: the window, the wiring, the
// update checks, the refresh timer, the menu, the PL_ requests and the first
// status.

#include <QApplication>
#include <QMenuBar>
#include <QTimer>

#include "AccountController.h"
#include "AppDelegate.h"
#include "CallController.h"
#include "MainWindow.h"
#include "RecordController.h"
#include "AppMenu.h"
#include "AudioEngine.h"
#include "Constants.h"
#include "Log.h"
#include "Palette.h"
#include "Settings.h"
#include "SettingsController.h"
#include "UpdateController.h"

namespace pl {

namespace {

// Two and a half refreshes a second.
constexpr int REFRESH_PERIOD_MS = 400;

}  // namespace

// Wiring comes before the window is shown, and the PL_ requests after it, as they fill its fields
// and start timers. An empty EnvActions, as the screenshot run passes, requests nothing.
void AppDelegate::launch(const EnvActions& env) {
    window_->relayout(updates_->shown());
    wire();
    showTalkMode();
    updates_->watch();

    QPointer<AppDelegate> self(this);
    refreshTimer_.setInterval(REFRESH_PERIOD_MS);
    connect(&refreshTimer_, &QTimer::timeout, this, [self] {
        if (self) self->call_->refresh();
    });
    refreshTimer_.start();

    buildMenu();
    window_->show();
    window_->centre();
    window_->raise();
    window_->activateWindow();
    runEnvActions(env);
    // No capture permission to ask for on a Linux desktop: the sound server
    // decides when the engine starts.
    status("准备就绪，登录后点「开始通话」");
}

void AppDelegate::reopen() {
    log("second launch: main window brought forward");
    // No centring here, unlike in launch(): the window stays where the user put it.
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::buildMenu() {
    // Without a parent the bar belongs to no window.
    menuBar_ = new QMenuBar(nullptr);
    QMenu* menu = menuBar_->addMenu(APP_TITLE);
    menu->addAction(QString("关于 %1").arg(APP_TITLE));
    menu->addSeparator();
    QAction* quit = menu->addAction(QString("退出 %1").arg(APP_TITLE), qApp, &QApplication::quit);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Makes Ctrl+Q work from any of the application's windows, not just the main one.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // Without a global menu bar the shortcut still has to work in the window,
    // and the header opens the same menu.
    window_->addAction(quit);
    const MainView& ui = window_->views();
    new HeaderMenu(menu, ui.mark, {ui.mark, ui.brand, ui.subtitle});
}

void AppDelegate::runEnvActions(const EnvActions& env) {
    QPointer<AppDelegate> self(this);
    // Runs work once on the main thread after the delay, 0.5 giving 500 ms, and drops it if this
    // object is gone by then. Delays count from the call to later(), so nested ones add up.
    auto later = [this, self](double seconds, std::function<void()> work) {
        QTimer::singleShot(static_cast<int>(seconds * 1000), this, [self, work = std::move(work)] {
            if (self) work();
        });
    };
    if (env.room) window_->views().edRoom->setText(*env.room);
    if (env.pw) window_->views().edPw->setText(*env.pw);
    if (env.login) {
        accounts_->card().edUser->setText(env.login->user);
        accounts_->card().edPass->setText(env.login->pass);
        const bool reg = env.login->reg;
        later(0.5, [this, reg] { reg ? accounts_->registerUser() : accounts_->login(); });
        // Takes effect only with a login, and comes 1.7 s after the request at 0.5 s to leave time
        // for the answer.
        if (env.autoStart) later(2.2, [this] { call_->toggle(); });
    }
    if (env.start) later(2.0, [this] { call_->toggle(); });
    if (env.open) {
        const bool account = env.opensAccount();
        const bool probe = env.probe;
        later(0.8, [this, account, probe, later] {
            if (account)
                accounts_->open();
            else
                devices_->open();
            // Nested so that the settings window is open first: the test starts 0.8 + 0.6 = 1.4 s
            // after launch.
            if (probe) later(0.6, [this] { devices_->toggleProbe(); });
        });
    }
    // Later than both call starts above, at 2.0 and 2.2 s.
    if (env.mute)
        later(4.8, [this] {
            engine_.bus.sender().setTalkMode(Sender::TalkMode::Mute);
            showTalkMode();
        });
    // Set without delay, so it is in place before the earliest timed call start.
    if (env.record) record_->recordEveryCallInto(*env.record);
    if (env.ctl) {
        // A copy, because env is only a reference and may be gone when the timer fires.
        const QString act = *env.ctl;
        later(7.0, [this, act] { call_->hostControlHook(act); });
    }
}

void AppDelegate::wire() {
    call_->wire();
    // Queued, so restore() runs from the event loop and not in the middle of the start-up steps.
    QMetaObject::invokeMethod(accounts_.get(), &AccountController::restore, Qt::QueuedConnection);
}

}  // namespace pl
