// Process entry. This build brings up the client's configuration, secrets and
// log and reports them; the windows, the call and the audio devices are not
// part of it yet.

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStringList>
#include <cstdio>

#include "Constants.h"
#include "Env.h"
#include "FrameCodec.h"
#include "Log.h"
#include "Palette.h"
#include "Secrets.h"
#include "Settings.h"
#include "Web.h"

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
}

QStringList envRequests(const pl::EnvActions& e) {
    QStringList out;
    if (e.room) out << "PL_ROOM";
    if (e.pw) out << "PL_PW";
    if (e.login) out << (e.login->reg ? "PL_USER+PL_PASS (register)" : "PL_USER+PL_PASS");
    if (e.autoStart) out << "PL_AUTO";
    if (e.start) out << "PL_START";
    if (e.open) out << (e.opensAccount() ? "PL_OPEN=acct" : "PL_OPEN");
    if (e.probe) out << "PL_PROBE";
    if (e.mute) out << "PL_MUTE";
    if (e.ctl) out << "PL_CTL=" + *e.ctl;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(pl::ORG_NAME);
    QCoreApplication::setApplicationName(pl::APP_NAME);
    QCoreApplication::setApplicationVersion(pl::APP_VER);
    (void)pl::BG();  // the palette is made once, at start

    pl::log(std::string("start ") + pl::APP_VER);
    pl::Settings settings;
    pl::SecretStore secrets;
    secrets.load();
    const pl::EnvActions env = pl::readEnv(QProcessEnvironment::systemEnvironment());

    static const char* kFormats[] = {"16bit", "24bit", "32bit 浮点", "64bit 浮点"};
    say(QString("ParluneVoice %1").arg(pl::APP_VER));
    say("service:   " + pl::WEB() +
        (pl::extraCaFile().isEmpty() ? "" : "  (extra CA " + pl::extraCaFile() + ")"));
    say(QString("log:       ") + pl::LOG);
    say("settings:  " + QSettings(pl::ORG_NAME, pl::APP_NAME).fileName());
    say(QString("room:      %1 as %2").arg(settings.room(), settings.name()));
    say(QString("audio:     in %1, out %2, %3 at %4 Hz, gain %5 %, volume %6 %")
            .arg(settings.input(), settings.output(), kFormats[settings.format()])
            .arg(pl::rateForIndex(settings.sampleRate()))
            .arg(settings.gain())
            .arg(settings.volume()));
    say(QString("secrets:   %1; room password %2, login %3")
            .arg(secrets.memoryOnly() ? "memory only (no keychain answered)" : "keychain",
                 secrets.value(pl::KEY_ROOM_PW).isEmpty() ? "not saved" : "saved",
                 secrets.value(pl::KEY_TOKEN).isEmpty() ? "not saved" : "saved"));
    const QStringList requests = envRequests(env);
    say("env:       " + (requests.isEmpty() ? QString("no PL_ requests") : requests.join(", ")));
    say("This build has the configuration, the log and the audio core; the windows and calls come "
        "next.");
    secrets.flush();
    return 0;
}
