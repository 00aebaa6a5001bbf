#pragma once

#include <QString>

namespace pl {

// "余额：%.2f GB" of a byte count, "余额：无限" from 1024 GB up.
QString balanceText(double bytes);

// Length as a reader counts it: a character with its combining marks, or a
// surrogate pair, is one.
int perceivedLength(const QString& text);

}  // namespace pl
