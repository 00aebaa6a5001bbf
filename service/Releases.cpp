/*
 * Publishes client archives and serves them over HTTP, with the store as the authority and the
 * download folder as this node's cache. publishRelease() and importFileRelease() put an archive
 * into the store and leave a checksum file beside the local copy. download() compares that
 * checksum with the store's: on a match it serves the local file, otherwise a pool thread rebuilds
 * the copy while the askers wait in copying_. That list has no lock, so requests must arrive on
 * the application object's thread, where the finished copy is reported.
 */
#include "Releases.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThreadPool>

#include "Store.h"

namespace pls {
namespace {

// The manifest's key for the client's entry, as the client reads it.
const QString PLATFORM = QStringLiteral("mac");
const QString MANIFEST = QStringLiteral("ver.json");
// Both a folder name and a part of the URL. registerRoutes() spells "/dl/" out, so the two must be
// changed together.
const QString DOWNLOADS = QStringLiteral("dl");
// A sane bound for what an administrator publishes.
constexpr qint64 MAX_ARCHIVE_BYTES = 1024LL * 1024 * 1024;

// A missing, unreadable or malformed file gives an empty object, which importFileRelease() takes
// as nothing to import.
QJsonObject readManifest(const QString& dir) {
    QFile f(QDir(dir).filePath(MANIFEST));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

// One to four groups of one to six digits: "7.38" passes, "7." and "1.2.3.4.5" do not. The digit
// limit also keeps each part well within what compareVersions() can convert.
bool validVersion(const QString& v) {
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,6}){0,3}$"));
    return re.match(v).hasMatch();
}

// Parts are compared as numbers, so "7.38" is newer than "7.4" (38 > 4). A part that one side
// lacks counts as 0, which makes "7.3" equal to "7.3.0"; text that is not a number counts as 0
// too, so validate first.
int compareVersions(const QString& a, const QString& b) {
    const QStringList pa = a.split(u'.', Qt::SkipEmptyParts);
    const QStringList pb = b.split(u'.', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const long long x = pa.value(i).toLongLong(), y = pb.value(i).toLongLong();
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool validArchiveName(const QString& name) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    // Dots are allowed after the first character, so the pattern alone would accept "a..b"; the
    // second test refuses it.
    return re.match(name).hasMatch() && !name.contains(QStringLiteral(".."));
}

namespace {

// The archive's SHA-256 as last written into the download folder, kept
// beside it: a cached copy is served only while it matches the store's.
QString cachedSha(const QDir& dl, const QString& name) {
    QFile f(dl.filePath(name + QStringLiteral(".sha256")));
    // trimmed() drops the newline that writeCachedSha() adds. Without a file the result is empty
    // and matches no stored checksum, so the copy is made anew.
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed()) : QString();
}

bool writeCachedSha(const QDir& dl, const QString& name, const QString& sha) {
    QSaveFile f(dl.filePath(name + QStringLiteral(".sha256")));
    return f.open(QIODevice::WriteOnly) && f.write(sha.toLatin1() + '\n') > 0 && f.commit();
}

}  // namespace

// All checks come before the store is touched, so a refused release changes nothing. Once the
// store has accepted it the result is a success, even if the local copy fails.
ReleaseResult publishRelease(Store& store, const QString& dataDir, const QString& version,
                             const QString& archivePath, const QString& notes,
                             const QString& minVersion) {
    ReleaseResult r;
    auto fail = [&r](const QString& why) {
        r.error = why;
        return r;
    };
    if (!validVersion(version)) return fail(QStringLiteral("invalid version: %1").arg(version));
    QString min = minVersion;
    if (min.isEmpty()) {
        if (const std::optional<ReleaseEntry> before = store.currentRelease()) min = before->minVer;
    }
    if (!min.isEmpty() && !validVersion(min))
        return fail(QStringLiteral("invalid minimum version: %1").arg(min));
    // This covers an inherited minimum as well: with 7.40 carried over from the previous release,
    // publishing 7.38 without a minimum of its own is refused.
    if (!min.isEmpty() && compareVersions(min, version) > 0)
        return fail(
            QStringLiteral("minimum version %1 is newer than the release %2").arg(min, version));
    const QString name = QFileInfo(archivePath).fileName();
    if (!validArchiveName(name))
        return fail(
            QStringLiteral("archive name must be letters, digits, '.', '_' or '-': %1").arg(name));

    QFile in(archivePath);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(archivePath));
    if (in.size() == 0 || in.size() > MAX_ARCHIVE_BYTES)
        return fail(QStringLiteral("archive must hold 1 byte to 1 GiB"));
    // Into the store first, for every node; then this node's own copy.
    ReleaseEntry entry{version, name, {}, notes, min};
    QString why;
    if (!store.publishRelease(entry, in, &why)) return fail(why);
    // The entry was built with an empty checksum; this relies on the store having filled it in.
    r.sha256 = entry.sha256;
    r.url = QStringLiteral("/%1/%2").arg(DOWNLOADS, name);
    const QDir dl(QDir(dataDir).filePath(DOWNLOADS));
    // The store was given this same open file to read, so go back to the start before copying it.
    in.seek(0);
    // Written aside and renamed: a download never sees half a file. A copy
    // that cannot be made here is made again from the store when asked for.
    QSaveFile out(dl.filePath(name));
    bool copied = QDir().mkpath(dl.path()) && out.open(QIODevice::WriteOnly);
    while (copied && !in.atEnd()) {
        // An empty chunk before the end means a read error. It ends the loop with `copied` false,
        // commit() is skipped, and QSaveFile discards what was written, leaving an earlier file in
        // place.
        const QByteArray chunk = in.read(1 << 20);
        copied = !chunk.isEmpty() && out.write(chunk) == chunk.size();
    }
    // The checksum goes last. Written first, it would vouch for the old archive if the commit then
    // failed.
    if (copied && out.commit()) writeCachedSha(dl, name, r.sha256);
    return r;
}

