/*
 * Turns a byte count into balance text (1610612736 bytes read "余额：1.50 GB") and measures text by
 * stepping through grapheme boundaries until none is left.
 */
#include "AccountTexts.h"

#include <QTextBoundaryFinder>

namespace pl {

QString balanceText(double bytes) {
    const double gb = bytes / 1073741824.0;
    if (gb >= 1024) return QStringLiteral("余额：无限");
    return QString::asprintf("余额：%.2f GB", gb);
}

int perceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    while (finder.toNextBoundary() > 0) ++n;
    return n;
}

}  // namespace pl
