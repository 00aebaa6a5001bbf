#pragma once

#include <QString>
#include <QWidget>

namespace pl {

// Renders a window (laid out at its current size) into a PNG file.
// Returns an empty text on success, else what went wrong.
QString saveScreenshot(QWidget* window, const QString& path);

}  // namespace pl
