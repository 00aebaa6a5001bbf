/*
 * Converts font sizes between pixels and points, reading the primary screen's DPI on each call.
 */
#include "Fonts.h"

#include <QGuiApplication>
#include <QScreen>

namespace pl {

namespace {

// At 96 DPI a point is 4/3 pixels, so 16 px becomes 12 points.
double pointsPerPx() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return 72.0 / (dpi > 0 ? dpi : 96.0);
}

}  // namespace

QFont uiFont(double px, QFont::Weight weight) {
    QFont f = QGuiApplication::font();
    f.setPointSizeF(px * pointsPerPx());
    f.setWeight(weight);
    return f;
}

double fontPx(const QFont& font) {
    // Pixel size comes first: a font set in pixels reports -1 points.
    if (font.pixelSize() > 0) return font.pixelSize();
    return font.pointSizeF() / pointsPerPx();
}

QFont resized(const QFont& font, double px) {
    QFont f = font;
    f.setPointSizeF(px * pointsPerPx());
    return f;
}

}  // namespace pl
