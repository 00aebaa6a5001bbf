#include "Fonts.h"

#include <QGuiApplication>
#include <QScreen>

namespace pl {

QFont uiFont(double px, QFont::Weight weight) {
    QFont f = QGuiApplication::font();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    f.setPointSizeF(px * 72.0 / (dpi > 0 ? dpi : 96.0));
    f.setWeight(weight);
    return f;
}

}  // namespace pl
