/*
 * Checks the shell script that swaps an installed folder for a new one, from the inside out. First
 * come the quoting rules, compared as text and then read back by a real shell; next the exact
 * script lines; last a full replacement carried out on disk. The paths are chosen so that a
 * quoting mistake changes a visible result: a stray file, a harmed decoy folder or a wrong
 * directory tree.
 */
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "Install.h"
#include "QtPrint.h"

namespace {

// The marker text lets a failed comparison tell a missing file from an empty one.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Creates the parent folders as needed. Permissions are set after the data, so the finished file
// may be read-only.
bool write(const QString& path, const QByteArray& data, QFile::Permissions perms) {
    QFile f(path);
    return QDir().mkpath(QFileInfo(path).path()) && f.open(QIODevice::WriteOnly) &&
           f.write(data) == data.size() && f.setPermissions(perms);
}

QStringList tree(const QString& root) {
    QStringList all;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) all << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order, so the list is sorted to be comparable with a fixed one.
    all.sort();
    return all;
}

// Awkward in every way a shell can get a path wrong. "$PL_DECOY" names a
// variable the test sets, so an expansion would hit a folder it watches.
const QString AWKWARD = QStringLiteral("we \"q\" $PL_DECOY it's `x` \\n ; 中");

// Single quotes cannot hold a single quote, so each one closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. An empty string must still give '' or the argument
// would vanish from the command.
TEST(ShellQuote, ExactForm) {
    EXPECT_EQ(pl::shellQuote("/a b"), "'/a b'");
    EXPECT_EQ(pl::shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(pl::shellQuote("''"), "''\\'''\\'''");
    EXPECT_EQ(pl::shellQuote(""), "''");
}

TEST(ShellQuote, ShellReadsBackTheSameBytes) {
    for (const QString& s :
         {AWKWARD, QStringLiteral("$(touch /tmp/pl-pwned)"), QStringLiteral("a\nb"),
          QStringLiteral("'"), QStringLiteral("-n"), QStringLiteral("*"), QStringLiteral("~")}) {
        QProcess sh;
        // With %s as the format, printf copies its argument byte for byte, reading neither
        // backslashes nor a leading -n as instructions, and adds no newline.
        sh.start("/bin/sh", {"-c", QString::fromUtf8("printf %s " + pl::shellQuote(s))});
        ASSERT_TRUE(sh.waitForFinished(30000));
        EXPECT_EQ(sh.readAllStandardOutput(), s.toUtf8()) << s.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists("/tmp/pl-pwned"));
}

// The order matters. The old folder must move away before cp -R, which would otherwise copy the
// new one inside it, and the removal comes last because the work folder holds the copy's source.
TEST(InstallScript, SixLinesInOrder) {
    const pl::WorkDir w{"/tmp/pl_upd_X"};
    const QByteArray s = pl::installScript("/o/it's.app", "/tmp/pl_upd_X/out/N.app", w);
    // A final newline would make split return a seventh, empty element.
    EXPECT_FALSE(s.endsWith('\n'));
    const QList<QByteArray> lines = s.split('\n');
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[0], "sleep 0.6");
    EXPECT_EQ(lines[1], "mv '/o/it'\\''s.app' '/tmp/pl_upd_X/old.app' 2>/dev/null");
    EXPECT_EQ(lines[2], "cp -R '/tmp/pl_upd_X/out/N.app' '/o/it'\\''s.app'");
    EXPECT_EQ(lines[3], "chmod a+x '/o/it'\\''s.app/bin/parlune' 2>/dev/null");
    EXPECT_EQ(lines[4], "nohup '/o/it'\\''s.app/bin/parlune' </dev/null >/dev/null 2>&1 &");
    EXPECT_EQ(lines[5], "rm -rf '/tmp/pl_upd_X' '/tmp/pl_upd_X/old.app' 2>/dev/null");
}

// The whole replacement, for real: an installed folder A and an unpacked B,
// both under awkward names, with the work folder under an awkward temp.
TEST(InstallScript, ReplacesStartsAndCleansUp) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.filePath(AWKWARD);
    const QString decoy = tmp.filePath("decoy");
    const QString bundle = root + "/ParluneVoice.app";
    ASSERT_TRUE(write(decoy + "/keep", "decoy", QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(write(bundle + "/VERSION", "A", QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(write(bundle + "/bin/parlune", "#!/bin/sh\nexit 0\n",
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(write(bundle + "/old-only", "gone after", QFile::ReadOwner));
    const QString temp = root + "/tmp " + AWKWARD;
    ASSERT_TRUE(QDir().mkpath(temp));

    const QByteArray savedTmp = qgetenv("TMPDIR");
    // Qt's temporary path follows TMPDIR, so the variable is changed just around makeWorkDir. The
    // returned WorkDir holds its full path and needs the variable no longer.
    qputenv("TMPDIR", QFile::encodeName(temp));
    const pl::WorkDir work = pl::makeWorkDir();
    qputenv("TMPDIR", savedTmp);
    ASSERT_TRUE(work.ok());
    ASSERT_TRUE(work.dir.startsWith(temp));

    // B's executable lost its x bits (as unpackers can); the script restores
    // them. Started, it records where it runs from.
    const QString fresh = work.out() + "/ParluneVoice.app";
    ASSERT_TRUE(write(fresh + "/VERSION", "B", QFile::ReadOwner | QFile::WriteOwner));
    // The mark is written under a temporary name and then renamed, so the polling loop below
    // cannot see it half written.
    ASSERT_TRUE(write(fresh + "/bin/parlune",
                      "#!/bin/sh\nprintf '%s' \"$0\" > \"$0.started.tmp\" && "
                      "mv \"$0.started.tmp\" \"$0.started\"\n",
                      QFile::ReadOwner | QFile::WriteOwner));
    const QString script = pl::writeInstallScript(bundle, fresh, work);
    ASSERT_EQ(script, work.script());
    ASSERT_EQ(read(script), pl::installScript(bundle, fresh, work));

    QProcess sh;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // If any path were expanded by the shell, PL_DECOY would lead to the decoy folder, whose
    // contents are checked at the end.
    env.insert("PL_DECOY", decoy);
    sh.setProcessEnvironment(env);
    sh.start("/bin/sh", {script});
    ASSERT_TRUE(sh.waitForFinished(60000));
    EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();

    // The new client was started in the background; wait for its mark.
    const QString mark = bundle + "/bin/parlune.started";
    QDeadlineTimer deadline(30000);
    while (!QFileInfo::exists(mark) && !deadline.hasExpired()) QThread::msleep(20);
    // The new client's own $0 must equal the path byte for byte, which shows that the start line
    // was quoted correctly.
    EXPECT_EQ(read(mark), QFile::encodeName(bundle + "/bin/parlune"));

    EXPECT_EQ(read(bundle + "/VERSION"), "B");
    EXPECT_TRUE(QFileInfo(bundle + "/bin/parlune").isExecutable());
    EXPECT_FALSE(QFileInfo::exists(work.dir)) << "work folder and old version removed";
    EXPECT_EQ(read(decoy + "/keep"), "decoy");
    // The exact listing shows a replacement and not a merge: old-only is gone, no second
    // ParluneVoice.app is nested inside, and the temporary folder is left empty.
    EXPECT_EQ(tree(root), QStringList({"ParluneVoice.app", "ParluneVoice.app/VERSION",
                                       "ParluneVoice.app/bin", "ParluneVoice.app/bin/parlune",
                                       "ParluneVoice.app/bin/parlune.started", "tmp " + AWKWARD}));
}

}  // namespace
