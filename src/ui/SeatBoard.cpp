/*
 * Lays out, paints and hit-tests a board of round seats from fields that its owner fills in. The
 * geometry sits in static functions of the board's size, so painting, clicks, menus and tooltips
 * agree on where a disc is. A paint walks the seats in index order, takes each name from a cache
 * of fitted labels, and finally drops the cache entries of members no longer seated. The mouse and
 * menu handlers turn a position into a seat index and emit a signal, leaving the seats unchanged.
 */
#include "SeatBoard.h"

#include <QContextMenuEvent>
#include <QFont>
#include <QHelpEvent>
#include <QToolTip>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Fonts.h"
#include "Palette.h"

namespace pl {

namespace {

QColor withAlpha(const QColor& c, double alpha) {
    QColor out = c;
    out.setAlphaF(static_cast<float>(alpha));
    return out;
}

const QColor& otherFill() {
    static const QColor c = QColor::fromRgbF(0.16f, 0.12f, 0.21f);
    return c;
}

const QColor& mutedBadge() {
    static const QColor c = QColor::fromRgbF(0.28f, 0.24f, 0.33f);
    return c;
}

const QColor& mutedGlyph() {
    static const QColor c = QColor::fromRgbF(0.72f, 0.72f, 0.72f);
    return c;
}

QPen strokePen(const QColor& c, double width) {
    QPen pen(c, width);
    pen.setCapStyle(Qt::FlatCap);
    return pen;
}

// First character of a name, keeping surrogate pairs whole.
QString initialOf(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("?");
    const int n = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    return name.left(n);
}

void drawEmpty(QPainter& p, QPointF c, double r) {
    QPen pen = strokePen(withAlpha(LINE(), 0.85), 1.2);
    // Qt measures dashes in pen widths; the gaps are 3 px on and 3 px off.
    pen.setDashPattern({3.0 / 1.2, 3.0 / 1.2});
    pen.setDashOffset(0);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r, r);
}

void drawBadge(QPainter& p, QPointF b, bool muted) {
    const double bx = b.x(), by = b.y();
    p.setPen(Qt::NoPen);
    p.setBrush(muted ? mutedBadge() : OKC());
    p.drawEllipse(b, 8.0, 8.0);

    const QColor glyph = muted ? mutedGlyph() : QColor(Qt::white);
    p.setBrush(glyph);
    p.drawRoundedRect(QRectF(bx - 2.2, by - 4.6, 4.4, 6), 2.2, 2.2);

    // The brush must be off before the holder is drawn, or the open path would be filled as a half
    // disc.
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(glyph, 1.2));
    QPainterPath holder(QPointF(bx - 3.4, by + 0.2));
    // This drop ends exactly at the arc's left point, because the arc's box is centred on by + 1.
    // A different end would make arcTo add a joining line.
    holder.lineTo(bx - 3.4, by + 1);
    // Sweeping +180° from the left point runs under the capsule on screen.
    holder.arcTo(QRectF(bx - 3.4, by + 1 - 3.4, 6.8, 6.8), 180, 180);
    p.drawPath(holder);
    p.drawLine(QPointF(bx, by + 3.6), QPointF(bx, by + 5.4));

    if (muted) {
        p.setPen(strokePen(PINK(), 1.3));
        p.drawLine(QPointF(bx - 5, by + 5), QPointF(bx + 5, by - 5));
    }
}

// The volume badge's text size: legible at the smallest discs, never larger
// than the names under them.
QFont badgeFont(double r) {
    // A radius of 20 gives 8.4, while radii under about 16.7 stay at 7.
    return uiFont(std::clamp(0.42 * r, 7.0, 8.5), QFont::DemiBold);
}

// A speaker, struck through, inside `box`.
void drawMutedSpeaker(QPainter& p, const QRectF& box) {
    const double s = box.height() * 0.7;
    const QPointF c = box.center();
    // Speaker and slash together span 1.1 s, so starting 0.55 s left of the centre centres the
    // pair rather than the speaker alone.
    const double x = c.x() - s * 0.55, y = c.y() - s / 2;
    QPainterPath speaker(QPointF(x, y + s * 0.32));
    speaker.lineTo(x + s * 0.3, y + s * 0.32);
    speaker.lineTo(x + s * 0.7, y);
    speaker.lineTo(x + s * 0.7, y + s);
    speaker.lineTo(x + s * 0.3, y + s * 0.68);
    speaker.lineTo(x, y + s * 0.68);
    speaker.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(TXT());
    p.drawPath(speaker);
    p.setPen(strokePen(PINK(), 1.3));
    p.drawLine(QPointF(x - 0.5, y + s + 0.5), QPointF(x + s * 1.1 + 0.5, y - 0.5));
}

}  // namespace

