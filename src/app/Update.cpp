// Self-update: the version check, the update bar, the verified download and
// the hand-over to a script that replaces the application folder after we quit.

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QThreadPool>
#include <QTimer>

#include "AppDelegate.h"
#include "Constants.h"
#include "Digest.h"
#include "Install.h"
#include "Log.h"
#include "Manifest.h"
#include "Tls.h"
#include "Unpack.h"
#include "Web.h"

namespace pl {

namespace {

constexpr int CHECK_TIMEOUT_MS = 8000;
// Qt counts this as time without any bytes moving, so a slow download may take longer than ten
// minutes as long as data keeps coming.
constexpr int DOWNLOAD_TIMEOUT_MS = 10 * 60 * 1000;

}  // namespace

void AppDelegate::checkUpdate() {
    QNetworkRequest req(QUrl(WEB() + "/api/ver"));
    req.setSslConfiguration(clientTls());
    req.setTransferTimeout(CHECK_TIMEOUT_MS);
    // A cached answer could hide a new version, so the check goes to the server each time.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = web_->get(req);
    QPointer<AppDelegate> self(this);
    connect(reply, &QNetworkReply::finished, this, [self, reply] {
        reply->deleteLater();
        const std::optional<Manifest> m = parseManifest(reply->readAll());
        if (!m || !self) return;  // no answer, or not one we read: silent
        log(checkLogLine(APP_VER, *m).toStdString());
        const Offer offer = decideOffer(*m, APP_VER);
        if (offer.kind != Offer::None)
            self->showUpdate(offer.ver, offer.url, offer.sha256, offer.notes,
                             offer.kind == Offer::Forced);
    });
}

void AppDelegate::showUpdate(const QString& ver, const QString& url, const QString& sha,
                             const QString& notes, bool forced) {
    // startUpdate() takes no arguments and reads these members, so they are set before the forced
    // branch calls it.
    upVer = ver;
    upURL = url;
    // Hex digits mean the same in either case; one form is kept for the comparison and the log.
    upSHA = sha.toLower();
    upShown = true;
    if (forced) {
        ui.upLabel->setText("当前版本过低，请更新到 v" + ver + " 后继续使用");
        ui.upBtn->setLabel("立即更新");
        layoutAll();
        // A forced update starts downloading without a click. The bar is laid out first, so the
        // progress and any failure label have a place to show.
        startUpdate();
        return;
    }
    ui.upLabel->setText("发现新版本 v" + ver + (notes.isEmpty() ? QString() : " · " + notes));
    ui.upBtn->setLabel("更新");
    layoutAll();
}

void AppDelegate::startUpdate() {
    // An offer without a download address sends the user to the web site instead.
    if (upURL.isEmpty()) {
        QDesktopServices::openUrl(QUrl(WEB() + "/"));
        return;
    }
    const QUrl url(upURL, QUrl::StrictMode);
    // A relative address names no server to ask, so nothing is requested and the button keeps its
    // label.
    if (!url.isValid() || url.isRelative()) return;
    ui.upBtn->setLabel("下载中…");
    QNetworkRequest req(url);
    req.setSslConfiguration(clientTls());
    req.setTransferTimeout(DOWNLOAD_TIMEOUT_MS);
    QNetworkReply* reply = web_->get(req);
    QPointer<AppDelegate> self(this);
    connect(reply, &QNetworkReply::finished, this, [self, reply] {
        reply->deleteLater();
        if (!self) return;
        AppDelegate& d = *self;
        if (reply->error() != QNetworkReply::NoError) {
            log(("update download failed: " + reply->errorString()).toStdString());
            d.ui.upBtn->setLabel("失败重试");
            return;
        }
        // The whole archive stays in memory: the bytes hashed here are the same ones
        // installUpdate() writes to disk.
        const QByteArray bytes = reply->readAll();
        const QString digest = SHA256Hex(bytes);
        if (!digestMatches(digest, d.upSHA)) {
            // Never installed unchecked, a missing digest included.
            log(("update sha mismatch " + digest + " != " + d.upSHA).toStdString());
            d.ui.upBtn->setLabel("包校验失败");
            return;
        }
        d.installUpdate(bytes, d.upVer);
    });
}

void AppDelegate::installUpdate(const QByteArray& archive, const QString& ver) {
    // No value means the program does not run from an application folder that could be replaced;
    // the user gets the web site instead.
    const std::optional<QString> bundle = runningBundle();
    if (!bundle) {
        ui.upBtn->setLabel("开发模式不替换");
        QDesktopServices::openUrl(QUrl(WEB() + "/"));
        return;
    }
    if (!canReplace(*bundle)) {
        // A folder we may not move would bring the old version back at every start.
        log(("update: cannot replace " + *bundle).toStdString());
        ui.upBtn->setLabel("无法替换（没有写权限）");
        return;
    }
    ui.upBtn->setEnabled(false);  // one install at a time
    QPointer<AppDelegate> self(this);
    // Copied, like the archive and version, because the worker runs on after this method has
    // returned.
    const QString target = *bundle;
    // Unpacking may take a while: off the main thread, back for the result.
    QThreadPool::globalInstance()->start([self, archive, ver, target] {
        QString failure;
        QString script;
        const WorkDir work = makeWorkDir();
        QFile file(work.archive());
        // The order matters: the file is opened only if the work folder was made, and written only
        // if it opened. A short write, as on a full disk, counts as a failure too.
        if (!work.ok() || !file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size()) {
            failure = QStringLiteral("失败重试");
        } else {
            // Flushes buffered bytes to disk before unpack() reads the file by its path.
            file.close();
            const UnpackResult unpacked = unpack(work.archive(), work.out());
            if (!unpacked.ok()) {
                log(("update unpack refused: " + unpacked.detail).toStdString());
                failure = unpacked.error;
            } else {
                script = writeInstallScript(target, unpacked.app, work);
                // An empty script path means it could not be written; the failure text then stops
                // the hand-over below.
                if (script.isEmpty()) failure = QStringLiteral("失败重试");
            }
        }
        // qApp lives on the main thread, so the queued call runs there. The worker itself touches
        // no widget and only carries the pointer along, which is tested after the switch.
        QMetaObject::invokeMethod(
            qApp,
            [self, failure, script, ver] {
                if (!self) return;
                // Done on success and failure alike: after a failure the button has to work for
                // another try.
                self->ui.upBtn->setEnabled(true);
                if (!failure.isEmpty()) {
                    self->ui.upBtn->setLabel(failure);
                    return;
                }
                // Detached, so the script outlives this process and can replace the folder after
                // the quit.
                QProcess::startDetached("/bin/sh", {script});
                log(("update to v" + ver + " started, quit now").toStdString());
                // Quits from the event loop a fifth of a second later, once the script has been
                // launched and the log line written.
                QTimer::singleShot(200, qApp, &QCoreApplication::quit);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace pl