// Returns true also when there is nothing to do: the store already has a release, or the manifest
// has no entry. False means that an entry was found but could not be taken over.
bool importFileRelease(Store& store, const QString& dataDir, QString* err) {
    if (store.currentRelease()) return true;
    const QJsonObject manifest = readManifest(dataDir);
    const QJsonObject entry = manifest.value(PLATFORM).toObject();
    if (entry.isEmpty()) return true;
    // Only the last part of the URL is kept, so "/dl/app.zip" gives "app.zip". The name is checked
    // below before the path is opened.
    const QString name = entry.value("url").toString().section(u'/', -1);
    const QString path = QDir(QDir(dataDir).filePath(DOWNLOADS)).filePath(name);
    QFile in(path);
    if (!validArchiveName(name) || !in.open(QIODevice::ReadOnly)) {
        if (err) *err = QStringLiteral("the release in %1 has no archive at %2").arg(MANIFEST, path);
        return false;
    }
    ReleaseEntry e{entry.value("ver").toString(), name, {}, entry.value("notes").toString(),
                   manifest.value("min").toObject().value(PLATFORM).toString()};
    if (!store.publishRelease(e, in, err)) return false;
    // The archive already lies in the download folder, so it needs only its checksum beside it to
    // count as a current copy.
    writeCachedSha(QDir(QDir(dataDir).filePath(DOWNLOADS)), name, e.sha256);
    return true;
}

void Releases::registerRoutes(Router& router) {
    router.on("GET", "/api/ver",
              [this](const HttpRequest&, const HttpReply& reply) { manifest(reply); });
    router.onPrefix("GET", "/dl/", [this](const HttpRequest& req, const HttpReply& reply) {
        download(req, reply);
    });
}

void Releases::manifest(const HttpReply& reply) const {
    const std::optional<ReleaseEntry> r = store_.currentRelease();
    if (!r) {
        // None found means none published only if the database answered.
        const bool busy = !store_.reachable();
        const QString msg = busy ? QStringLiteral("服务器忙，请稍后再试")
                                 : QStringLiteral("还没有发布版本");
        return reply(HttpResponse::json(
            QJsonDocument(QJsonObject{{"msg", msg}}).toJson(QJsonDocument::Compact),
            busy ? 503 : 404));
    }
    const QString url =
        QStringLiteral("https://%1/%2/%3").arg(publicHost_, DOWNLOADS, r->archive);
    QJsonObject m{{PLATFORM, QJsonObject{{"ver", r->ver},
                                         {"url", url},
                                         {"sha256", r->sha256},
                                         {"notes", r->notes}}}};
    // Left out when there is no minimum. The nesting is the one importFileRelease() reads from a
    // manifest file.
    if (!r->minVer.isEmpty()) m["min"] = QJsonObject{{PLATFORM, r->minVer}};
    reply(HttpResponse::json(QJsonDocument(m).toJson(QJsonDocument::Compact)));
}

