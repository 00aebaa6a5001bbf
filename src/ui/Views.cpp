/*
 * Supplies the plain building blocks of the windows: a fixed-size window, a label that shrinks or
 * elides its text, and painted boxes, pictures and marks. Setters store a value and call update(),
 * and the next paintEvent draws from what is stored. Label computes its fit on demand, so its
 * painting and its tooltip agree on whether the text was cut.
 */
#include "Views.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolTip>
#include <algorithm>

#include "Fonts.h"
#include "Palette.h"

namespace pl {


Window::Window(const QString& title, QSize size, QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(title);
    // Closing hides the window without destroying it, so its owner can show it again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, BG());
    setPalette(pal);
    // Laid out by hand for one size: larger would only add empty space.
    setFixedSize(size);
}

// Works on the frame's rectangle because move() places the frame's corner, not that of the
// contents.
void Window::centre() {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    QRect r = frameGeometry();
    r.moveCenter(s->availableGeometry().center());
    move(r.topLeft());
}

void Window::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    emit resized();
}

void Window::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // Emitted while the window is still visible, since Qt hides it after this handler returns.
    emit closed();
}

// Zero or less turns shrinking off, and a text that is too long is then elided at its full size.
void Label::setShrinkTo(double minPx) {
    minPx_ = minPx;
    update();
}

// Shrinks first and elides only what still does not fit. With a 13 px font and a minimum of 11 it
// tries 12.5, 12, 11.5 and 11. Wrapped, multi-line and rich texts are returned untouched, as
// QLabel lays them out itself.
Label::Fit Label::fit() const {
    const QString full = text();
    if (wordWrap() || full.contains('\n') || textFormat() == Qt::RichText) return {font(), full};
    const double room = contentsRect().width();
    QFont f = font();
    if (minPx_ > 0) {
        // Half-pixel steps: sizes closer than that draw the same.
        for (double px = fontPx(f); px > minPx_ && QFontMetricsF(f).horizontalAdvance(full) > room;) {
            // The max keeps the last step from passing the minimum: with 11.2, the step after 11.5
            // is 11.2, not 11.
            px = std::max(minPx_, px - 0.5);
            f = resized(f, px);
        }
    }
    const QString shown = QFontMetrics(f).elidedText(full, Qt::ElideRight, static_cast<int>(room));
    // elidedText returns a fitting text unchanged, so any difference means that it was cut.
    return {f, shown, shown != full};
}

bool Label::event(QEvent* event) {
    // A tooltip set explicitly takes precedence and is left to QLabel.
    if (event->type() == QEvent::ToolTip && tip_ && toolTip().isEmpty()) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (fit().cut)
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void Label::paintEvent(QPaintEvent* event) {
    // Must stay the same test as in fit(), which does no fitting for these texts.
    if (wordWrap() || text().contains('\n') || textFormat() == Qt::RichText) {
        QLabel::paintEvent(event);
        return;
    }
    const Fit f = fit();
    QPainter p(this);
    p.setFont(f.font);
    p.setPen(palette().color(foregroundRole()));
    p.drawText(contentsRect(), static_cast<int>(alignment()), f.shown);
}

Box::Box(QWidget* parent) : QWidget(parent) {}

void Box::setFill(const QColor& c) {
    fill_ = c;
    update();
}

void Box::setRadius(double r) {
    radius_ = r;
    update();
}

void Box::setBorder(const QColor& c, double width) {
    border_ = c;
    borderWidth_ = width;
    update();
}

void Box::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    p.drawRoundedRect(r, radius_, radius_);
    if (borderWidth_ <= 0) return;
    // Drawn inside the bounds, over the fill, like a layer border.
    const double half = borderWidth_ / 2;
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(border_, borderWidth_));
    // A stroke is centred on its path, so moving the path in by half the width keeps it within the
    // widget. The radius shrinks equally to keep the outer curve on the fill's: radius 10 and
    // width 2 give a path of radius 9.
    p.drawRoundedRect(r.adjusted(half, half, -half, -half), radius_ - half, radius_ - half);
}

ImageView::ImageView(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void ImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

void ImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    // The clip rounds the widget's corners, not the picture's, so a picture that leaves bands at
    // the sides may keep square corners.
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.setClipPath(clip);
    // Scales the whole picture to fit and centres it: 200×100 in a 100×100 widget becomes 100×50,
    // placed 25 from the top.
    QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                        fitted);
    p.drawImage(target, image_);
}

MarkView::MarkView(QWidget* parent) : QWidget(parent) {}

void MarkView::setGradientShown(bool shown) {
    gradient_ = shown;
    update();
}

void MarkView::paintEvent(QPaintEvent*) {
    if (!gradient_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    QLinearGradient grad(r.topLeft(), r.bottomRight());
    grad.setColorAt(0.0, PINK());
    grad.setColorAt(1.0, VIOL());
    p.setPen(Qt::NoPen);
    p.setBrush(grad);
    p.drawRoundedRect(r, 9, 9);
}

}  // namespace pl
