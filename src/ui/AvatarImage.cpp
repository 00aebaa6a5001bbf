/*
 * Turns base64 text into a picture in stages, each returning none on failure: strict base64
 * decoding, a size check through the reader, then one read that scales if needed.
 */
#include "AvatarImage.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace pl {

std::optional<QImage> decodeAvatar(const QString& base64, int side) {
    if (base64.isEmpty() || side <= 0) return std::nullopt;
    auto bytes =
        QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) return std::nullopt;
    QBuffer buffer(&*bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || size.width() > kMaxAvatarSourceSide ||
        size.height() > kMaxAvatarSourceSide)
        return std::nullopt;
    // Scaling rounds down, so 2000 × 4 at side 128 gives 128 × 0; expandedTo lifts that to 128 ×
    // 1.
    if (size.width() > side || size.height() > side)
        reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio).expandedTo({1, 1}));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

}  // namespace pl
