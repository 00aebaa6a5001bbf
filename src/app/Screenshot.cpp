#include "Screenshot.h"

#include "CallController.h"
#include "MainWindow.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImageWriter>
#include <QPixmap>
#include <QProcessEnvironment>
#include <cstdio>
#include <functional>

#include "AccountController.h"
#include "AppDelegate.h"
#include "Env.h"
#include "RechargeController.h"
#include "SettingsController.h"

namespace pl {

namespace {

// Runs events until done() holds or ms pass.
void waitFor(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Signs in with PL_USER and PL_PASS, if set, and waits for the answer and the
// preset pictures (or gives up).
void signIn(AppDelegate& d) {
    const EnvActions env = readEnv(QProcessEnvironment::systemEnvironment());
    if (!env.login) return;
    AccountController& a = d.accounts();
    a.card().edUser->setText(env.login->user);
    a.card().edPass->setText(env.login->pass);
    a.login();
    waitFor([&] { return a.card().quotaLabel->text() != "登录中…"; }, 15000);
    waitFor([&] { return a.account().token.isEmpty() || a.presetCount() > 0; }, 10000);
}

QWidget* openRequested(AppDelegate& d, const QString& name) {
    if (name == "main") return &d.window();
    if (name == "settings") {
        d.devices().open();
        return d.devices().window();
    }
    if (name == "account") {
        signIn(d);
        d.accounts().open();
        return d.accounts().card().card->window();
    }
    if (name == "recharge") {
        signIn(d);
        // Signed in, the picture shows a live order for the second plan.
        d.recharge().open();
        QWidget* win = d.recharge().window();
        // Its only buttons are the plans, its only picture the QR code.
        waitFor([&] { return !win->findChildren<PillButton*>().isEmpty(); }, 10000);
        const auto plans = win->findChildren<PillButton*>();
        if (!d.accounts().account().token.isEmpty() && plans.size() > 1) {
            plans[1]->click();
            waitFor([&] { return !win->findChild<ImageView*>()->image().isNull(); }, 10000);
        }
        return win;
    }
    return nullptr;
}

}  // namespace

int takeScreenshot(AppDelegate& delegate, const ShotRequest& request) {
    // The same start as a user's, without the PL_ requests: what the picture
    // shows is what a first start shows.
    delegate.launch(EnvActions{});
    delegate.call().refresh();
    QCoreApplication::processEvents();
    QWidget* w = openRequested(delegate, request.window);
    if (!w) {
        std::fprintf(stderr, "unknown window: %s\n", request.window.toUtf8().constData());
        return 2;
    }
    if (request.width > 0 || request.height > 0)
        w->resize(request.width > 0 ? request.width : w->width(),
                  request.height > 0 ? request.height : w->height());
    const QString error = saveScreenshot(w, request.file);
    if (error.isEmpty()) return 0;
    std::fprintf(stderr, "screenshot failed: %s\n", error.toUtf8().constData());
    return 1;
}

QString saveScreenshot(QWidget* window, const QString& path) {
    const bool shown = window->isVisible();
    if (!shown) {
        // Polished and laid out as if shown, without needing a screen.
        window->setAttribute(Qt::WA_DontShowOnScreen, true);
        window->show();
    }
    const QPixmap shot = window->grab();
    if (!shown) {
        window->hide();
        window->setAttribute(Qt::WA_DontShowOnScreen, false);
    }
    if (shot.isNull()) return QStringLiteral("nothing was drawn");
    QImageWriter writer(path, "png");
    if (!writer.write(shot.toImage())) return writer.errorString();
    return {};
}

}  // namespace pl
