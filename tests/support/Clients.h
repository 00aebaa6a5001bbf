#pragma once

// Clients for end-to-end tests: `parlune` processes driven by their PL_
// variables, and one controller inside the test process whose widgets the
// test reads. Both run on the private PipeWire graph of scripts/with-pipewire
// against a real service.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AccountController.h"
#include "AppDelegate.h"
#include "MainWindow.h"
#include "CallController.h"
#include "ClientProcess.h"
#include "AudioEngine.h"
#include "Constants.h"
#include "Env.h"
#include "Secrets.h"
#include "ServiceFixture.h"
#include "Settings.h"

namespace pltest {

// The controller of this test process, started as the program starts it.
// Its settings live in the test's private config folder.
struct LocalStart {
    bool freshSettings = true;  // false: a restart keeps what the last run saved
    bool readKeychain = false;  // load the secret store as the program does
};

class LocalClient {
public:
    using Start = LocalStart;

    LocalClient(const ServiceProcess& svc, const QString& name, const QString& input,
                const QString& output, LocalStart how = LocalStart()) {
        qputenv("PL_HOST", "localhost:" + QByteArray::number(svc.port()));
        qputenv("PL_CA", svc.caFile().toUtf8());
        if (how.freshSettings) QSettings(pl::ORG_NAME, pl::APP_NAME).clear();
        settings_ = std::make_unique<pl::Settings>();
        if (how.freshSettings) {
            settings_->setInput(input);
            settings_->setOutput(output);
            settings_->setName(name);
            settings_->sync();
        }
        secrets_ = std::make_unique<pl::SecretStore>([](std::string_view) {});
        if (how.readKeychain) secrets_->load();
        app = std::make_unique<pl::AppDelegate>(*settings_, *secrets_, pl::AudioEngine::shared());
        app->launch(pl::EnvActions{});
    }
    ~LocalClient() {
        if (app->inCall()) {
            app->window().views().btStart->click();
            waitUntil([&] { return !app->call().busy(); }, 10000);
        }
        app.reset();
        secrets_->flush();
        pl::AudioEngine::shared().stop();
    }

    void login(const QString& user, const QString& pass) {
        const pl::AccountCard& card = app->accounts().card();
        card.edUser->setText(user);
        card.edPass->setText(pass);
        card.btLogin->click();
    }
    void join(const QString& room, const QString& pw) {
        app->window().views().edRoom->setText(room);
        app->window().views().edPw->setText(pw);
        app->window().views().btStart->click();
    }
    QString status() const { return app->window().views().statusLabel->text(); }
    QString tip() const { return app->window().views().roomTip->text(); }
    bool waitStatus(const QString& text, int ms = 20000) const {
        return waitUntil([&] { return status() == text; }, ms);
    }
    // Presses a button of the open message box that shows `title`.
    bool answerDialog(const QString& title, const QString& button) {
        QMessageBox* box = nullptr;
        waitUntil(
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->text() == title)
                        box = b;
                return box != nullptr;
            },
            5000);
        if (!box) return false;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) {
                b->click();
                return true;
            }
        return false;
    }

    std::unique_ptr<pl::AppDelegate> app;
    pl::Settings& settings() { return *settings_; }
    pl::SecretStore& secrets() { return *secrets_; }

private:
    std::unique_ptr<pl::Settings> settings_;
    std::unique_ptr<pl::SecretStore> secrets_;
};

}  // namespace pltest
