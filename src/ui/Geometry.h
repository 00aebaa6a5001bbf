#pragma once

#include <QRectF>

namespace pl {

// Layout rectangles are written as (x, y, width, height) with the origin at
// the bottom-left of the parent and y going up; Qt measures from the top.
// Every conversion goes through here.
inline QRectF fromBottomLeft(double x, double y, double w, double h, double parentHeight) {
    return QRectF(x, parentHeight - y - h, w, h);
}

}  // namespace pl
