#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include "Http.h"

namespace pls {

class Store;

// Client releases: the update manifest and the archives, kept in the store
// (so every node sharing it serves the same) and copied into DATA/dl/ where
// they are served from, as GET /api/ver and GET /dl/<name>.

// Dotted decimal versions such as "7.38" (one to four parts).
bool validVersion(const QString& v);
// -1, 0 or 1 as a is older than, equal to or newer than b, part by part.
int compareVersions(const QString& a, const QString& b);
// A plain file name: letters, digits, ".", "_", "-", not starting with "."
// and without "..", so it can never leave the download folder.
bool validArchiveName(const QString& name);

struct ReleaseResult {
    QString error;  // empty on success
    QString sha256, url;
};

// Stores the archive and makes it the manifest's entry for the client, with
// version, download path, SHA-256 and notes, and the oldest version still
// allowed (minVersion; when empty, the previous release's, if any); then
// copies it to DATA/dl/<its name>.
ReleaseResult publishRelease(Store& store, const QString& dataDir, const QString& version,
                             const QString& archivePath, const QString& notes,
                             const QString& minVersion);

// Data folders from before releases were stored keep theirs in DATA/ver.json
// and DATA/dl/: taken into the store once, while it has no release yet.
bool importFileRelease(Store& store, const QString& dataDir, QString* err);

class Releases : public QObject {
    Q_OBJECT
public:
    // `dbUrl` as the store was opened with: copies are made on a pool thread
    // with a connection of their own.
    Releases(Store& store, QString dataDir, QString dbUrl)
        : store_(store), dir_(std::move(dataDir)), dbUrl_(std::move(dbUrl)) {}
    void registerRoutes(Router& router);
    // Download paths in the manifest become https://<host>/dl/...
    void setPublicHost(const QString& host) { publicHost_ = host; }

private:
    void manifest(const HttpReply& reply) const;
    void download(const HttpRequest& req, const HttpReply& reply);
    void serveFile(const QString& name, const HttpReply& reply) const;
    static bool copyFromStore(const QString& dataDir, const QString& dbUrl, const QString& name,
                              const QString& sha);

    Store& store_;
    QString dir_, dbUrl_;
    QString publicHost_;
    // Archives being copied from the store, with who waits for them.
    QHash<QString, QList<HttpReply>> copying_;
};

}  // namespace pls
