#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace pl {

// One occupied seat, as the room state hands it to the board.
struct SeatInfo {
    SeatInfo(int id, QString name, bool owner, bool me, bool muted, std::optional<QImage> av)
        : id(id), name(std::move(name)), owner(owner), me(me), muted(muted), av(std::move(av)) {}

    int id;
    QString name;
    bool owner;
    bool me;
    bool muted;
    std::optional<QImage> av;
    QString tip;  // shown on hovering the seat; none when empty
    // How loud we play this member, on our side only: percent, and muted here.
    int volume = 100;
    bool localMute = false;
};

// Each member's label as fitted to its width. Fitting measures the text once
// per cut, so it is done again only when the text, the font or the width
// changes, never merely because the board repaints.
class FittedLabels {
public:
    using Measure = std::function<double(const QString&)>;
    // The label of member `id` fitted to `width`; `measure` runs only when
    // the text, font or width differs from the last call for that member.
    const QString& fitted(int id, const QString& text, const QFont& font, double width,
                          const Measure& measure);
    // The last fitted label of member `id`, or empty.
    QString shown(int id) const;
    // Forgets every member not in `ids`.
    void keepOnly(const std::vector<int>& ids);

private:
    struct Entry {
        QString text;
        QFont font;
        double width = 0;
        QString shown;
        bool done = false;
    };
    std::map<int, Entry> entries_;
};

// Nine seats: one centred on the first row, four on each of the two rows
// below. The board only draws what it is given; the owner of the fields
// assigns them and calls update().
class SeatBoard : public QWidget {
    Q_OBJECT
public:
    static constexpr int total = 9;

    std::vector<std::optional<SeatInfo>> seats = std::vector<std::optional<SeatInfo>>(total);
    std::map<int, double> levels;

    explicit SeatBoard(QWidget* parent = nullptr);

    // Centre of a seat's disc in widget coordinates, for the current size.
    QPointF seatCenter(int index) const;

    // Pure layout, shared by painting, clicks and tests.
    static double radius(QSizeF board);
    static QPointF centerOf(int index, QSizeF board);
    static int seatAt(QPointF pos, QSizeF board);  // -1 when no seat is hit
    static bool drawable(QSizeF board);
    static QString labelFor(const SeatInfo& seat);
    // Cuts the text two characters at a time plus "…" until it fits.
    static QString fitText(const QString& text, double maxWidth,
                           const std::function<double(const QString&)>& measure);
    static QString fitText(const QString& text, double maxWidth, const QFontMetricsF& metrics);
    static double nameWidth(QSizeF board) { return board.width() / 4 - 14; }
    // The label drawn under a seat at the last paint; empty for an empty seat.
    QString shownLabel(int index) const;
    // The tip of the seat whose disc is at `pos`; empty when none.
    QString tipAt(QPointF pos) const;

    // A seat whose member plays at other than the usual volume carries a
    // small badge at the foot of its disc: the percent ("60%"), or a muted
    // speaker (then the text is empty).
    static bool hasVolumeBadge(const SeatInfo& seat);
    static QString volumeBadgeText(const SeatInfo& seat);
    // Where that badge sits for a disc at `c` of radius `r`.
    static QRectF volumeBadgeRect(const SeatInfo& seat, QPointF c, double r);

signals:
    // A left click on a seat's disc.
    void seatTapped(int index);
    // A right click (or the menu key) on a seat's disc, at `global`.
    void seatMenuWanted(int index, QPoint global);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    FittedLabels labels_;
};

}  // namespace pl
