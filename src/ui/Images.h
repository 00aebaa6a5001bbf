#pragma once

#include <QImage>
#include <QString>
#include <optional>

namespace pl {

// Pictures carried as text. Each returns none on any failure.

// Standard base64 (with padding, no line breaks) of an image in any format
// Qt reads; empty text gives none.
std::optional<QImage> imgFromB64(const QString& text);
// A data URL ("data:image/png;base64,....") or bare base64.
std::optional<QImage> dataURLImage(const QString& text);
// The largest centred square of the image, scaled to 128 × 128, as base64 PNG.
std::optional<QString> b64Avatar(const QImage& image);

}  // namespace pl
