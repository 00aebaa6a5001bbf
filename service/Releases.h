#pragma once

#include <QString>

#include "Http.h"

namespace pls {

// Client releases: the update manifest DATA/ver.json and the archives under
// DATA/dl/, served as GET /api/ver and GET /dl/<name>.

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

// Copies the archive to DATA/dl/<its name>, then writes the manifest: the
// entry for the client with version, download path, SHA-256 and notes, and
// the oldest version still allowed (minVersion; when empty, the previous
// manifest's, if any).
ReleaseResult publishRelease(const QString& dataDir, const QString& version,
                             const QString& archivePath, const QString& notes,
                             const QString& minVersion);

class Releases {
public:
    explicit Releases(QString dataDir) : dir_(std::move(dataDir)) {}
    void registerRoutes(Router& router);
    // Download paths in the manifest become https://<host>/dl/...
    void setPublicHost(const QString& host) { publicHost_ = host; }

private:
    void manifest(const HttpReply& reply) const;
    void download(const HttpRequest& req, const HttpReply& reply) const;

    QString dir_;
    QString publicHost_;
};

}  // namespace pls
