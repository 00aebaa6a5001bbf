#pragma once

#include <QChar>
#include <QString>

namespace pl {

// The signed-in account; empty for a guest.
struct AccountState {
    QString token, user;
    double quotaB = 0, usedB = 0;
    QString nickName, myAv, avB64;
    QString markAvSrc = QString(QChar(0));  // differs from any real picture text
};

}  // namespace pl
