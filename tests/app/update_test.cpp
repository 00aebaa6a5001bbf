// The update bar of a client running from a build tree, against releases
// published on the real service: an optional offer, the download refused for
// a missing or wrong digest, and a verified archive that a development build
// does not install.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "Clients.h"
#include "UpdateController.h"

namespace pltest {
namespace {

class UpdateBar : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        const QString zip = dir.filePath("ParluneVoice-7.38.zip");
        QFile f(zip);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("PK\x05\x06" + QByteArray(18, '\0'));  // an empty zip is enough to download
        f.close();
        ASSERT_EQ(svc.admin({"release", "7.38", "--archive", zip, "--notes", "更稳"}), 0);
    }
    // The published digest of the archive, as the manifest gives it.
    QString digest() {
        const auto [status, body] = svc.http("GET", svc.base() + "/api/ver");
        EXPECT_EQ(status, 200);
        return QJsonDocument::fromJson(body)["mac"]["sha256"].toString();
    }
    // Rewrites the digest the manifest gives (empty: none) in the service's
    // storage, as a tampered or broken server would serve it.
    void setDigest(const QString& sha) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "tamper");
            db.setDatabaseName(QDir(svc.dataDir()).filePath("parlune.db"));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(q.prepare("UPDATE releases SET sha256 = ?"));
            q.addBindValue(sha.isEmpty() ? QStringLiteral("") : sha);
            ASSERT_TRUE(q.exec());
            ASSERT_EQ(q.numRowsAffected(), 1);
        }
        QSqlDatabase::removeDatabase("tamper");
    }
    static bool buttonReads(pl::AppDelegate& d, const QString& text) {
        return waitUntil([&] { return d.window().views().upBtn->text() == text; }, 15000);
    }

    QTemporaryDir dir;
    ServiceProcess svc;
};

TEST_F(UpdateBar, OfferedUpdateAndItsDownload) {
    LocalClient c(svc, "me", "none", "none");
    pl::AppDelegate& d = *c.app;
    pl::UpdateController& updates = d.updates();
    // The check at start finds 7.38: offered, not forced.
    ASSERT_TRUE(waitUntil([&] { return d.window().views().upBar->isVisible(); }, 15000));
    EXPECT_TRUE(updates.shown());
    EXPECT_EQ(d.window().views().upLabel->text(), "发现新版本 v7.38 · 更稳");
    EXPECT_EQ(d.window().views().upBtn->text(), "更新");
    EXPECT_EQ(d.window().views().memCard->y(), 100);  // the cards make room for the bar

    // The published archive is verified and reaches the install step, where a
    // build tree stops.
    d.window().views().upBtn->click();
    EXPECT_TRUE(buttonReads(d, "开发模式不替换")) << d.window().views().upBtn->text().toStdString();

    // Each new offer starts over; only the archive's own digest lets it
    // through, in either case of hex digits.
    const QString good = digest();
    ASSERT_EQ(good.size(), 64);
    const struct {
        QString published;
        const char* outcome;
    } cases[] = {
        {QString(), "包校验失败"},  // never installed unchecked
        {QString(64, '0'), "包校验失败"},
        {good.toUpper(), "开发模式不替换"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.published.toStdString());
        setDigest(k.published);
        updates.checkNow();
        ASSERT_TRUE(buttonReads(d, "更新")) << d.window().views().upBtn->text().toStdString();
        EXPECT_EQ(d.window().views().upLabel->text(), "发现新版本 v7.38 · 更稳");
        d.window().views().upBtn->click();
        EXPECT_TRUE(buttonReads(d, k.outcome)) << d.window().views().upBtn->text().toStdString();
    }
}

}  // namespace
}  // namespace pltest