// No background of its own (autoFillBackground stays off): the card behind
// shows through.
SeatBoard::SeatBoard(QWidget* parent) : QWidget(parent) {}

// Takes 30% of the shorter side of a cell, with three rows and four columns, up to 20. A 200×150
// board gives 15; a 400×300 board would give 30 and gets 20.
double SeatBoard::radius(QSizeF board) {
    return std::min({0.3 * board.height() / 3, 0.3 * board.width() / 4, 20.0});
}

// Index 0 sits alone in the middle of the first row; the others fill two rows of four from the
// left. On a 400×300 board, index 0 is at (200, 52), index 4 has c = 3 and k = 1 and lands at
// (350, 152), and index 5 starts the next row at (50, 252).
QPointF SeatBoard::centerOf(int index, QSizeF board) {
    const double w = board.width(), h = board.height();
    if (index <= 0) return {w / 2, h / 6 + 2};
    const int c = (index - 1) % 4;
    const int k = (index - 1) / 4 + 1;
    return {w / 4 * (c + 0.5), h / 3 * k + h / 6 + 2};
}

QPointF SeatBoard::seatCenter(int index) const {
    return centerOf(index, size());
}

// The reach is 8 wider than the disc, which makes small discs easier to hit. On narrow boards the
// reaches of neighbours overlap and the lower index wins: at 100×300 the radius is 7.5 and the
// reach 15.5, but centres in a row are 25 apart. Empty seats count as hits too.
int SeatBoard::seatAt(QPointF pos, QSizeF board) {
    const double reach = radius(board) + 8;
    for (int i = 0; i < total; ++i) {
        const QPointF d = pos - centerOf(i, board);
        if (std::hypot(d.x(), d.y()) <= reach) return i;
    }
    return -1;
}

// At the smallest accepted size, 40×60, the radius is 3, so the picture inset of 1.5 in paintEvent
// still leaves something to draw.
bool SeatBoard::drawable(QSizeF board) {
    return board.width() >= 40 && board.height() >= 60;
}

// Owner is tested first, so a member who is both owner and me gets the owner's mark alone. The
// colours in paintEvent follow the same precedence.
QString SeatBoard::labelFor(const SeatInfo& seat) {
    if (seat.owner) return seat.name + QStringLiteral(" · 房主");
    if (seat.me) return seat.name + QStringLiteral(" · 我");
    return seat.name;
}

// The first cut drops two characters for the "…"; later ones drop the old "…" and one more
// character. "abcdef" becomes "abcd…", then "abc…", and at the shortest "a…". A text of one or two
// code points is never cut, so the result can still be wider than maxWidth.
QString SeatBoard::fitText(const QString& text, double maxWidth,
                           const std::function<double(const QString&)>& measure) {
    // Work on code points so a cut never splits a surrogate pair.
    QList<uint> chars = text.toUcs4();
    QString out = text;
    while (measure(out) > maxWidth && chars.size() >= 3) {
        chars.resize(chars.size() - 2);
        chars.append(U'…');
        out = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), chars.size());
    }
    return out;
}

QString SeatBoard::fitText(const QString& text, double maxWidth, const QFontMetricsF& metrics) {
    return fitText(text, maxWidth,
                   [&metrics](const QString& s) { return metrics.horizontalAdvance(s); });
}

// The returned reference points into the map and stays valid while other members are added, until
// keepOnly erases this entry or the same id is fitted again. `measure` is not part of the
// comparison, so it must measure in the given `font`.
const QString& FittedLabels::fitted(int id, const QString& text, const QFont& font, double width,
                                    const Measure& measure) {
    Entry& e = entries_[id];
    // `done` marks a fresh entry as unfitted even when the text, font and width happen to equal
    // its defaults.
    if (!e.done || e.text != text || e.width != width || e.font != font) {
        e.text = text;
        e.font = font;
        e.width = width;
        e.shown = SeatBoard::fitText(text, width, measure);
        e.done = true;
    }
    return e.shown;
}

