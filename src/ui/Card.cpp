#include "Card.h"

#include <QPainter>

#include "Palette.h"

namespace pl {

Card::Card(QWidget* parent) : QWidget(parent) {}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half the line width so the 1-point border lands on whole pixels.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(LINE(), 1.0));
    p.setBrush(CARD());
    p.drawRoundedRect(r, 16.0, 16.0);
}

}  // namespace pl
