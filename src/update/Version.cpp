#include "Version.h"

#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace pl {
namespace {

// Strict: the whole piece must be [+-]digits and fit in 64 bits, otherwise
// 0. (QString::toLongLong would accept surrounding spaces.)
int64_t piece(const QString& s) {
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    if (i == s.size()) return 0;
    // Accumulated as a negative number so that INT64_MIN is reachable.
    int64_t v = 0;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9') return 0;
        const int d = c - u'0';
        if (v < (lowest + d) / 10) return 0;
        v = v * 10 - d;
    }
    if (negative) return v;
    return v == lowest ? 0 : -v;
}

}  // namespace

int vcmp(const QString& a, const QString& b) {
    const QStringList pa = a.split(u'.', Qt::SkipEmptyParts);
    const QStringList pb = b.split(u'.', Qt::SkipEmptyParts);
    const qsizetype n = std::max(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int64_t x = i < pa.size() ? piece(pa[i]) : 0;
        const int64_t y = i < pb.size() ? piece(pb[i]) : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace pl
