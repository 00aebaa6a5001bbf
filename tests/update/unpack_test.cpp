/*
 * Runs pl::unpack on archives written on the spot and checks both the result it returns and the
 * files it leaves on disk. Each test gets its own temporary folder from the fixture, puts an
 * archive at one path in it and unpacks towards a second. The helpers tree and read turn the disk
 * into plain values, so a test can compare names and contents before and after. A refusal has to
 * show in the result and on disk alike.
 */
#include "Unpack.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "ArchiveMaker.h"
#include "QtPrint.h"

namespace {

using namespace pltest;

// Every path under root with its kind, so "nothing else was written" is one
// comparison.
QStringList tree(const QString& root) {
    QStringList all;
    // Hidden and System make dot files, fifos and dangling links show up too. Links are listed but
    // not entered, as FollowSymlinks is not given.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QFileInfo fi(p);
        // The link test comes first because isDir() follows links: a link to a folder would
        // otherwise be marked "/" instead of "@".
        all << QDir(root).relativeFilePath(p) + (fi.isSymLink() ? "@" : fi.isDir() ? "/" : "");
    }
    // The iterator promises no order, so sorting is what makes two lists comparable.
    all.sort();
    return all;
}

// A file that can't be opened reads as "<missing>", which keeps it apart from an empty one.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A sandbox: "top" stands for the world outside; the archive and "work/out"
// lie inside it, as the private work folder would.
class Unpack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        top = QDir(tmp.path()).filePath("top");
        // Only the parent of out is made here. Tests that expect out not to exist after a refusal
        // rely on this.
        ASSERT_TRUE(QDir().mkpath(top + "/work"));
        ASSERT_TRUE(QDir().mkpath(top + "/victim"));
        // Overwriting this file would not change the list from tree(), so its contents are
        // compared separately.
        QFile v(top + "/victim/keep");
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
        v.write("original");
        v.close();
        archive = top + "/work/pkg.zip";
        out = top + "/work/out";
    }
    QTemporaryDir tmp;
    QString top, archive, out;
};

// share/ has no entry of its own, yet it must exist after unpacking. Both links are relative to
// the folder they lie in and stay inside the app.
const std::vector<Item> GOOD = {
    dir("ParluneVoice.app/"),
    dir("ParluneVoice.app/bin/"),
    file("ParluneVoice.app/bin/parlune", "#!/bin/sh\necho B\n", 0755),
    file("ParluneVoice.app/share/readme", "data", 0644),
    softLink("ParluneVoice.app/bin/parlune-link", "parlune"),
    softLink("ParluneVoice.app/share/up", "../bin/parlune"),
};

TEST_F(Unpack, GoodArchiveKeepsContentsExecBitsAndLinks) {
    for (Format format : {Format::Zip, Format::TarGz}) {
        SCOPED_TRACE(format == Format::Zip ? "zip" : "tar.gz");
        // Without this the second format could pass on files left by the first.
        QDir(out).removeRecursively();
        ASSERT_TRUE(makeArchive(archive, GOOD, format));
        const pl::UnpackResult r = pl::unpack(archive, out);
        ASSERT_TRUE(r.ok()) << r.detail.toStdString();
        // canonicalFilePath() is empty for a missing path, so this must come after unpack. It also
        // resolves links in the temp path, as r.app is expected to.
        EXPECT_EQ(r.app, QFileInfo(out).canonicalFilePath() + "/ParluneVoice.app");
        const QFileInfo exe(r.app + "/bin/parlune");
        EXPECT_TRUE(exe.isExecutable());
        EXPECT_FALSE(QFileInfo(r.app + "/share/readme").isExecutable());
        EXPECT_EQ(read(exe.filePath()), "#!/bin/sh\necho B\n");
        // symLinkTarget() gives an absolute path: "../bin/parlune" seen from share/ is bin/parlune
        // in the app.
        EXPECT_EQ(QFileInfo(r.app + "/share/up").symLinkTarget(), exe.filePath());
        EXPECT_EQ(read(r.app + "/bin/parlune-link"), "#!/bin/sh\necho B\n");
        EXPECT_EQ(tree(out),
                  QStringList({"ParluneVoice.app/", "ParluneVoice.app/bin/",
                               "ParluneVoice.app/bin/parlune", "ParluneVoice.app/bin/parlune-link@",
                               "ParluneVoice.app/share/", "ParluneVoice.app/share/readme",
                               "ParluneVoice.app/share/up@"}));
    }
}

