#pragma once

// A `parlune` process for end-to-end tests and measurements, driven by its
// PL_ variables against a real service.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <string>
#include <vector>

#include "ServiceFixture.h"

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

    // A setting the client reads at launch, as if chosen in an earlier run
    // ("pl_frame", "pl_jb", ...); before start().
    void set(const QString& key, const QVariant& value) {
        QSettings ini(dir_.filePath("cfg/Parlune/ParluneVoice.conf"), QSettings::IniFormat);
        ini.setValue(key, value);
    }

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

}  // namespace pltest
