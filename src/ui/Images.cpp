#include "Images.h"

#include <QBuffer>
#include <QPainter>
#include <algorithm>

namespace pl {

std::optional<QImage> imgFromB64(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    QImage img = QImage::fromData(*decoded);
    if (img.isNull()) return std::nullopt;
    return img;
}

std::optional<QImage> dataURLImage(const QString& text) {
    const qsizetype comma = text.indexOf(',');
    return imgFromB64(comma >= 0 ? text.mid(comma + 1) : text);
}

std::optional<QString> b64Avatar(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    const int side = std::min(image.width(), image.height());
    const QRect square((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    QImage out(128, 128, QImage::Format_RGBA8888);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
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
