/*
 * Checks the questions an update asks before it touches the disk: which application folder the
 * program runs from, whether that folder can be replaced, and where the temporary work goes. The
 * path cases are pure string inputs and need no such folders to exist. The work folder and
 * permission cases use real directories and look at the results through the file system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "Install.h"
#include "QtPrint.h"

namespace {

TEST(RunningBundle, Table) {
    struct Case {
        QString exe;
        const char* bundle;  // "" for none
    } cases[] = {
        {"/opt/x/ParluneVoice.app/bin/parlune", "/opt/x/ParluneVoice.app"},
        {"/home/a b/$x/it's \"q\"/ParluneVoice.app/bin/parlune",
         "/home/a b/$x/it's \"q\"/ParluneVoice.app"},
        {"/opt/Renamed.app/bin/parlune", "/opt/Renamed.app"},  // a renamed copy still updates
        {"/opt/x/ParluneVoice.app/bin/../bin/parlune", "/opt/x/ParluneVoice.app"},
        {"/opt/x//ParluneVoice.app/bin//parlune", "/opt/x/ParluneVoice.app"},
        {"/work/main/build/src/parlune", ""},  // a build tree: development mode
        {"/opt/x/ParluneVoice.app/parlune", ""},
        {"/opt/x/ParluneVoice.app/lib/parlune", ""},
        {"/opt/x/ParluneVoice.app/bin/sub/parlune", ""},
        {"/opt/x/ParluneVoice.apps/bin/parlune", ""},
        {"/opt/x/.app/bin/parlune", ""},
        {"/bin/parlune", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto got = pl::runningBundle(c.exe);
        // An empty expected string marks a path that must give no bundle. ASSERT guards the
        // dereference of the optional that follows.
        if (*c.bundle) {
            ASSERT_TRUE(got) << c.exe.toStdString();
            EXPECT_EQ(*got, QString::fromUtf8(c.bundle));
        } else {
            EXPECT_FALSE(got) << c.exe.toStdString() << " -> " << got.value_or("").toStdString();
        }
    }
}

TEST(RunningBundle, RelativePathIsMadeAbsolute) {
    // The expected value is built from the current directory, so the test holds wherever it is
    // started.
    const auto got = pl::runningBundle("ParluneVoice.app/bin/parlune");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, QDir::current().filePath("ParluneVoice.app"));
}

TEST(RunningBundle, ThisTestIsNotInABundle) {
    int argc = 1;
    char name[] = "update_bundle_test";
    char* argv[] = {name, nullptr};
    // Qt needs an application object before it can report the executable's path. It keeps
    // references to argc and argv, so both are declared first and outlive it.
    QCoreApplication app(argc, argv);
    ASSERT_TRUE(QCoreApplication::applicationFilePath().endsWith("/update_bundle_test"));
    EXPECT_FALSE(pl::runningBundle());
}

TEST(WorkDir, PrivateAndUnpredictable) {
    // Both folders exist at the same time, so equal names would mean one update could walk into
    // another's files.
    const pl::WorkDir a = pl::makeWorkDir();
    const pl::WorkDir b = pl::makeWorkDir();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.dir, b.dir);
    for (const pl::WorkDir& w : {a, b}) {
        EXPECT_EQ(QFileInfo(w.dir).path(), QDir::tempPath());
        EXPECT_TRUE(QFileInfo(w.dir).fileName().startsWith("pl_upd_"));
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR
        // check below.
        ASSERT_EQ(::lstat(QFile::encodeName(w.dir).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits; what remains must be exactly 0700, with nothing for
        // group or others.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::getuid());
        // Every file of the install, the old folder included, lies inside.
        for (const QString& p : {w.archive(), w.out(), w.script(), w.aside()})
            EXPECT_EQ(QFileInfo(p).path(), w.dir) << p.toStdString();
        EXPECT_TRUE(QDir(w.dir).removeRecursively());
    }
}

TEST(CanReplace, NeedsAWritableFolderInAWritableFolder) {
    QTemporaryDir tmp;
    const QString parent = tmp.filePath("parent"), bundle = parent + "/ParluneVoice.app";
    ASSERT_TRUE(QDir().mkpath(bundle));
    // A plain file that carries the .app suffix: the name alone must not be enough.
    QFile file(parent + "/File.app");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(pl::canReplace(bundle));
    EXPECT_FALSE(pl::canReplace(parent + "/Missing.app"));
    EXPECT_FALSE(pl::canReplace(file.fileName()));
    if (::geteuid() == 0) return;  // root may write into read-only folders
    // The bundle itself stays writable, but moving it away changes an entry in its parent, which
    // now has no write bit.
    ASSERT_TRUE(QFile::setPermissions(parent, QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_FALSE(pl::canReplace(bundle));
    // Write access comes back so that QTemporaryDir can delete the tree when it goes out of scope.
    QFile::setPermissions(parent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace
