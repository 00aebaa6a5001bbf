#include "PinkBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "Geometry.h"
#include "Palette.h"

namespace pl {

namespace {
constexpr double TRACK_H = 6.0;
constexpr double KNOB_D = 11.0;
// Keeps an empty or inverted range from dividing by zero.
constexpr double MIN_SPAN = 0.001;

QColor whiteAlpha(double a) {
    QColor c(Qt::white);
    c.setAlphaF(static_cast<float>(a));
    return c;
}
}  // namespace

PinkBar::PinkBar(QWidget* parent) : QWidget(parent) {}

void PinkBar::setMinValue(double v) {
    minValue_ = v;
    update();
}

void PinkBar::setMaxValue(double v) {
    maxValue_ = v;
    update();
}

void PinkBar::setDoubleValue(double v) {
    doubleValue_ = v;
    update();
}

void PinkBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double w = width();
    const double h = height();
    const double m = h / 2.0;
    const double t = (doubleValue_ - minValue_) / std::max(maxValue_ - minValue_, MIN_SPAN);
    const double x = knobInset() + travel() * std::clamp(t, 0.0, 1.0);

    p.setBrush(whiteAlpha(0.14));
    p.drawRoundedRect(fromBottomLeft(0, m - 3, w, TRACK_H, h), 3, 3);

    // Never narrower than the track is tall, so an empty bar still shows a stub.
    p.setBrush(PINK());
    p.drawRoundedRect(fromBottomLeft(0, m - 3, std::max(x, TRACK_H), TRACK_H, h), 3, 3);

    // The knob travels between its own radius from either end, so it is whole at 0 and max.
    const QRectF knob = fromBottomLeft(x - KNOB_D / 2, m - KNOB_D / 2, KNOB_D, KNOB_D, h);
    p.drawEllipse(knob);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(whiteAlpha(0.4), 1.0));
    p.drawEllipse(knob.adjusted(0.5, 0.5, -0.5, -0.5));
}

void PinkBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    track(event->position().x());
}

void PinkBar::mouseMoveEvent(QMouseEvent* event) {
    // Without mouse tracking only drags arrive here; the grab taken on press
    // keeps them coming past either end.
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    track(event->position().x());
}

double PinkBar::knobInset() const {
    // A bar too short for the knob's travel keeps the plain 0…width mapping.
    return width() > KNOB_D + 1.0 ? KNOB_D / 2 : 0.0;
}

double PinkBar::travel() const {
    return width() - 2 * knobInset();
}

void PinkBar::track(double x) {
    // The value whose knob centre lies under the pointer.
    const double span = travel();
    if (span > 1.0) x = (x - knobInset()) / span;
    doubleValue_ = minValue_ + std::clamp(x, 0.0, 1.0) * (maxValue_ - minValue_);
    update();
    emit moved(doubleValue_);
}

}  // namespace pl
