#pragma once

#include <QByteArray>
#include <QString>

namespace pl {

// SHA-256 (FIPS 180-4) as 64 lower-case hexadecimal digits.
QString SHA256Hex(const QByteArray& bytes);

// The same for a file's contents, read in pieces so a large archive is
// never held whole; empty when the file cannot be read.
QString SHA256HexFile(const QString& path);

// True only when expected is given and equals actual, ignoring case: an
// archive without a published digest is never accepted.
bool digestMatches(const QString& actual, const QString& expected);

}  // namespace pl
