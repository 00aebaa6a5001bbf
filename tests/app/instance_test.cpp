// One client per user: a second `parlune` started while one runs brings the
// first forward and exits without a window of its own.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "ServiceFixture.h"

namespace {

QProcessEnvironment clientEnv(const QTemporaryDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TMPDIR", dir.path());
    env.insert("XDG_CONFIG_HOME", dir.filePath("cfg"));
    env.insert("PL_LOG", dir.filePath("client.log"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    env.insert("PIPEWIRE_REMOTE", "pl-no-such-daemon");
    return env;
}

QString readLog(const QTemporaryDir& dir) {
    QFile f(dir.filePath("client.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(SingleInstance, SecondLaunchBringsTheFirstForward) {
    QTemporaryDir dir;
    QProcess first;
    first.setProcessEnvironment(clientEnv(dir));
    first.start(PARLUNE_EXE, {});
    ASSERT_TRUE(pltest::waitUntil([&] { return readLog(dir).contains("status 准备就绪"); }, 20000))
        << readLog(dir).toStdString();

    QProcess second;
    second.setProcessEnvironment(clientEnv(dir));
    second.start(PARLUNE_EXE, {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(pltest::waitUntil(
        [&] { return readLog(dir).contains("second launch: main window brought forward"); }));
    // The second one stopped before it started anything of its own.
    EXPECT_EQ(readLog(dir).count("start 7.37"), 1);
    EXPECT_EQ(first.state(), QProcess::Running);

    // Another temp folder is another instance.
    QTemporaryDir other;
    QProcess third;
    third.setProcessEnvironment(clientEnv(other));
    third.start(PARLUNE_EXE, {});
    EXPECT_TRUE(pltest::waitUntil([&] { return readLog(other).contains("status 准备就绪"); }, 20000));
    for (QProcess* p : {&first, &third}) {
        p->terminate();
        p->waitForFinished(10000);
    }
}

}  // namespace
