// Process entry: the application object, the one-instance check, the
// settings and secrets, and the controller. `--screenshot FILE` renders the
// main window into a PNG instead of running the program, for documentation
// and checks without a screen.

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <cstdio>
#include <functional>

#include "AppDelegate.h"
#include "AudioEngine.h"
#include "Constants.h"
#include "Env.h"
#include "Log.h"
#include "Palette.h"
#include "Screenshot.h"
#include "Secrets.h"
#include "Settings.h"
#include "SingleInstance.h"
#include "Widgets.h"

namespace {

struct Options {
    QString screenshot;
    QString window;  // which window --screenshot renders
    int width = 0;
    int height = 0;
};

Options readOptions(const QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(pl::APP_TITLE);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({"screenshot", "Render the main window into a PNG file and quit.", "file"});
    parser.addOption({"width", "Window width for --screenshot.", "pixels"});
    parser.addOption({"height", "Window height for --screenshot.", "pixels"});
    parser.addOption({"window",
                      "Window for --screenshot: main (default), account, settings or recharge. "
                      "With PL_USER and PL_PASS set they show the signed-in face.",
                      "name", "main"});
    parser.process(app);
    Options o;
    o.screenshot = parser.value("screenshot");
    o.width = parser.value("width").toInt();
    o.height = parser.value("height").toInt();
    o.window = parser.value("window");
    return o;
}

int screenshot(pl::AppDelegate& delegate, const Options& options) {
    delegate.buildUI();
    delegate.layoutAll();
    delegate.wire();
    delegate.updateModeUI();
    QWidget* w = delegate.ui.window;
    auto waitFor = [](const std::function<bool()>& done, int ms) {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && !done())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    if (options.window == "account" || options.window == "recharge") {
        const pl::EnvActions env = pl::readEnv(QProcessEnvironment::systemEnvironment());
        if (env.login) {
            delegate.acct.edUser->setText(env.login->user);
            delegate.acct.edPass->setText(env.login->pass);
            delegate.doLogin();
            // Waits for the service's answer (and the preset pictures) or gives up.
            QDeadlineTimer deadline(15000);
            while (!deadline.hasExpired() &&
                   (delegate.account.token.isEmpty() || delegate.presetImgs.empty()) &&
                   delegate.acct.quotaLabel->text() == "登录中…")
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            while (!deadline.hasExpired() && !delegate.account.token.isEmpty() &&
                   delegate.presetImgs.empty())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        if (options.window == "account") {
            delegate.openAccount();
            w = delegate.acct.card->window();
        } else {
            // Signed in, the picture shows a live order for the second plan.
            delegate.openRecharge();
            w = delegate.payUi.win;
            waitFor([&] { return !delegate.payUi.plans->findChildren<pl::PillButton*>().isEmpty(); },
                    10000);
            const auto plans = delegate.payUi.plans->findChildren<pl::PillButton*>();
            if (!delegate.account.token.isEmpty() && plans.size() > 1) {
                plans[1]->click();
                waitFor([&] { return !delegate.payUi.qr->image().isNull(); }, 10000);
            }
        }
    } else if (options.window == "settings") {
        delegate.openSettings();
        w = delegate.dev.card->window();
    } else if (options.window != "main") {
        std::fprintf(stderr, "unknown window: %s\n", options.window.toUtf8().constData());
        return 2;
    }
    if (options.width > 0 || options.height > 0)
        w->resize(options.width > 0 ? options.width : w->width(),
                  options.height > 0 ? options.height : w->height());
    const QString error = pl::saveScreenshot(w, options.screenshot);
    if (error.isEmpty()) return 0;
    std::fprintf(stderr, "screenshot failed: %s\n", error.toUtf8().constData());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(pl::ORG_NAME);
    QApplication::setApplicationName(pl::APP_NAME);
    QApplication::setApplicationDisplayName(pl::APP_TITLE);
    QApplication::setApplicationVersion(pl::APP_VER);
    const Options options = readOptions(app);
    (void)pl::BG();  // the palette is made once, at start
    pl::applyDarkAppearance();

    pl::SingleInstance instance;
    if (options.screenshot.isEmpty() && !instance.claim()) return 0;  // the first one came forward

    pl::log(std::string("start ") + pl::APP_VER);
    pl::Settings settings;
    pl::SecretStore secrets;
    secrets.load();
    pl::AppDelegate delegate(settings, secrets, pl::AudioEngine::shared());
    if (!options.screenshot.isEmpty()) return screenshot(delegate, options);

    instance.onKnock = [&delegate] { delegate.reopen(); };
    delegate.launch(pl::readEnv(QProcessEnvironment::systemEnvironment()));
    const int rc = QApplication::exec();
    if (delegate.call.running) pl::AudioEngine::shared().stop();
    secrets.flush();
    return rc;
}
