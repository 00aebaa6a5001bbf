/*
 * Finds, downloads and installs a newer build. A timer or a direct call asks the service for a
 * manifest; an update it names is kept in ver_, url_ and sha_ and put on the bar. A click, or a
 * forced offer by itself, then downloads the archive, and only bytes matching sha_ reach
 * install(). That one unpacks on a pool thread and comes back to the main thread to launch the
 * script and quit. An offer made before showOn() is stored, but its text is not written to the bar
 * later.
 */
#include "UpdateController.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QThreadPool>

#include "Constants.h"
#include "Digest.h"
#include "Install.h"
#include "Log.h"
#include "Manifest.h"
#include "PillButton.h"
#include "Tls.h"
#include "Unpack.h"
#include "Views.h"
#include "Web.h"

namespace pl {

namespace {

constexpr int CHECK_PERIOD_MS = 1800 * 1000;
constexpr int CHECK_TIMEOUT_MS = 8000;
// Qt restarts a transfer timeout whenever bytes move, so this limits a stall, not the length of
// the whole download.
constexpr int DOWNLOAD_TIMEOUT_MS = 10 * 60 * 1000;

}  // namespace

// The network manager is a child of this object, so Qt deletes it along with the controller.
UpdateController::UpdateController(QObject* parent)
    : QObject(parent), web_(new QNetworkAccessManager(this)) {
    periodic_.setInterval(CHECK_PERIOD_MS);
    connect(&periodic_, &QTimer::timeout, this, &UpdateController::checkNow);
}

UpdateController::~UpdateController() = default;

void UpdateController::showOn(Label* text, PillButton* button) {
    text_ = text;
    button_ = button;
    connect(button, &QAbstractButton::clicked, this, &UpdateController::start);
    // The button is as wide as its current title.
    connect(button, &PillButton::titleChanged, this, [this] {
        // While the bar is hidden its button takes no room, so a new title needs no layout.
        if (shown_) emit layoutWanted();
    });
}

void UpdateController::watch() {
    // The timer first fires a full period after start(), hence the direct check.
    checkNow();
    periodic_.start();
}

void UpdateController::checkNow() {
    QNetworkRequest req(QUrl(WEB() + "/api/ver"));
    req.setSslConfiguration(clientTls());
    req.setTransferTimeout(CHECK_TIMEOUT_MS);
    // An answer from the cache could hide a release published since.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = web_->get(req);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // We are inside the reply's own signal; deletion waits for the event loop, so the reply
        // can still be read below.
        reply->deleteLater();
        const std::optional<Manifest> m = parseManifest(reply->readAll());
        if (!m) return;  // no answer, or not one we read: silent
        log(checkLogLine(APP_VER, *m).toStdString());
        const Offer found = decideOffer(*m, APP_VER);
        if (found.kind != Offer::None)
            offer(found.ver, found.url, found.sha256, found.notes, found.kind == Offer::Forced);
    });
}

void UpdateController::offer(const QString& ver, const QString& url, const QString& sha,
                             const QString& notes, bool forced) {
    ver_ = ver;
    url_ = url;
    sha_ = sha.toLower();
    shown_ = true;
    // start() runs here without a click, so a forced offer with an empty url opens the web page at
    // once.
    if (forced) {
        if (text_) text_->setText("当前版本过低，请更新到 v" + ver + " 后继续使用");
        setButton("立即更新");
        emit layoutWanted();
        start();
        return;
    }
    if (text_) text_->setText("发现新版本 v" + ver + (notes.isEmpty() ? QString() : " · " + notes));
    setButton("更新");
    emit layoutWanted();
}

void UpdateController::start() {
    if (url_.isEmpty()) {
        QDesktopServices::openUrl(QUrl(WEB() + "/"));
        return;
    }
    // Strict mode rejects a malformed address instead of repairing it, and a relative one names no
    // host to fetch from.
    const QUrl url(url_, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return;
    setButton("下载中…");
    QNetworkRequest req(url);
    req.setSslConfiguration(clientTls());
    req.setTransferTimeout(DOWNLOAD_TIMEOUT_MS);
    QNetworkReply* reply = web_->get(req);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            log(("update download failed: " + reply->errorString()).toStdString());
            setButton("失败重试");
            return;
        }
        const QByteArray bytes = reply->readAll();
        const QString digest = SHA256Hex(bytes);
        if (!digestMatches(digest, sha_)) {
            // Never installed unchecked, a missing digest included.
            log(("update sha mismatch " + digest + " != " + sha_).toStdString());
            setButton("包校验失败");
            return;
        }
        install(bytes, ver_);
    });
}

void UpdateController::install(const QByteArray& archive, const QString& ver) {
    const std::optional<QString> bundle = runningBundle();
    if (!bundle) {
        setButton("开发模式不替换");
        QDesktopServices::openUrl(QUrl(WEB() + "/"));
        return;
    }
    if (!canReplace(*bundle)) {
        // A folder we may not move would bring the old version back at every start.
        log(("update: cannot replace " + *bundle).toStdString());
        setButton("无法替换（没有写权限）");
        return;
    }
    if (button_) button_->setEnabled(false);  // one install at a time
    // The pool task may outlive the controller; this pointer turns null when that happens and is
    // tested back on the main thread.
    QPointer<UpdateController> self(this);
    const QString target = *bundle;
    // Unpacking may take a while: off the main thread, back for the result.
    QThreadPool::globalInstance()->start([self, archive, ver, target] {
        QString failure;
        QString script;
        const WorkDir work = makeWorkDir();
        QFile file(work.archive());
        // write() returns the bytes taken, or -1, so a short write on a full disk counts as a
        // failure too.
        if (!work.ok() || !file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size()) {
            failure = QStringLiteral("失败重试");
        } else {
            // Closing flushes what is still buffered, so unpack() reads the complete archive.
            file.close();
            const UnpackResult unpacked = unpack(work.archive(), work.out());
            if (!unpacked.ok()) {
                log(("update unpack refused: " + unpacked.detail).toStdString());
                failure = unpacked.error;
            } else {
                script = writeInstallScript(target, unpacked.app, work);
                if (script.isEmpty()) failure = QStringLiteral("失败重试");
            }
        }
        // Widgets may only be touched on the main thread; qApp as the context makes the queued
        // call run there.
        QMetaObject::invokeMethod(
            qApp,
            [self, failure, script, ver] {
                if (!self) return;
                // Enabled again before the result is looked at, so after a failure a click can run
                // start() again on the pending offer.
                if (self->button_) self->button_->setEnabled(true);
                if (!failure.isEmpty()) {
                    self->setButton(failure);
                    return;
                }
                // A detached child does not end with its parent, so the script survives our quit.
                QProcess::startDetached("/bin/sh", {script});
                log(("update to v" + ver + " started, quit now").toStdString());
                QTimer::singleShot(200, qApp, &QCoreApplication::quit);
            },
            Qt::QueuedConnection);
    });
}

void UpdateController::setButton(const QString& caption) {
    // The pointer is null before showOn() and again once the button has been deleted.
    if (button_) button_->setLabel(caption);
}

}  // namespace pl
