#pragma once

#include <QFont>

namespace pl {

// The system font at a size given in device-independent pixels (the unit of
// every layout here); QFont itself wants points, so the screen's logical DPI
// converts. Weights: Normal (regular), Medium, DemiBold (semibold), Bold.
QFont uiFont(double px, QFont::Weight weight = QFont::Normal);

// A font's size in device-independent pixels, and the same font at another size.
double fontPx(const QFont& font);
QFont resized(const QFont& font, double px);

}  // namespace pl