TEST_F(Unpack, SetIdAndWorldWriteBitsAreDropped) {
    // 06777 is set-user-ID (04000) and set-group-ID (02000) on top of 0777.
    ASSERT_TRUE(makeArchive(archive, {file("A.app/bin/parlune", "x", 06777)}));
    const pl::UnpackResult r = pl::unpack(archive, out);
    ASSERT_TRUE(r.ok()) << r.detail.toStdString();
    const auto perms = QFileInfo(r.app + "/bin/parlune").permissions();
    EXPECT_TRUE(perms & QFile::ExeOther);
    EXPECT_FALSE(perms & QFile::WriteOther);
    EXPECT_FALSE(perms & QFile::WriteGroup);
    EXPECT_EQ(QFileInfo(r.app + "/bin/parlune").isExecutable(), true);
    // QFile's permission flags have no set-ID bits, so the raw mode is read with stat.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(r.app + "/bin/parlune").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
}

TEST_F(Unpack, FirstAppFolderInArchiveOrder) {
    struct Case {
        std::vector<Item> items;
        const char* app;  // "" for none
    } cases[] = {
        {{file("B.app/x"), file("A.app/x")}, "B.app"},
        {{dir("Z.app"), file("A.app/x")}, "Z.app"},       // an empty folder counts
        {{file("notes.app"), file("A.app/x")}, "A.app"},  // a file named .app does not
        {{file("./C.app/bin/parlune")}, "C.app"},
        {{file("dist/D.app/bin/parlune")}, ""},  // only the top level counts
        {{file(".app/x")}, ""},
        {{file("readme.txt")}, ""},
        {{}, ""},
    };
    // Order in the archive decides, not the alphabet: B.app listed before A.app wins. A leading
    // "./" is ignored, and a bare ".app" does not count as an app.
    for (const auto& c : cases) {
        QDir(out).removeRecursively();
        ASSERT_TRUE(makeArchive(archive, c.items));
        const pl::UnpackResult r = pl::unpack(archive, out);
        if (*c.app) {
            ASSERT_TRUE(r.ok()) << c.app << ": " << r.detail.toStdString();
            EXPECT_EQ(QFileInfo(r.app).fileName(), c.app);
            EXPECT_TRUE(QFileInfo(r.app).isDir());
        } else {
            EXPECT_EQ(r.error, QStringLiteral("包内容不对"));
            EXPECT_EQ(r.app, "");
            EXPECT_FALSE(QFileInfo::exists(out)) << "nothing unpacked without an .app";
        }
    }
}

TEST_F(Unpack, NotAnArchive) {
    QFile f(archive);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html>404</html>");
    f.close();
    // A file that is no archive and a path with no file must both end in the same error.
    for (const QString& path : {archive, top + "/work/missing.zip"}) {
        const pl::UnpackResult r = pl::unpack(path, out);
        EXPECT_EQ(r.error, QStringLiteral("包内容不对"));
        EXPECT_FALSE(r.detail.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(out));
    }
}

