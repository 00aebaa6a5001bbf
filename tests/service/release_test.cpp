// Publishing a client release with the administrator's command and fetching
// the manifest and the archive from the running service.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "ServiceFixture.h"

using pltest::ServiceProcess;

namespace {

// Runs the service as a real process, publishes archives through its admin command and reads them
// back over HTTP, the manifest from /api/ver and the archive from /dl/. The tests on the Release
// fixture share one running service, so what one publishes is still there for the next. The first
// of them therefore needs a service with no release yet, and the later ones use higher versions,
// 8.0 and then 9.0. The upgrade test starts its own service, because its files must be on disk
// before the start.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return path;
}

// The array starts uninitialized, so the loop has to set every byte; bounded(256) yields 0 to 255.
QByteArray randomBytes(int n) {
    QByteArray b(n, Qt::Uninitialized);
    for (char& c : b) c = char(QRandomGenerator::global()->bounded(256));
    return b;
}

// GoogleTest builds a new fixture object for each test, so the temporary folder is fresh every
// time while the static service lives on.
class Release : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        svc = new ServiceProcess();
        ASSERT_TRUE(svc->start());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    // Asks the service anew on each call and ignores the status. A body that is not a JSON object
    // gives an empty one, so lookups come back undefined and the comparison fails without a crash.
    QJsonObject manifest() {
        return QJsonDocument::fromJson(svc->http("GET", svc->base() + "/api/ver").second).object();
    }
    static ServiceProcess* svc;
    QTemporaryDir files;
};

ServiceProcess* Release::svc = nullptr;

}  // namespace

TEST_F(Release, ManifestPointsAtAVerifiableDownload) {
    // Holds only while nothing has been published on the shared service, so this test must stay
    // ahead of the others.
    const auto [none, body] = svc->http("GET", svc->base() + "/api/ver");
    EXPECT_EQ(none, 404);
    EXPECT_FALSE(manifest().contains("mac"));

    const QByteArray archive = randomBytes(300 * 1024);
    const QString path = writeFile(files, "ParluneVoice-7.38.zip", archive);
    QString out;
    ASSERT_EQ(svc->admin({"release", "7.38", "--archive", path, "--notes",
                          QString::fromUtf8("修复断线重连"), "--min", "7.9"},
                         {}, &out),
              0)
        << out.toStdString();
    // Worked out here from the bytes sent, so the command's output and the manifest are both
    // checked against an independent value.
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
    EXPECT_TRUE(out.contains(sha)) << out.toStdString();

    const QJsonObject m = manifest();
    const QJsonObject mac = m.value("mac").toObject();
    EXPECT_EQ(mac.value("ver"), "7.38");
    EXPECT_EQ(mac.value("sha256").toString(), sha);
    EXPECT_EQ(mac.value("notes").toString(), QString::fromUtf8("修复断线重连"));
    // Version parts count as numbers, 9 against 38. As text or as a decimal 7.9 would be the
    // larger, and a minimum above the release is refused, as the 8.1 with --min 8.2 case below
    // shows.
    EXPECT_EQ(m.value("min").toObject().value("mac"), "7.9");  // 7.9 is older than 7.38
    const QString url = mac.value("url").toString();
    EXPECT_EQ(url, QString("https://127.0.0.1:%1/dl/ParluneVoice-7.38.zip").arg(svc->port()));
    const auto [status, got] = svc->http("GET", url);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got, archive);

    // A later release without --min keeps the minimum; the old archive stays.
    const QString next = writeFile(files, "ParluneVoice-7.40.zip", "second");
    // Empty notes are accepted when given explicitly; leaving --notes out is refused in the next
    // test.
    ASSERT_EQ(svc->admin({"release", "7.40", "--archive", next, "--notes", ""}), 0);
    EXPECT_EQ(manifest().value("mac").toObject().value("ver"), "7.40");
    EXPECT_EQ(manifest().value("mac").toObject().value("notes"), "");
    EXPECT_EQ(manifest().value("min").toObject().value("mac"), "7.9");
    EXPECT_EQ(svc->http("GET", url).second, archive);
}

