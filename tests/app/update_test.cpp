// The update bar of a client running from a build tree, against releases
// published on the real service: an optional offer, the download refused for
// a missing or wrong digest, and a verified archive that a development build
// does not install.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "Clients.h"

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
    // Rewrites the published digest (empty: removes it).
    void setDigest(const QString& sha) {
        QFile f(QDir(svc.dataDir()).filePath("ver.json"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonObject m = QJsonDocument::fromJson(f.readAll()).object();
        f.close();
        QJsonObject mac = m.value("mac").toObject();
        if (sha.isEmpty())
            mac.remove("sha256");
        else
            mac["sha256"] = sha;
        m["mac"] = mac;
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(m).toJson());
    }
    static bool buttonReads(pl::AppDelegate& d, const QString& text) {
        return waitUntil([&] { return d.ui.upBtn->text() == text; }, 15000);
    }

    QTemporaryDir dir;
    ServiceProcess svc;
};

TEST_F(UpdateBar, OfferedUpdateAndItsDownload) {
    LocalClient c(svc, "me", "none", "none");
    pl::AppDelegate& d = *c.app;
    // The check at start finds 7.38: offered, not forced.
    ASSERT_TRUE(waitUntil([&] { return d.upShown; }, 15000));
    EXPECT_EQ(d.ui.upLabel->text(), "发现新版本 v7.38 · 更稳");
    EXPECT_EQ(d.ui.upBtn->text(), "更新");
    EXPECT_TRUE(d.ui.upBar->isVisible());
    EXPECT_EQ(d.ui.memCard->y(), 100);  // the cards make room for the bar

    setDigest("");
    d.checkUpdate();
    waitUntil([&] { return d.upSHA.isEmpty(); });
    d.ui.upBtn->click();
    EXPECT_TRUE(buttonReads(d, "包校验失败")) << d.ui.upBtn->text().toStdString();

    setDigest(QString(64, '0'));
    d.checkUpdate();
    ASSERT_TRUE(buttonReads(d, "更新"));  // a new offer starts over
    EXPECT_EQ(d.upSHA, QString(64, '0'));
    d.ui.upBtn->click();
    EXPECT_TRUE(buttonReads(d, "包校验失败"));

    // A good archive reaches the install step, where a build tree stops.
    setDigest({});
    ASSERT_EQ(svc.admin({"release", "7.38", "--archive", dir.filePath("ParluneVoice-7.38.zip"),
                         "--notes", "更稳"}),
              0);
    d.checkUpdate();
    ASSERT_TRUE(buttonReads(d, "更新"));
    ASSERT_NE(d.upSHA, QString(64, '0'));
    d.ui.upBtn->click();
    EXPECT_TRUE(buttonReads(d, "开发模式不替换")) << d.ui.upBtn->text().toStdString();
}

}  // namespace
}  // namespace pltest
