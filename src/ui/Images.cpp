/*
 * Converts pictures to and from text. Incoming text passes through decodeAvatar, which checks the
 * size before reading any pixels; the other decoders only strip a prefix or choose the side.
 * b64Avatar goes the other way and writes PNG.
 */
#include "Images.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>
#include <algorithm>

namespace pl {

std::optional<QImage> decodeAvatar(const QString& base64, int side) {
    if (base64.isEmpty() || side <= 0) return std::nullopt;
    auto bytes =
        QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) return std::nullopt;
    // The buffer only points at the decoded bytes, so they must outlive it and the reader.
    QBuffer buffer(&*bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || size.width() > kMaxAvatarSourceSide ||
        size.height() > kMaxAvatarSourceSide)
        return std::nullopt;
    if (size.width() > side || size.height() > side)
        reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio).expandedTo({1, 1}));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

std::optional<QImage> imgFromB64(const QString& text) {
    // With the limit itself as the side nothing is scaled, since larger pictures are refused
    // earlier.
    return decodeAvatar(text, kMaxAvatarSourceSide);
}

std::optional<QImage> dataURLImage(const QString& text) {
    // Base64 has no comma, so text without one is taken whole.
    const qsizetype comma = text.indexOf(',');
    return imgFromB64(comma >= 0 ? text.mid(comma + 1) : text);
}

std::optional<QString> b64Avatar(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    const int side = std::min(image.width(), image.height());
    // A 300 × 200 image gives side 200 and the square starting at (50, 0).
    const QRect square((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    QImage out(128, 128, QImage::Format_RGBA8888);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        // Source mode copies alpha as it is instead of blending it with the backdrop.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(0, 0, 128, 128), image, square);
    }
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !out.save(&buffer, "PNG")) return std::nullopt;
    return QString::fromLatin1(png.toBase64());
}

}  // namespace pl