QString FittedLabels::shown(int id) const {
    const auto e = entries_.find(id);
    return e == entries_.end() ? QString() : e->second.shown;
}

void FittedLabels::keepOnly(const std::vector<int>& ids) {
    for (auto it = entries_.begin(); it != entries_.end();)
        it = std::find(ids.begin(), ids.end(), it->first) == ids.end() ? entries_.erase(it)
                                                                       : std::next(it);
}

// Answers from the cache of the last paint, so a member seated since then has no label here until
// the board repaints.
QString SeatBoard::shownLabel(int index) const {
    if (index < 0 || index >= static_cast<int>(seats.size()) || !seats[index]) return {};
    return labels_.shown(seats[index]->id);
}

void SeatBoard::paintEvent(QPaintEvent*) {
    const QSizeF board = size();
    if (!drawable(board)) return;
    const double r = radius(board);

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);

    const QFont nameRegular = uiFont(9.5, QFont::Normal);
    const QFont nameOwner = uiFont(9.5, QFont::DemiBold);
    const QFont initialFont = uiFont(0.95 * r, QFont::DemiBold);
    std::vector<int> seated;

    // Runs to `total`, not to the size of `seats`: a shorter vector shows the remaining places as
    // empty seats, and surplus entries are ignored.
    for (int i = 0; i < total; ++i) {
        const QPointF c = centerOf(i, board);
        const SeatInfo* seat =
            i < static_cast<int>(seats.size()) && seats[i] ? &*seats[i] : nullptr;
        if (!seat) {
            drawEmpty(p, c, r);
            continue;
        }
        const bool owner = seat->owner;
        seated.push_back(seat->id);

        const auto lv = levels.find(seat->id);
        const double level = lv == levels.end() ? 0.0 : lv->second;
        // Levels up to 0.05 draw no ring, so faint noise does not make it flicker. Above that the
        // opacity starts near 0.3 and grows with the level: 0.5 gives 0.65, and levels over 1 are
        // held at 1.
        if (level > 0.05) {
            p.setPen(strokePen(withAlpha(PINK(), std::min(level, 1.0) * 0.7 + 0.3), 2.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(c, r + 3.5, r + 3.5);
        }

        p.setPen(Qt::NoPen);
        p.setBrush(owner      ? withAlpha(PINK(), 0.22)
                   : seat->me ? withAlpha(VIOL(), 0.28)
                              : otherFill());
        p.drawEllipse(c, r, r);

        p.setBrush(Qt::NoBrush);
        p.setPen(strokePen(owner ? withAlpha(PINK(), 0.75) : LINE(), 1));
        p.drawEllipse(c, r, r);

        if (seat->av && !seat->av->isNull()) {
            // The border's stroke reaches 0.5 inside the disc's edge, so an inset of 1.5 keeps the
            // picture off it.
            const double ir = r - 1.5;
            const QRectF square(c.x() - ir, c.y() - ir, 2 * ir, 2 * ir);
            QPainterPath clip;
            clip.addEllipse(square);
            // The clip must be undone before the badges are drawn: the microphone badge is centred
            // almost on the disc's edge and would lose its outer part.
            p.save();
            p.setClipPath(clip);
            p.drawImage(square, *seat->av);
            p.restore();
        } else {
            const QString initial = initialOf(seat->name);
            p.setFont(initialFont);
            const QFontMetricsF fm(initialFont);
            const double w = fm.horizontalAdvance(initial);
            const double h = fm.height();
            // Raised a little over a volume badge, so the two do not meet.
            const double lift = hasVolumeBadge(*seat) ? 0.2 * r : 0.0;
            p.setPen(owner ? PINK() : TXT());
            // drawText at a point takes the baseline, so the ascent is added to the top of the
            // centred line.
            p.drawText(QPointF(c.x() - w / 2, c.y() - lift - h / 2 + fm.ascent()), initial);
        }

        drawBadge(p, QPointF(c.x() + 0.7 * r, c.y() - 0.7 * r), seat->muted);

        if (hasVolumeBadge(*seat)) {
            // Inside the level ring, above the name.
            const QRectF box = volumeBadgeRect(*seat, c, r);
            p.setPen(strokePen(LINE(), 1));
            p.setBrush(withAlpha(BG(), 0.9));
            p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
            if (seat->localMute) {
                drawMutedSpeaker(p, box);
            } else {
                p.setFont(badgeFont(r));
                p.setPen(seat->volume > 100 ? PINK() : TXT());
                p.drawText(box, Qt::AlignCenter, volumeBadgeText(*seat));
            }
        }

        const QFont& nameFont = owner ? nameOwner : nameRegular;
        const QFontMetricsF fm(nameFont);
        const QString& label =
            labels_.fitted(seat->id, labelFor(*seat), nameFont, nameWidth(board),
                           [&fm](const QString& s) { return fm.horizontalAdvance(s); });
        if (!label.isEmpty()) {
            p.setFont(nameFont);
            p.setPen(owner ? PINK() : seat->me ? OKC() : DIM());
            const double w = fm.horizontalAdvance(label);
            p.drawText(QPointF(c.x() - w / 2, c.y() + r + 3 + fm.ascent()), label);
        }
    }
    // Must wait until the loop has collected all the ids. Called earlier, it would drop members
    // not yet reached, and their labels would be fitted afresh on each paint.
    labels_.keepOnly(seated);
}

// A local mute shows the badge even at 100, and volumeBadgeText then stays empty so that the
// speaker is drawn instead. A volume of 0 without the mute shows "0%".
bool SeatBoard::hasVolumeBadge(const SeatInfo& seat) {
    return seat.localMute || seat.volume != 100;
}

QString SeatBoard::volumeBadgeText(const SeatInfo& seat) {
    if (seat.localMute || seat.volume == 100) return {};
    return QString::number(seat.volume) + u'%';
}

QRectF SeatBoard::volumeBadgeRect(const SeatInfo& seat, QPointF c, double r) {
    // Must be the font that paintEvent draws the percent in, or the text would not match the box
    // measured here.
    const QFontMetricsF fm(badgeFont(r));
    const double h = std::ceil(fm.height()) + 1;
    const double w = seat.localMute ? std::round(h * 1.6)
                                    : std::ceil(fm.horizontalAdvance(volumeBadgeText(seat))) + 5;
    // Its foot 2.5 above the disc's, unless its rounded ends would then reach
    // the level ring (its stroke starts 2.25 outside the disc): on a small
    // disc it moves up until they are clear of it.
    const double end = h / 2, reach = std::max(w / 2 - end, 0.0);
    // A rounded end is a circle of radius `end` centred `reach` to the side; it stays within r + 2
    // while its centre is within `room`. The lower bound keeps the root real. With h = 12 and w =
    // 27, `end` is 6 and `reach` 7.5: a radius of 20 gives min(11.5, 14.1) = 11.5, while a radius
    // of 10 gives min(1.5, 0) = 0, which centres the badge on the disc.
    const double room = std::max(r + 2 - end, reach);
    const double dy = std::min(r - 2.5 - end, std::sqrt(room * room - reach * reach));
    return QRectF(c.x() - w / 2, c.y() + dy - end, w, h);
}

QString SeatBoard::tipAt(QPointF pos) const {
    const int hit = seatAt(pos, size());
    if (hit < 0 || hit >= static_cast<int>(seats.size()) || !seats[hit]) return {};
    return seats[hit]->tip;
}

bool SeatBoard::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QWidget::event(event);
    auto* help = static_cast<QHelpEvent*>(event);
    // A non-empty tip means a seat was hit, so the second seatAt below cannot return -1.
    const QString tip = tipAt(help->pos());
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
    } else {
        // Tied to the seat's square, so moving to another seat asks again.
        const QPointF c = seatCenter(seatAt(help->pos(), size()));
        const double r = radius(size());
        QToolTip::showText(help->globalPos(), tip, this,
                           QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r).toAlignedRect());
    }
    return true;
}

void SeatBoard::mousePressEvent(QMouseEvent* event) {
    // The right button asks for the seat's menu through contextMenuEvent.
    if (event->button() != Qt::LeftButton) return;
    // Widget coordinates already run top-down, as the board's layout does.
    const int hit = seatAt(event->position(), size());
    // An empty seat is reported as well, so the receiver has to check who, if anyone, sits there.
    if (hit >= 0) emit seatTapped(hit);
}

void SeatBoard::contextMenuEvent(QContextMenuEvent* event) {
    const int hit = seatAt(event->pos(), size());
    if (hit < 0) return;
    emit seatMenuWanted(hit, event->globalPos());
    event->accept();
}

}  // namespace pl