// Each archive would, unpacked naively into work/out, write or point into
// "victim" or beside "work". It must be refused whole: not even its harmless
// first entry is written.
TEST_F(Unpack, HostileArchivesWriteNothing) {
    // It also gives each archive a valid app folder. Without one, the archive would be refused
    // with the same error for lacking an app, and the case would prove nothing.
    const Item harmless = file("ParluneVoice.app/bin/parlune", "x", 0755);
    // Paths are to be read from work/out. In "dot-dot deep" the three ".." climb from
    // ParluneVoice.app to out, work and top, which ends at victim/keep. In "symlink chain out",
    // "../q/.." shortened as text stays at out; only following q shows that it leaves.
    struct Case {
        const char* name;
        std::vector<Item> items;
        Format format = Format::Zip;
    } cases[] = {
        {"dot-dot", {harmless, file("../x", "evil")}},
        {"dot-dot deep", {harmless, file("ParluneVoice.app/../../../victim/keep", "evil")}},
        {"absolute", {harmless, file(QFile::encodeName(top + "/victim/abs"), "evil")}},
        {"symlink out then through it",
         {harmless, softLink("ParluneVoice.app/v", "../../victim"),
          file("ParluneVoice.app/v/keep", "evil")}},
        {"file through a link listed later",
         {harmless, file("ParluneVoice.app/v/keep", "evil"),
          softLink("ParluneVoice.app/v", "../../victim")},
         Format::TarGz},
        {"absolute symlink", {harmless, softLink("ParluneVoice.app/etc", "/etc")}},
        {"symlink out alone", {harmless, softLink("ParluneVoice.app/up", "../../..")}},
        {"symlink chain out",  // q is ".", so q/.. is the parent of out
         {harmless, softLink("q", "."), softLink("ParluneVoice.app/p", "../q/..")}},
        {"through an inside link",
         {harmless, softLink("ParluneVoice.app/l", "bin"), file("ParluneVoice.app/l/other", "x")}},
        {"hard link out",
         {harmless, hardLink("ParluneVoice.app/h", "../../victim/keep")},
         Format::TarGz},
        {"hard link absolute",
         {harmless, hardLink("ParluneVoice.app/h", "/etc/passwd")},
         Format::TarGz},
        {"hard link to a link",
         {harmless, softLink("ParluneVoice.app/s", "bin"),
          hardLink("ParluneVoice.app/h", "ParluneVoice.app/s")},
         Format::TarGz},
        {"hard link to a later file",
         {harmless, hardLink("ParluneVoice.app/h", "ParluneVoice.app/later"),
          file("ParluneVoice.app/later", "x")},
         Format::TarGz},
        {"fifo", {harmless, {"ParluneVoice.app/fifo", Item::Fifo, {}, 0644, {}}}, Format::TarGz},
    };
    const QStringList before = tree(top);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(out).removeRecursively();
        ASSERT_TRUE(makeArchive(archive, c.items, c.format));
        // Taken once the archive is written, so the archive itself is not counted as a change.
        const QStringList withArchive = tree(top);
        const pl::UnpackResult r = pl::unpack(archive, out);
        EXPECT_EQ(r.error, QStringLiteral("包内容不对"));
        EXPECT_FALSE(r.detail.isEmpty());
        EXPECT_EQ(tree(top), withArchive);
        EXPECT_EQ(read(top + "/victim/keep"), "original");
        // The archive was not there when "before" was taken, so it must go for the last comparison
        // to hold.
        QFile::remove(archive);
    }
    EXPECT_EQ(tree(top), before);
}

// libarchive's own guard refuses absolute paths that pass a symbolic link;
// the output folder is resolved first, so a temp folder reached through a
// link still works.
TEST_F(Unpack, OutputFolderBehindALink) {
    // alias/out and work/out are now the same folder, so the result can be looked up through out.
    ASSERT_TRUE(QFile::link(top + "/work", top + "/alias"));
    ASSERT_TRUE(makeArchive(archive, GOOD));
    const pl::UnpackResult r = pl::unpack(archive, top + "/alias/out");
    ASSERT_TRUE(r.ok()) << r.detail.toStdString();
    EXPECT_TRUE(QFileInfo(out + "/ParluneVoice.app/bin/parlune").isExecutable());
}

// A link that already sits in the output folder is not followed either.
TEST_F(Unpack, ExistingLinkInOutputIsNotFollowed) {
    ASSERT_TRUE(QDir().mkpath(out));
    // The link has the app folder's name, so following it would put the entry
    // "ParluneVoice.app/keep" onto victim/keep. The archive holds no link itself.
    ASSERT_TRUE(QFile::link(top + "/victim", out + "/ParluneVoice.app"));
    ASSERT_TRUE(makeArchive(archive, {file("ParluneVoice.app/keep", "evil")}));
    const pl::UnpackResult r = pl::unpack(archive, out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(read(top + "/victim/keep"), "original");
}

}  // namespace
