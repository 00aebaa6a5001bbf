/*
 * Builds labels, buttons, text fields, pop-ups and check boxes in one dark look, and recolours and
 * positions them afterwards. applyDarkAppearance sets the style and palette of the whole
 * application, while the builders put their own fonts and colours on top, some through a style
 * sheet and some through the widget's palette. The builders return widgets without a parent, so
 * the caller must give them one or delete them. place comes last, once the widget has its parent
 * and the parent its size.
 */
#include "Widgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QPalette>
#include <QStyleFactory>

#include "Fonts.h"
#include "Geometry.h"
#include "Palette.h"

namespace pl {

namespace {

// HexArgb keeps the alpha and puts it first, as Qt style sheets read eight-digit colours: opaque
// white becomes #ffffffff.
QString css(const QColor& c) {
    return c.name(QColor::HexArgb);
}

// The common base of field and secureField. It draws no frame, background or padding, so the box
// behind it supplies the visible shape.
QLineEdit* bareField(const QString& placeholder, const QString& text) {
    auto* e = new QLineEdit;
    e->setFrame(false);
    e->setFont(uiFont(12.5));
    e->setPlaceholderText(placeholder);
    e->setText(text);
    e->setAttribute(Qt::WA_MacShowFocusRect, false);
    e->setStyleSheet(QString("QLineEdit { background: transparent; border: none; color: %1; "
                             "padding: 0px; selection-background-color: %2; }")
                         .arg(css(TXT()), css(VIOL())));
    // The style sheet above names no placeholder colour, so that one goes in through the palette,
    // as DIM at 70 percent opacity.
    QPalette pal = e->palette();
    QColor placeholderColor = DIM();
    placeholderColor.setAlphaF(0.7f);
    pal.setColor(QPalette::PlaceholderText, placeholderColor);
    e->setPalette(pal);
    return e;
}

// A pop-up with a chevron on its right, so it reads as a choice, not a field.
class Popup : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    // The base class paints the whole box first and the chevron goes on top; in the other order
    // the box would cover it.
    void paintEvent(QPaintEvent* event) override {
        QComboBox::paintEvent(event);
        QStyleOptionComboBox opt;
        initStyleOption(&opt);
        // The style says where the arrow area lies, so the chevron follows the box's size and the
        // drop-down width set in makePopup.
        const QRectF area =
            style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, this);
        const QPointF c = area.center();
        // Half sizes are 4 and 2, so around a centre of (100, 15) the line runs (96, 13), (100,
        // 17), (104, 13): a "v" pointing down.
        const double half = CHEVRON_W / 2, drop = CHEVRON_H / 2;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor ink = isEnabled() ? QColor(Qt::white) : DIM();
        ink.setAlphaF(0.85f);
        p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{{c.x() - half, c.y() - drop},
                                 {c.x(), c.y() + drop},
                                 {c.x() + half, c.y() - drop}});
    }

private:
    static constexpr double CHEVRON_W = 8, CHEVRON_H = 4;
};

}  // namespace

void applyDarkAppearance() {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QPalette pal;
    pal.setColor(QPalette::Window, BG());
    pal.setColor(QPalette::WindowText, TXT());
    pal.setColor(QPalette::Base, FIELD());
    pal.setColor(QPalette::AlternateBase, CARD());
    pal.setColor(QPalette::Text, TXT());
    pal.setColor(QPalette::Button, FIELD());
    pal.setColor(QPalette::ButtonText, TXT());
    pal.setColor(QPalette::ToolTipBase, CARD());
    pal.setColor(QPalette::ToolTipText, TXT());
    pal.setColor(QPalette::Highlight, VIOL());
    pal.setColor(QPalette::HighlightedText, Qt::white);
    pal.setColor(QPalette::PlaceholderText, DIM());
    pal.setColor(QPalette::Mid, LINE());
    pal.setColor(QPalette::Dark, BG());
    pal.setColor(QPalette::Light, LINE());
    // setColor without a group writes the role for all groups, the disabled one included, so these
    // three must follow the general lines or they would be overwritten.
    pal.setColor(QPalette::Disabled, QPalette::Text, DIM());
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, DIM());
    pal.setColor(QPalette::Disabled, QPalette::WindowText, DIM());
    QApplication::setPalette(pal);
}

