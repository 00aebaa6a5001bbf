/*
 * Paints a level bar in layers: the full track, the gradient fill, then an optional outline on
 * top. The setters store their values and request a repaint; drawing reads them afresh.
 */
#include "Meter.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

#include "Geometry.h"
#include "Palette.h"

namespace pl {

Meter::Meter(QWidget* parent) : QWidget(parent) {}

void Meter::setValue(double v) {
    // Stored unclamped, so value() returns exactly what was set.
    value_ = v;
    update();
}

void Meter::setBorder(const QColor& color, double width, double radius) {
    border_ = color;
    borderWidth_ = width;
    borderRadius_ = radius;
    update();
}

void Meter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double w = width();
    const double h = height();
    const double radius = h / 2.0;

    p.setBrush(FIELD());
    p.drawRoundedRect(fromBottomLeft(0, 0, w, h, h), radius, radius);

    // A sliver narrower than the rounded ends would only smear; leave the track bare.
    const double f = w * std::clamp(value_, 0.0, 1.0);
    if (f > 2.0) drawFill(p, f, h, radius);
    // Width starts at 0, so no outline appears before setBorder(). A 2 wide line with radius 8 is
    // inset by 1 and drawn with radius 7, keeping its outer edge at radius 8.
    if (borderWidth_ > 0) {
        const double half = borderWidth_ / 2;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(border_, borderWidth_));
        p.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), borderRadius_ - half,
                          borderRadius_ - half);
    }
}

// Relies on the caller having set no pen, so it must run before the outline sets one.
void Meter::drawFill(QPainter& p, double f, double h, double radius) {
    const QRectF fill = fromBottomLeft(0, 0, f, h, h);
    // The whole gradient is squeezed into the filled part.
    QLinearGradient grad(fill.left(), 0, fill.right(), 0);
    grad.setColorAt(0.0, PINK());
    grad.setColorAt(1.0, VIOL());
    p.setBrush(grad);
    p.drawRoundedRect(fill, radius, radius);
}

}  // namespace pl
