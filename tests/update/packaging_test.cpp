/*
 * Runs the real install step and the archive script from the build tree, then uses the results as
 * a user's machine would. The first test installs under an awkward prefix, starts the client and
 * reads the desktop entry back through a small launcher-style parser. The others build a release
 * archive, unpack it with the project's own unpacker, and check that a wrong version argument
 * yields no archive. The tests need a finished build, because the script is told not to make one.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "Constants.h"
#include "QtPrint.h"
#include "Unpack.h"

namespace {

struct Outcome {
    // Stays -1 when a program cannot start, runs past the time limit or crashes, so a comparison
    // with 0 catches these as well as an ordinary failure.
    int code = -1;
    QByteArray out, err;
};

// The default working directory is the root, so a program cannot succeed merely because of files
// beside the test.
Outcome run(const QString& program, const QStringList& args, const QString& cwd = QDir::rootPath()) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("LD_LIBRARY_PATH");  // the installed client must find its libraries alone
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForFinished(300000)) return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// Returns the first line with this key. The added equals sign keeps Name from matching a localised
// Name[zh] line; an absent key gives an empty string.
QString value(const QByteArray& desktop, const QByteArray& key) {
    for (const QByteArray& line : desktop.split('\n'))
        if (line.startsWith(key + '=')) return QString::fromUtf8(line.mid(key.size() + 1));
    return {};
}

// A desktop entry's string escapes (\s \n \t \r \\).
QString unescapeString(const QString& s) {
    QString r;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != u'\\' || i + 1 == s.size()) {
            r += s[i];
            continue;
        }
        const QChar c = s[++i];
        r += c == u's' ? QChar(u' ') : c == u'n' ? QChar(u'\n') : c == u't' ? QChar(u'\t') : c;
    }
    return r;
}

// Splits an Exec value into arguments the way launchers do: double-quoted
// arguments with \" \` \$ \\ escapes, "%%" for "%".
QStringList execArgs(const QString& exec) {
    // Two layers of escaping are undone in order, string escapes first and argument quoting
    // second. For example, "a\\"b" in the entry becomes "a\"b" here, and the loop then reads the
    // single argument a"b.
    const QString s = unescapeString(exec);
    QStringList args;
    QString cur;
    // The flag any remembers that a quote was seen, so "" still yields an empty argument while a
    // run of spaces yields none.
    bool quoted = false, any = false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        // This must come before the quote test, or an escaped quote would end the argument.
        if (quoted && c == u'\\' && i + 1 < s.size()) {
            cur += s[++i];
        } else if (c == u'"') {
            quoted = !quoted;
            any = true;
        } else if (c == u' ' && !quoted) {
            if (any || !cur.isEmpty()) args << cur;
            cur.clear();
            any = false;
        } else if (c == u'%' && i + 1 < s.size() && s[i + 1] == u'%') {
            // The extra increment consumes the second percent sign, so 100%% gives 100%.
            cur += s[++i];
        } else {
            cur += c;
        }
    }
    if (any || !cur.isEmpty()) args << cur;
    return args;
}

TEST(Packaging, InstallGivesARunnableFolderAndADesktopEntry) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The prefix mixes characters that are special to shells, to Exec quoting and, with the
    // percent sign, to desktop field codes.
    const QString prefix = tmp.filePath("pre fix \"q\" $HOME `x` it's 100%");
    const Outcome install = run(PL_CMAKE, {"--install", PL_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.code, 0) << install.err.toStdString();

    const QString app = prefix + "/ParluneVoice.app";
    const QString exe = app + "/bin/parlune";
    ASSERT_TRUE(QFileInfo(exe).isExecutable());
    const Outcome version = run(exe, {"--version"}, tmp.path());
    EXPECT_EQ(version.code, 0) << version.err.toStdString();
    // The leading space makes the whole version match: without it, an output ending in 17.37 would
    // pass for 7.37.
    EXPECT_TRUE(version.out.trimmed().endsWith(QByteArray(" ") + pl::APP_VER))
        << version.out.toStdString();

    QFile entry(prefix + "/share/applications/parlune.desktop");
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray desktop = entry.readAll();
    EXPECT_TRUE(desktop.startsWith("[Desktop Entry]\n"));
    EXPECT_EQ(value(desktop, "Type"), "Application");
    EXPECT_EQ(value(desktop, "Name"), QString::fromUtf8(pl::APP_TITLE));
    // Comparing with a one-element list proves both that the path survives as one argument and
    // that nothing follows it.
    EXPECT_EQ(execArgs(value(desktop, "Exec")), QStringList{exe});
    const QString icon = unescapeString(value(desktop, "Icon"));
    EXPECT_TRUE(icon.startsWith(app + "/")) << icon.toStdString();  // it travels with updates
    QFile svg(icon);
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    EXPECT_TRUE(svg.readAll().contains("<svg"));
}

TEST(Packaging, ReleaseArchiveHoldsTheFolder) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString script = QStringLiteral(PL_SOURCE_DIR) + "/packaging/make-archive";
    const QString zip = tmp.filePath("ParluneVoice-x.zip");
    const Outcome made =
        run(script, {pl::APP_VER, "--build", PL_BUILD_DIR, "--out", zip, "--no-build"});
    ASSERT_EQ(made.code, 0) << made.err.toStdString();
    // Standard output carries the archive's path and nothing else, so another program can read it
    // directly.
    EXPECT_EQ(made.out.trimmed(), QFile::encodeName(zip));

    const pl::UnpackResult r = pl::unpack(zip, tmp.filePath("out"));
    ASSERT_TRUE(r.ok()) << r.detail.toStdString();
    EXPECT_EQ(QFileInfo(r.app).fileName(), "ParluneVoice.app");
    EXPECT_TRUE(QFileInfo(r.app + "/bin/parlune").isExecutable());
    EXPECT_TRUE(QFileInfo::exists(r.app + "/share/icons/hicolor/scalable/apps/parlune.svg"));
    EXPECT_EQ(QDir(r.app).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"bin", "share"}));  // no desktop entry with this machine's paths
    const Outcome version = run(r.app + "/bin/parlune", {"--version"}, tmp.path());
    EXPECT_TRUE(version.out.trimmed().endsWith(QByteArray(" ") + pl::APP_VER));
}

TEST(Packaging, ArchiveOfAnotherVersionIsRefused) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString script = QStringLiteral(PL_SOURCE_DIR) + "/packaging/make-archive";
    const QString zip = tmp.filePath("wrong.zip");
    // In turn: a well-formed version that is not the built one, a malformed one, and none at all,
    // where --build stands in its place. They share one output path, so an archive left by any run
    // is noticed.
    for (const QStringList& args :
         {QStringList{"999.1", "--build", PL_BUILD_DIR, "--out", zip, "--no-build"},
          QStringList{"7.x", "--build", PL_BUILD_DIR, "--out", zip, "--no-build"},
          QStringList{"--build", PL_BUILD_DIR, "--out", zip, "--no-build"}}) {
        const Outcome made = run(script, args);
        EXPECT_NE(made.code, 0) << args.join(' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(zip));
    }
}

}  // namespace
