#include "Screenshot.h"

#include <QImageWriter>
#include <QPixmap>

namespace pl {

QString saveScreenshot(QWidget* window, const QString& path) {
    // Polished and laid out as if shown, without needing a screen.
    window->setAttribute(Qt::WA_DontShowOnScreen, true);
    window->show();
    const QPixmap shot = window->grab();
    window->hide();
    window->setAttribute(Qt::WA_DontShowOnScreen, false);
    if (shot.isNull()) return QStringLiteral("nothing was drawn");
    QImageWriter writer(path, "png");
    if (!writer.write(shot.toImage())) return writer.errorString();
    return {};
}

}  // namespace pl
