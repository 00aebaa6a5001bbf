#include "AppDelegate.h"

#include "AudioEngine.h"
#include "Secrets.h"
#include "Settings.h"

namespace pl {

AppDelegate::AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                         QObject* parent)
    : QObject(parent), settings_(settings), secrets_(secrets), engine_(engine) {}

AppDelegate::~AppDelegate() {
    delete ui.window;  // with every widget in it
    // The two cards have no parent until a window takes them.
    if (acct.card && !acct.card->parent()) delete acct.card;
    if (dev.card && !dev.card->parent()) delete dev.card;
}

}  // namespace pl
