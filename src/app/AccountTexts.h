#pragma once

#include <QString>

namespace pl {

// "余额：%.2f GB" of a byte count, "余额：无限" from 1024 GB up.
QString balanceText(double bytes);

// Said once when the keychain cannot keep the login.
inline const QString NOT_KEPT_TEXT =
    QStringLiteral("系统钥匙串存不下登录信息：下次启动需要重新登录");

// Length as a reader counts it: a character with its combining marks, or a
// surrogate pair, is one.
int perceivedLength(const QString& text);

}  // namespace pl
