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

#include "AppDelegate.h"
#include "AudioEngine.h"
#include "Constants.h"
#include "Env.h"
#include "Secrets.h"
#include "ServiceFixture.h"
#include "Settings.h"

namespace pltest {

// A `parlune` process with its own settings, temp folder (so it is its own
// single instance), log file and memory-only secrets.
class ClientProcess {
public:
    ClientProcess(const QString& name, const QString& input, const QString& output) {
        QDir().mkpath(dir_.filePath("cfg/Parlune"));
        QDir().mkpath(dir_.filePath("tmp"));
        QSettings ini(dir_.filePath("cfg/Parlune/ParluneVoice.conf"), QSettings::IniFormat);
        ini.setValue("pl_in", input);
        ini.setValue("pl_out", output);
        ini.setValue("pl_name", name);
    }
    ~ClientProcess() { stop(); }

    bool start(const ServiceProcess& svc, const QStringList& vars) {
        QStringList env{"QT_QPA_PLATFORM=offscreen"};
        env << "PL_HOST=localhost:" + QString::number(svc.port()) << "PL_CA=" + svc.caFile()
            << "XDG_CONFIG_HOME=" + dir_.filePath("cfg") << "TMPDIR=" + dir_.filePath("tmp")
            << "PL_LOG=" + logPath() << "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent";
        env << vars;
        // Inherited variables that the lines above set are left out: the
        // first of two equal names would win.
        QStringList inherited;
        for (char** e = environ; *e; ++e) {
            const QString kv = QString::fromLocal8Bit(*e);
            const QString key = kv.section('=', 0, 0) + "=";
            if (std::none_of(env.begin(), env.end(), [&](const QString& v) { return v.startsWith(key); }) &&
                !key.startsWith("PL_"))  // the test's own PL_ settings are not the client's
                inherited << kv;
        }
        env = inherited + env;
        std::vector<std::string> envs, args = {PARLUNE_EXE};
        for (const QString& e : env) envs.push_back(e.toStdString());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = dir_.filePath("out.txt").toStdString();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = posix_spawn(&pid_, PARLUNE_EXE, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    QString logPath() const { return dir_.filePath("client.log"); }
    QString log() const {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool waitLog(const QString& text, int ms = 20000) const {
        return waitUntil([&] { return log().contains(text); }, ms);
    }

private:
    QTemporaryDir dir_;
    pid_t pid_ = 0;
};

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
        if (app->call.running) {
            app->ui.btStart->click();
            waitUntil([&] { return !app->call.busy; }, 10000);
        }
        app.reset();
        secrets_->flush();
        pl::AudioEngine::shared().stop();
    }

    void login(const QString& user, const QString& pass) {
        app->acct.edUser->setText(user);
        app->acct.edPass->setText(pass);
        app->acct.btLogin->click();
    }
    void join(const QString& room, const QString& pw) {
        app->ui.edRoom->setText(room);
        app->ui.edPw->setText(pw);
        app->ui.btStart->click();
    }
    QString status() const { return app->ui.statusLabel->text(); }
    QString tip() const { return app->ui.roomTip->text(); }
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
