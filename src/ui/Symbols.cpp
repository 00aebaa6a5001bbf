#include "Symbols.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSet>
#include <cmath>
#include <numbers>

#include "Log.h"

namespace pl {

namespace {

constexpr int GRID = 64;  // shapes are drawn on a 64-unit square, then scaled by QIcon

// Head and shoulders, filled.
QPainterPath person() {
    QPainterPath p;
    p.addEllipse(QPointF(32, 19), 12, 12);
    QPainterPath body;
    body.moveTo(9, 58);
    body.cubicTo(9, 42, 20, 35, 32, 35);
    body.cubicTo(44, 35, 55, 42, 55, 58);
    body.closeSubpath();
    p.addPath(body);
    return p.simplified();
}

// A cog of eight teeth around a ring, outlined like the system's plain variant.
QPainterPath gear() {
    constexpr int teeth = 8;
    constexpr double outer = 29, inner = 22, hole = 9;
    QPainterPath cog;
    for (int i = 0; i < teeth * 4; ++i) {
        // Each tooth: rise, top, fall, valley — a quarter of its pitch each.
        const double a = (i - 0.5) * std::numbers::pi * 2 / (teeth * 4);
        const double r = (i % 4 == 0 || i % 4 == 1) ? outer : inner;
        const QPointF pt(32 + r * std::cos(a), 32 + r * std::sin(a));
        if (i == 0)
            cog.moveTo(pt);
        else
            cog.lineTo(pt);
    }
    cog.closeSubpath();
    QPainterPath centre;
    centre.addEllipse(QPointF(32, 32), hole, hole);
    return cog.subtracted(centre);
}

QIcon iconFrom(const QPainterPath& path) {
    QPixmap pm(GRID * 2, GRID * 2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(2, 2);
    p.fillPath(path, Qt::black);
    p.end();
    return QIcon(pm);
}

}  // namespace

QIcon symbolIcon(const QString& name) {
    static const QHash<QString, QIcon> own = {
        {"person.fill", iconFrom(person())},
        {"gearshape", iconFrom(gear())},
    };
    if (auto it = own.find(name); it != own.end()) return *it;
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    // Reported once per name; the title then shows its text alone.
    static QSet<QString> reported;
    if (!reported.contains(name)) {
        reported.insert(name);
        log(("no icon for symbol " + name).toStdString());
    }
    return {};
}

}  // namespace pl