Label* makeLabel(const QString& text, double px, QFont::Weight weight, const QColor& color,
                 Qt::Alignment align) {
    auto* l = new Label(text);
    l->setFont(uiFont(px, weight));
    l->setAlignment(align);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    l->setAttribute(Qt::WA_TranslucentBackground);
    // The colour sits in the palette's WindowText role, not in a style sheet, so that setTextColor
    // and say can change it later.
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

QPushButton* textButton(const QString& title, const QString& tooltip) {
    auto* b = new QPushButton(title);
    b->setFlat(true);
    // Without focus, a click on the button leaves the keyboard in the text field being edited.
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(uiFont(11, QFont::Medium));
    b->setToolTip(tooltip);
    b->setStyleSheet(QString("QPushButton { border: none; background: transparent; color: %1; "
                             "padding: 0px; }")
                         .arg(css(PINK())));
    return b;
}

QLineEdit* field(const QString& placeholder, const QString& text) {
    QLineEdit* e = bareField(placeholder, text);
    // Only a starting frame inside the box; secureField sets none, so its caller has to.
    e->setGeometry(9, 6, 100, 20);
    return e;
}

QLineEdit* secureField(const QString& placeholder, const QString& text) {
    QLineEdit* e = bareField(placeholder, text);
    e->setEchoMode(QLineEdit::Password);
    return e;
}

QComboBox* makePopup(const QStringList& items, const QString& select) {
    auto* c = new Popup;
    c->setFocusPolicy(Qt::NoFocus);
    c->setFont(uiFont(12.5, QFont::Medium));
    c->addItems(items);
    const int at = items.indexOf(select);
    // indexOf gives -1 for an unknown name, which would leave the pop-up blank, so the first item
    // is taken. With an empty list nothing is selected.
    c->setCurrentIndex(at >= 0 ? at : 0);
    c->setStyleSheet(QString("QComboBox { background: %1; border: 1px solid %2; border-radius: 9px;"
                             " color: white; padding: 0px 6px 0px 9px; }"
                             "QComboBox::drop-down { border: none; width: 18px; }"
                             "QComboBox QAbstractItemView { background: %3; color: white; "
                             "selection-background-color: %4; border: 1px solid %2; }")
                         .arg(css(FIELD()), css(LINE()), css(CARD()), css(VIOL())));
    return c;
}

void styleBox(Box* box) {
    box->setFill(FIELD());
    box->setRadius(9);
    box->setBorder(LINE(), 1);
}

QCheckBox* makeCheck(const QString& text, double px) {
    auto* box = new QCheckBox(text);
    box->setFont(uiFont(px, QFont::Medium));
    QPalette pal = box->palette();
    pal.setColor(QPalette::WindowText, TXT());
    pal.setColor(QPalette::Base, FIELD());
    pal.setColor(QPalette::Text, PINK());
    box->setPalette(pal);
    return box;
}

// Changes only WindowText, the role makeLabel and makeCheck colour their text with; the widget's
// other colours stay.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, color);
    widget->setPalette(pal);
}

// A colour given here lasts beyond this text: later calls without one keep it.
void say(QLabel* label, const QString& text, const std::optional<QColor>& color) {
    label->setText(text);
    if (color) setTextColor(label, *color);
}

void place(QWidget* widget, const QRectF& r) {
    const QWidget* parent = widget->parentWidget();
    // Without a parent the rectangle's own upper edge serves as the height, which puts the
    // widget's top at 0.
    const double parentH = parent ? parent->height() : r.bottom();
    // Edges are rounded, not sizes, so neighbours keep their exact gaps.
    const QRectF q = fromBottomLeft(r.x(), r.y(), r.width(), r.height(), parentH);
    const int left = qRound(q.left()), top = qRound(q.top());
    // For example, a left edge of 10.4 and a width of 20.3 give edges 10 and 31, so the width is
    // 21; a neighbour starting at 30.7 also rounds to 31 and touches it.
    widget->setGeometry(left, top, qRound(q.right()) - left, qRound(q.bottom()) - top);
}

}  // namespace pl
