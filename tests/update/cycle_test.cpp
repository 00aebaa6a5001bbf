// The whole self-update: an installed client of this version, a newer
// release published on the service (an archive whose `parlune` leaves a
// marker when started), and the client replacing its own folder — named with
// a space, a double quote, a dollar sign and a single quote — and starting
// the new version from it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "ArchiveMaker.h"
#include "ServiceFixture.h"

namespace {

QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        prefix = tmp.filePath("my \"apps\" $HOME it's");
        QProcess install;
        install.start(PL_CMAKE, {"--install", PL_BUILD_DIR, "--prefix", prefix, "--component", "app"});
        ASSERT_TRUE(install.waitForFinished(120000));
        ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
        bundle = prefix + "/ParluneVoice.app";
        ASSERT_TRUE(QFile::exists(bundle + "/bin/parlune"));
        ASSERT_TRUE(svc.start());
    }

    // Publishes version `ver` whose parlune writes "<ver> started" into $PL_TEST_MARKER.
    void release(const QString& ver, const QStringList& extra = {}) {
        const QString zip = tmp.filePath("ParluneVoice-" + ver + ".zip");
        const QByteArray script =
            "#!/bin/sh\necho \"" + ver.toUtf8() + " started from $0\" > \"$PL_TEST_MARKER\"\n";
        ASSERT_TRUE(pltest::makeArchive(zip,
                                        {pltest::dir("ParluneVoice.app/"),
                                         pltest::dir("ParluneVoice.app/bin/"),
                                         pltest::file("ParluneVoice.app/bin/parlune", script, 0755)},
                                        pltest::Format::Zip));
        QString out;
        ASSERT_EQ(svc.admin(QStringList{"release", ver, "--archive", zip, "--notes", "更稳"} + extra,
                            {}, &out),
                  0)
            << out.toStdString();
    }

    QProcessEnvironment clientEnv() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PL_HOST", "localhost:" + QString::number(svc.port()));
        env.insert("PL_CA", svc.caFile());
        env.insert("TMPDIR", tmp.path());
        env.insert("XDG_CONFIG_HOME", tmp.filePath("cfg"));
        env.insert("PL_LOG", tmp.filePath("client.log"));
        env.insert("PL_TEST_MARKER", tmp.filePath("marker"));
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        env.insert("PIPEWIRE_REMOTE", "pl-no-such-daemon");
        return env;
    }

    QTemporaryDir tmp;
    QString prefix, bundle;
    pltest::ServiceProcess svc;
};

TEST_F(SelfUpdate, AForcedReleaseReplacesTheFolderAndStartsTheNewVersion) {
    release("7.38", {"--min", "7.38"});
    QProcess client;
    client.setProcessEnvironment(clientEnv());
    client.start(bundle + "/bin/parlune", {});
    // The check at start forces the update: download, verify, unpack, quit.
    ASSERT_TRUE(client.waitForFinished(60000)) << readFile(tmp.filePath("client.log")).toStdString();
    EXPECT_EQ(client.exitCode(), 0);
    const QString log = readFile(tmp.filePath("client.log"));
    EXPECT_TRUE(log.contains("update check: cur=7.37 remote=7.38 min=7.38")) << log.toStdString();
    EXPECT_TRUE(log.contains("update to v7.38 started, quit now")) << log.toStdString();

    // The script waits for us, swaps the folder and starts the new parlune there.
    ASSERT_TRUE(pltest::waitUntil([&] { return QFile::exists(tmp.filePath("marker")); }, 15000));
    EXPECT_EQ(readFile(tmp.filePath("marker")).trimmed(),
              "7.38 started from " + bundle + "/bin/parlune");
    EXPECT_TRUE(readFile(bundle + "/bin/parlune").contains("7.38 started"));
    EXPECT_TRUE(QFileInfo(bundle + "/bin/parlune").isExecutable());
    // The work folder, with the old version in it, is cleaned away.
    EXPECT_TRUE(pltest::waitUntil([&] {
        return QDir(tmp.path()).entryList({"pl_upd_*"}, QDir::Dirs | QDir::Hidden).isEmpty();
    }));
}

TEST_F(SelfUpdate, RefusedArchivesLeaveTheInstallAlone) {
    const QByteArray before = [&] {
        QFile f(bundle + "/bin/parlune");
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // A release whose archive holds no application folder.
    const QString zip = tmp.filePath("bad.zip");
    ASSERT_TRUE(pltest::makeArchive(zip, {pltest::file("readme.txt", "nothing here")},
                                    pltest::Format::Zip));
    ASSERT_EQ(svc.admin({"release", "7.39", "--archive", zip, "--notes", "x", "--min", "7.39"}), 0);
    QProcess client;
    client.setProcessEnvironment(clientEnv());
    client.start(bundle + "/bin/parlune", {});
    ASSERT_TRUE(pltest::waitUntil(
        [&] { return readFile(tmp.filePath("client.log")).contains("update unpack refused"); },
        30000))
        << readFile(tmp.filePath("client.log")).toStdString();
    EXPECT_EQ(client.state(), QProcess::Running);  // it keeps running the old version
    client.terminate();
    client.waitForFinished(10000);
    QFile f(bundle + "/bin/parlune");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    EXPECT_FALSE(QFile::exists(tmp.filePath("marker")));
}

}  // namespace
