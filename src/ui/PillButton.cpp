#include "PillButton.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <cmath>

#include "Fonts.h"
#include "Palette.h"
#include "Symbols.h"

namespace pl {

namespace {
constexpr double RADIUS = 12.0;
constexpr double ICON = 15.0;
// The icon sits this far below the text's baseline.
constexpr double ICON_DROP = 2.0;
constexpr double DISABLED_ALPHA = 0.45;
const QChar THIN_SPACE(0x2009);

}  // namespace

PillButton::PillButton(const QString& title, bool primary, QWidget* parent)
    : QAbstractButton(parent), primary_(primary) {
    setFocusPolicy(Qt::NoFocus);
    setLabel(title);
}

void PillButton::setLabel(const QString& text, const std::optional<QString>& symbol) {
    if (!text.isEmpty()) textCache_ = text;
    if (symbol) symName_ = symbol;
    titleColor_ = primary_ ? QColor(Qt::white) : TXT();
    titleFont_ = uiFont(titlePx_, QFont::DemiBold);
    titleIcon_ = symName_ ? symbolIcon(*symName_) : QIcon();
    QString title;
    if (!titleIcon_.isNull()) title += THIN_SPACE;
    // A compact button keeps to its symbol whatever title it is given later.
    if (!compact_) title += text;
    setText(title);
    updateGeometry();
    update();
    emit titleChanged();
}

void PillButton::setSelected(bool selected) {
    if (primary_) return;
    selected_ = selected;
    // Plain text from the current title's characters: the icon does not survive.
    titleIcon_ = QIcon();
    titleColor_ = selected ? QColor(Qt::white) : TXT();
    titleFont_ = uiFont(12, QFont::DemiBold);
    updateGeometry();
    update();
}

void PillButton::setCompact(bool compact) {
    compact_ = compact;
    if (compact)
        setLabel(QString(), symName_);
    else if (!textCache_.isEmpty())
        setLabel(textCache_, symName_);
}

void PillButton::setTitleSize(double px) {
    titlePx_ = px;
    QString shown = text();
    if (!titleIcon_.isNull() && shown.startsWith(THIN_SPACE)) shown.remove(0, 1);
    setLabel(shown);
}

double PillButton::titleWidth() const {
    return (titleIcon_.isNull() ? 0.0 : ICON) + QFontMetricsF(titleFont_).horizontalAdvance(text());
}

QSize PillButton::sizeHint() const {
    const QFontMetricsF fm(titleFont_);
    return QSize(static_cast<int>(std::ceil(titleWidth())) + 28,
                 std::max(28, static_cast<int>(std::ceil(fm.height())) + 10));
}

void PillButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        opacity_ = isEnabled() ? 1.0 : DISABLED_ALPHA;
        update();
    }
    QAbstractButton::changeEvent(event);
}

void PillButton::paintEvent(QPaintEvent*) {
    // Face and title are composed first and faded as one, so the title does
    // not show the face through itself when disabled.
    const qreal dpr = devicePixelRatioF();
    QPixmap layer(size() * dpr);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        drawFace(p);
        drawTitle(p);
    }
    QPainter out(this);
    out.setOpacity(opacity_);
    out.drawPixmap(0, 0, layer);
}

void PillButton::drawFace(QPainter& p) const {
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    if (primary_) {
        // Recomputed from the current bounds, so the gradient always spans the button.
        QLinearGradient grad(r.left(), 0, r.right(), 0);
        grad.setColorAt(0.0, PINK());
        grad.setColorAt(1.0, VIOL());
        p.setBrush(grad);
        p.drawRoundedRect(r, RADIUS, RADIUS);
        return;
    }
    p.setBrush(selected_ ? PINK() : FIELD());
    p.drawRoundedRect(r, RADIUS, RADIUS);
    // The border lies inside the bounds, drawn over the face.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(selected_ ? PINK() : LINE(), 1.0));
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), RADIUS - 0.5, RADIUS - 0.5);
}

void PillButton::drawTitle(QPainter& p) const {
    const QFontMetricsF fm(titleFont_);
    const bool hasIcon = !titleIcon_.isNull();
    const double textW = fm.horizontalAdvance(text());
    const double x0 = (width() - ((hasIcon ? ICON : 0.0) + textW)) / 2.0;
    const double baseline = (height() + fm.ascent() - fm.descent()) / 2.0;
    double x = x0;
    if (hasIcon) {
        // Tinted to the title colour, like a template symbol.
        const qreal dpr = p.device()->devicePixelRatioF();
        QPixmap glyph = titleIcon_.pixmap(QSize(int(ICON), int(ICON)), dpr);
        {
            QPainter tint(&glyph);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(glyph.rect(), titleColor_);
        }
        p.drawPixmap(QRectF(x, baseline + ICON_DROP - ICON, ICON, ICON), glyph,
                     QRectF(glyph.rect()));
        x += ICON;
    }
    if (text().isEmpty()) return;
    p.setFont(titleFont_);
    p.setPen(titleColor_);
    p.drawText(QPointF(x, baseline), text());
}

}  // namespace pl
