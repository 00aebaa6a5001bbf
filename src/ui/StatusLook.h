#pragma once

#include <QColor>
#include <QString>

namespace pl {

// What the status pill shows for a status text: a short label, its colour
// and the dot's colour, picked by substring tests on the text.
struct StatusLook {
    QString label;
    QColor labelColor;
    QColor dotColor;
};

StatusLook statusLook(const QString& text);

}  // namespace pl