void Releases::download(const HttpRequest& req, const HttpReply& reply) {
    // The path is already percent-decoded: "..%2F" arrives as "../".
    const QString name = req.path.mid(DOWNLOADS.size() + 2);
    if (!validArchiveName(name)) return reply(HttpResponse::text(404, "not found\n"));
    const QDir dl(QDir(dir_).filePath(DOWNLOADS));
    const QString sha = store_.releaseArchiveSha(name);
    // Not in the store: a file put here before releases were stored.
    if (sha.isEmpty() || cachedSha(dl, name) == sha) return serveFile(name, reply);
    // Published from another node, or again under the same name: this
    // node's copy is made from the store first (once, for every asker).
    auto& waiting = copying_[name];
    waiting.push_back(reply);
    // The first asker makes the list one long and goes on to start the copy; later ones only join
    // the list and are answered with it.
    if (waiting.size() > 1) return;
    QPointer<Releases> self(this);
    // The task gets copies of the strings and does not touch the object from the pool thread.
    // `self` is looked at only back on the application's thread, as the object may be gone by
    // then.
    QThreadPool::globalInstance()->start([self, dir = dir_, db = dbUrl_, name, sha] {
        const bool ok = copyFromStore(dir, db, name, sha);
        QMetaObject::invokeMethod(
            qApp,
            [self, name, ok] {
                if (!self) return;
                // The entry is removed before anyone is answered, so after a failure the next
                // request starts a fresh copy.
                const QList<HttpReply> replies = self->copying_.take(name);
                for (const HttpReply& r : replies) {
                    if (ok) self->serveFile(name, r);
                    else r(HttpResponse::text(503, "the download is not available now\n"));
                }
            },
            Qt::QueuedConnection);
    });
}

bool Releases::copyFromStore(const QString& dataDir, const QString& dbUrl, const QString& name,
                             const QString& sha) {
    // Its own connection: this runs on a pool thread.
    Store store(dataDir, dbUrl);
    if (!store.ok()) return false;
    const QDir dl(QDir(dataDir).filePath(DOWNLOADS));
    QSaveFile out(dl.filePath(name));
    if (!QDir().mkpath(dl.path()) || !out.open(QIODevice::WriteOnly)) return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const bool read = store.readReleaseArchive(name, [&](const QByteArray& piece) {
        hash.addData(piece);
        return out.write(piece) == piece.size();
    });
    // The checksum is compared before the commit, so a damaged or outdated read never replaces the
    // file in place. toHex() writes lower-case digits, and the stored checksum must have the same
    // form to match.
    if (!read || QString::fromLatin1(hash.result().toHex()) != sha || !out.commit()) return false;
    return writeCachedSha(dl, name, sha);
}

// The name goes into a path and a header unchanged, so callers must have passed it through
// validArchiveName(), as download() does.
void Releases::serveFile(const QString& name, const HttpReply& reply) const {
    // Opened now: a release published meanwhile replaces the name, not this
    // file, so the reply stays whole.
    auto f = std::make_shared<QFile>(QDir(QDir(dir_).filePath(DOWNLOADS)).filePath(name));
    if (!f->open(QIODevice::ReadOnly)) return reply(HttpResponse::text(404, "not found\n"));
    HttpResponse r;
    r.contentType =
        name.endsWith(QStringLiteral(".zip")) ? "application/zip" : "application/octet-stream";
    // The permitted characters include no quotes and are all ASCII, so the name needs no escaping
    // and toLatin1() loses nothing.
    r.headers.insert("Content-Disposition", "attachment; filename=\"" + name.toLatin1() + '"');
    r.file = std::move(f);
    reply(r);
}

}  // namespace pls