TEST_F(Release, BadReleasesChangeNothing) {
    const QString good = writeFile(files, "pkg.zip", "zip bytes");
    // Same bytes as the good archive, so only the space in the name, or the leading dot in the
    // next one, can cause the refusal.
    const QString badName = writeFile(files, "pkg 1.zip", "zip bytes");
    const QString hidden = writeFile(files, ".pkg.zip", "zip bytes");
    const QString empty = writeFile(files, "empty.zip", "");
    // Sets the known state that each case is compared with. A minimum equal to the release itself
    // is allowed.
    ASSERT_EQ(svc->admin({"release", "8.0", "--archive", good, "--notes", "base", "--min", "8.0"}),
              0);
    struct Case {
        QStringList args;
        // Expected exit code: 2 when the command line is malformed (an option without its value,
        // an unknown option, no version), 1 when it parses but the release is refused, which
        // includes a missing --archive or --notes.
        int code;
    } cases[] = {
        {{"release", "8.1", "--archive", good, "--notes", "x", "--min", "8.2"}, 1},
        {{"release", "8.1", "--archive", good, "--notes", "x", "--min", "eight"}, 1},
        {{"release", "8.x", "--archive", good, "--notes", "x"}, 1},
        {{"release", "8.1.2.3.4", "--archive", good, "--notes", "x"}, 1},
        {{"release", "8.1", "--archive", badName, "--notes", "x"}, 1},
        {{"release", "8.1", "--archive", hidden, "--notes", "x"}, 1},
        {{"release", "8.1", "--archive", empty, "--notes", "x"}, 1},
        {{"release", "8.1", "--archive", files.filePath("missing.zip"), "--notes", "x"}, 1},
        {{"release", "8.1", "--notes", "x"}, 1},
        {{"release", "8.1", "--archive", good}, 1},
        {{"release", "7.99", "--archive", good, "--notes", "x"}, 1},  // older than the minimum
        {{"release", "8.1", "--archive", good, "--notes"}, 2},
        {{"release", "8.1", "--archive", good, "--notes", "x", "--force", "y"}, 2},
        {{"release", "--archive", good, "--notes", "x"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        EXPECT_EQ(svc->admin(c.args), c.code);
        // Checked after every case, so a partial write is pinned to the arguments in the trace.
        // The cases carry notes "x", which would show up against "base".
        EXPECT_EQ(manifest().value("mac").toObject().value("ver"), "8.0");
        EXPECT_EQ(manifest().value("mac").toObject().value("notes"), "base");
    }
}

TEST_F(Release, DownloadsStayInsideTheDownloadFolder) {
    const QString good = writeFile(files, "inside.zip", "zip bytes");
    ASSERT_EQ(svc->admin({"release", "9.0", "--archive", good, "--notes", "n"}), 0);
    // Proves the route serves files, so the 404s below are refusals and not a dead path.
    EXPECT_EQ(svc->http("GET", svc->base() + "/dl/inside.zip").second, "zip bytes");
    // Files of the data folder that a traversal would reach.
    ASSERT_TRUE(QFile::exists(svc->dataDir() + "/parlune.db"));
    // Without these files present, a 404 would prove nothing about traversal.
    ASSERT_TRUE(QFile::exists(svc->dataDir() + "/ca.key"));
    // The escapes decode to separators and dots, so %2e%2e%2fca.key becomes ../ca.key. The last
    // path decodes to inside.zip, a NUL and .txt; code that stops at the NUL would find the
    // published archive.
    for (const char* path :
         {"/dl/..%2Fparlune.db", "/dl/%2e%2e%2fca.key", "/dl/..%2F..%2Fetc%2Fpasswd",
          "/dl/%2Fetc%2Fpasswd", "/dl/.%2E/ca.key", "/dl/nothere.zip", "/dl/inside.zip%00.txt"}) {
        SCOPED_TRACE(path);
        const auto [status, body] = svc->http("GET", svc->base() + path);
        EXPECT_EQ(status, 404);
        // A SQLite database file begins with this word, so its contents would be recognised
        // whatever the status.
        EXPECT_FALSE(body.contains("SQLite")) << body.left(40).toStdString();
    }
}

// A data folder from before releases were stored: its manifest file and
// archive are taken into storage at start, and served as before.
TEST(ReleaseUpgrade, AReleaseKeptInFilesIsTakenIntoStorage) {
    // Not started yet: the data folder is filled first, since the files are taken in at start.
    ServiceProcess svc;
    const QByteArray archive = randomBytes(4000);
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
    ASSERT_TRUE(QDir().mkpath(svc.dataDir() + "/dl"));
    QFile zip(svc.dataDir() + "/dl/ParluneVoice-6.0.zip");
    ASSERT_TRUE(zip.open(QIODevice::WriteOnly));
    zip.write(archive);
    // Closing flushes buffered bytes to disk; the object stays in scope, so the service could
    // otherwise read a short archive.
    zip.close();
    QFile manifest(svc.dataDir() + "/ver.json");
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write(QJsonDocument(QJsonObject{{"mac", QJsonObject{{"ver", "6.0"},
                                                                 {"url", "/dl/ParluneVoice-6.0.zip"},
                                                                 {"sha256", sha},
                                                                 {"notes", "old"}}},
                                             {"min", QJsonObject{{"mac", "5.1"}}}})
                       .toJson());
    manifest.close();
    ASSERT_TRUE(svc.start());
    const QJsonObject m =
        QJsonDocument::fromJson(svc.http("GET", svc.base() + "/api/ver").second).object();
    EXPECT_EQ(m["mac"]["ver"], "6.0");
    EXPECT_EQ(m["mac"]["sha256"], sha);
    EXPECT_EQ(m["mac"]["notes"], "old");
    EXPECT_EQ(m["min"]["mac"], "5.1");
    // The file on disk held only a path, yet the address is used here as the manifest gives it,
    // with no base put in front.
    EXPECT_EQ(svc.http("GET", m["mac"]["url"].toString()).second, archive);
    // The next release keeps the minimum, as it would have.
    QTemporaryDir files;
    const QString next = writeFile(files, "ParluneVoice-6.1.zip", "next");
    // No --min is passed, so the 5.1 expected afterwards can only come from the old manifest file.
    ASSERT_EQ(svc.admin({"release", "6.1", "--archive", next, "--notes", ""}), 0);
    const QJsonObject after =
        QJsonDocument::fromJson(svc.http("GET", svc.base() + "/api/ver").second).object();
    EXPECT_EQ(after["mac"]["ver"], "6.1");
    EXPECT_EQ(after["min"]["mac"], "5.1");
}
