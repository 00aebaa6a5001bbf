#pragma once

#include <QImage>
#include <QString>
#include <optional>

namespace pl {

// Pictures carried as text. Each returns none on any failure.

// Pictures come from the network. A few kilobytes of PNG can describe a
// picture of millions of pixels, so the size is read from the header first:
// anything wider or taller than this is refused undecoded.
inline constexpr int kMaxAvatarSourceSide = 2048;

// Decodes base64 picture text (any format Qt reads) to at most `side` pixels
// on its longer edge, keeping the aspect ratio; smaller pictures keep their
// size. None for empty or broken text, an unknown size or one over the limit.
std::optional<QImage> decodeAvatar(const QString& base64, int side);

// Standard base64 (with padding, no line breaks) of an image in any format
// Qt reads, at its own size (within the limit above); empty text gives none.
std::optional<QImage> imgFromB64(const QString& text);
// A data URL ("data:image/png;base64,....") or bare base64.
std::optional<QImage> dataURLImage(const QString& text);
// The largest centred square of the image, scaled to 128 × 128, as base64 PNG.
std::optional<QString> b64Avatar(const QImage& image);

}  // namespace pl
