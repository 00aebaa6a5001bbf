// Process entry: the application object, the one-instance check, the
// settings and secrets, and the controller. `--screenshot FILE` renders a
// window into a PNG instead of running the program, for documentation and
// checks without a screen.

#include <QApplication>
#include <QCommandLineParser>
#include <QProcessEnvironment>
#include <cstdio>
#include <cstring>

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
    pl::ShotRequest shot;  // no file: run the program
};

Options readOptions(const QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(pl::APP_TITLE);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({"screenshot", "Render a window into a PNG file and quit.", "file"});
    parser.addOption({"width", "Window width for --screenshot.", "pixels"});
    parser.addOption({"height", "Window height for --screenshot.", "pixels"});
    parser.addOption({"window",
                      "Window for --screenshot: main (default), account, settings or recharge. "
                      "With PL_USER and PL_PASS set they show the signed-in face.",
                      "name", "main"});
    parser.process(app);
    Options o;
    o.shot.file = parser.value("screenshot");
    o.shot.width = parser.value("width").toInt();
    o.shot.height = parser.value("height").toInt();
    o.shot.window = parser.value("window");
    return o;
}

// A picture is drawn offscreen, the same on any desktop, and shows no window.
void offscreenForScreenshots(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--screenshot") == 0 ||
            std::strncmp(argv[i], "--screenshot=", 13) == 0) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            return;
        }
}

}  // namespace

int main(int argc, char** argv) {
    offscreenForScreenshots(argc, argv);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(pl::ORG_NAME);
    QApplication::setApplicationName(pl::APP_NAME);
    QApplication::setApplicationDisplayName(pl::APP_TITLE);
    QApplication::setApplicationVersion(pl::APP_VER);
    const Options options = readOptions(app);
    (void)pl::BG();  // the palette is made once, at start
    pl::applyDarkAppearance();

    pl::SingleInstance instance;
    if (options.shot.file.isEmpty() && !instance.claim()) return 0;  // the first one came forward

    pl::log(std::string("start ") + pl::APP_VER);
    pl::Settings settings;
    pl::SecretStore secrets;
    secrets.load();
    pl::AppDelegate delegate(settings, secrets, pl::AudioEngine::shared());
    if (!options.shot.file.isEmpty()) return pl::takeScreenshot(delegate, options.shot);

    instance.onKnock = [&delegate] { delegate.reopen(); };
    delegate.launch(pl::readEnv(QProcessEnvironment::systemEnvironment()));
    const int rc = QApplication::exec();
    if (delegate.inCall()) pl::AudioEngine::shared().stop();
    secrets.flush();
    return rc;
}
