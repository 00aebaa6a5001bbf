#pragma once

#include <QImage>
#include <QString>
#include <optional>

namespace pl {

// Members' pictures come from the network. A few kilobytes of PNG can
// describe a picture of millions of pixels, so the size is read from the
// header first: anything wider or taller than this is refused undecoded.
inline constexpr int kMaxAvatarSourceSide = 2048;

// Decodes base64 picture text (any format Qt reads) to at most `side` pixels
// on its longer edge, keeping the aspect ratio; smaller pictures keep their
// size. None for empty or broken text, an unknown size or one over the limit.
std::optional<QImage> decodeAvatar(const QString& base64, int side);

}  // namespace pl
