#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace pls {

struct CertPaths {
    QString caCert;
    QString serverCert;
    QString serverKey;
};

// Makes sure DIR holds a private CA (ca.pem, ca.key) and a server certificate
// it signed (server.pem, server.key) for localhost, 127.0.0.1, ::1 and each of
// extraNames (an IP address when it parses as one, else a DNS name). Existing
// files are kept as they are; when only the CA pair exists the server pair is
// issued from it, so clients that already trust the CA keep working. Keys are
// written mode 0600. On failure returns nullopt and sets *err (if given).
std::optional<CertPaths> ensureLocalCertificates(const QString& dir, const QStringList& extraNames,
                                                 QString* err);

}  // namespace pls
