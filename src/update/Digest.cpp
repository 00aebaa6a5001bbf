/*
 * Computes SHA-256 digests of bytes in memory or of a file, and compares a digest with the
 * published one.
 */
#include "Digest.h"

#include <QCryptographicHash>
#include <QFile>

namespace pl {

QString SHA256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString SHA256HexFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash sha(QCryptographicHash::Sha256);
    // A read error part way must give no digest, not the digest of the part read so far.
    if (!sha.addData(&f) || !f.atEnd()) return {};
    return QString::fromLatin1(sha.result().toHex());
}

bool digestMatches(const QString& actual, const QString& expected) {
    return !expected.isEmpty() && actual.compare(expected, Qt::CaseInsensitive) == 0;
}

}  // namespace pl
