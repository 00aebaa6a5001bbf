#pragma once

// SQL helpers shared by the Store's source files; not part of its interface.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace pls::sql {

// Qt binds a null QString as SQL NULL; NOT NULL text columns need "".
inline QString text(const QString& s) {
    return s.isNull() ? QString::fromLatin1("") : s;
}

inline QByteArray randomBytes(int n) {
    QByteArray out(n, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) return {};
    return out;
}

inline QByteArray sha256(const QByteArray& data) {
    QByteArray out(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), data.size(), reinterpret_cast<unsigned char*>(out.data()),
                   &len, EVP_sha256(), nullptr) != 1)
        return {};
    out.resize(len);
    return out;
}

}  // namespace pls::sql
