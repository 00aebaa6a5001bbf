#include "Releases.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

namespace pls {
namespace {

// The manifest's key for the client's entry, as the client reads it.
const QString PLATFORM = QStringLiteral("mac");
const QString MANIFEST = QStringLiteral("ver.json");
const QString DOWNLOADS = QStringLiteral("dl");
// A sane bound for what an administrator publishes.
constexpr qint64 MAX_ARCHIVE_BYTES = 1024LL * 1024 * 1024;

QJsonObject readManifest(const QString& dir) {
    QFile f(QDir(dir).filePath(MANIFEST));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

bool validVersion(const QString& v) {
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,6}){0,3}$"));
    return re.match(v).hasMatch();
}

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
    return re.match(name).hasMatch() && !name.contains(QStringLiteral(".."));
}

ReleaseResult publishRelease(const QString& dataDir, const QString& version,
                             const QString& archivePath, const QString& notes,
                             const QString& minVersion) {
    ReleaseResult r;
    auto fail = [&r](const QString& why) {
        r.error = why;
        return r;
    };
    if (!validVersion(version)) return fail(QStringLiteral("invalid version: %1").arg(version));
    QString min = minVersion;
    if (min.isEmpty())
        min = readManifest(dataDir).value("min").toObject().value(PLATFORM).toString();
    if (!min.isEmpty() && !validVersion(min))
        return fail(QStringLiteral("invalid minimum version: %1").arg(min));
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
    const QDir dl(QDir(dataDir).filePath(DOWNLOADS));
    if (!QDir().mkpath(dl.path())) return fail(QStringLiteral("cannot create %1").arg(dl.path()));
    // Written aside and renamed: a download never sees half a file.
    QSaveFile out(dl.filePath(name));
    QCryptographicHash sha(QCryptographicHash::Sha256);
    if (!out.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write %1").arg(out.fileName()));
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() || out.write(chunk) != chunk.size())
            return fail(QStringLiteral("copying the archive failed"));
        sha.addData(chunk);
    }
    if (!out.commit()) return fail(QStringLiteral("cannot write %1").arg(out.fileName()));
    r.sha256 = QString::fromLatin1(sha.result().toHex());
    r.url = QStringLiteral("/%1/%2").arg(DOWNLOADS, name);

    QJsonObject manifest{
        {PLATFORM,
         QJsonObject{{"ver", version}, {"url", r.url}, {"sha256", r.sha256}, {"notes", notes}}}};
    if (!min.isEmpty()) manifest["min"] = QJsonObject{{PLATFORM, min}};
    QSaveFile mf(QDir(dataDir).filePath(MANIFEST));
    if (!mf.open(QIODevice::WriteOnly) ||
        mf.write(QJsonDocument(manifest).toJson(QJsonDocument::Indented)) < 0 || !mf.commit())
        return fail(QStringLiteral("cannot write the manifest"));
    return r;
}

void Releases::registerRoutes(Router& router) {
    router.on("GET", "/api/ver",
              [this](const HttpRequest&, const HttpReply& reply) { manifest(reply); });
    router.onPrefix("GET", "/dl/", [this](const HttpRequest& req, const HttpReply& reply) {
        download(req, reply);
    });
}

void Releases::manifest(const HttpReply& reply) const {
    QJsonObject m = readManifest(dir_);
    if (m.isEmpty())
        return reply(
            HttpResponse::json(QJsonDocument(QJsonObject{{"msg", QStringLiteral("还没有发布版本")}})
                                   .toJson(QJsonDocument::Compact),
                               404));
    // Paths are kept relative on disk so the manifest follows the host.
    QJsonObject entry = m.value(PLATFORM).toObject();
    const QString url = entry.value("url").toString();
    if (url.startsWith(u'/')) {
        entry["url"] = QStringLiteral("https://") + publicHost_ + url;
        m[PLATFORM] = entry;
    }
    reply(HttpResponse::json(QJsonDocument(m).toJson(QJsonDocument::Compact)));
}

void Releases::download(const HttpRequest& req, const HttpReply& reply) const {
    // The path is already percent-decoded: "..%2F" arrives as "../".
    const QString name = req.path.mid(DOWNLOADS.size() + 2);
    if (!validArchiveName(name)) return reply(HttpResponse::text(404, "not found\n"));
    // Opened now: a release published meanwhile replaces the name, not this
    // file, so the reply stays whole.
    auto f = std::make_shared<QFile>(QDir(QDir(dir_).filePath(DOWNLOADS)).filePath(name));
    if (!f->open(QIODevice::ReadOnly)) return reply(HttpResponse::text(404, "not found\n"));
    HttpResponse r;
    r.contentType =
        name.endsWith(QStringLiteral(".zip")) ? "application/zip" : "application/octet-stream";
    r.headers.insert("Content-Disposition", "attachment; filename=\"" + name.toLatin1() + '"');
    r.file = std::move(f);
    reply(r);
}

}  // namespace pls
