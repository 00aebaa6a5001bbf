/*
 * Starts from Qt's default TLS configuration and adds the certificates of an optional PEM file,
 * read again on each call; if the file yields none, that is logged and the defaults are returned.
 */
#include "Tls.h"

#include <QFile>
#include <QSslCertificate>

#include "Log.h"
#include "Web.h"

namespace pl {

QSslConfiguration clientTls() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QString ca = extraCaFile();
    if (ca.isEmpty()) return tls;
    QFile f(ca);
    const QList<QSslCertificate> certs = f.open(QIODevice::ReadOnly)
                                             ? QSslCertificate::fromData(f.readAll(), QSsl::Pem)
                                             : QList<QSslCertificate>{};
    if (certs.isEmpty())
        log(("extra CA file unreadable or empty: " + ca).toStdString());
    else
        tls.addCaCertificates(certs);
    return tls;
}

}  // namespace pl
