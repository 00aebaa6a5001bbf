#pragma once

#include <QString>

namespace pl {

// Compares two dotted versions: -1 when a is older than b, 0 when equal, 1
// when newer. Pieces are split at "." (empty ones dropped) and read as
// decimal integers with an optional sign; a piece that is not exactly such
// an integer (letters, spaces, out of 64-bit range) counts as 0. A missing
// piece counts as 0, so "7.37" equals "7.37.0".
int vcmp(const QString& a, const QString& b);

}  // namespace pl
