#pragma once

#include <QString>

namespace pl {

// The signed-in account; empty for a guest.
struct AccountState {
    QString token, user;
    double quotaB = 0, usedB = 0;
    QString nickName, myAv, avB64;
};

}  // namespace pl
