#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <optional>

namespace pl {

// Start-up requests taken from PL_* variables. A variable counts as set
// when present, whatever its value (empty included).
struct LoginRequest {
    QString user;      // PL_USER
    QString pass;      // PL_PASS
    bool reg = false;  // PL_REG: create the account instead of signing in
};

struct EnvActions {
    std::optional<QString> room;        // PL_ROOM
    std::optional<QString> pw;          // PL_PW
    std::optional<LoginRequest> login;  // only with both PL_USER and PL_PASS
    bool autoStart = false;             // PL_AUTO, honoured only together with a login
    bool start = false;                 // PL_START
    std::optional<QString> open;        // PL_OPEN: "acct" = account window, else settings
    bool probe = false;                 // PL_PROBE, honoured only together with PL_OPEN
    bool mute = false;                  // PL_MUTE
    std::optional<QString> ctl;         // PL_CTL
    std::optional<QString> record;      // PL_RECORD: record every call into this folder

    bool opensAccount() const { return open && *open == QLatin1String("acct"); }
};

struct PasswordChange {
    bool split = false;  // value was exactly "old|new": prefill both fields
    QString oldPw;
    QString newPw;
};

// Requests re-read after every login.
struct PostLoginActions {
    std::optional<QString> redeem;       // PL_REDEEM
    std::optional<PasswordChange> chpw;  // PL_CHPW
    bool logout = false;                 // PL_LOGOUT
};

EnvActions readEnv(const QProcessEnvironment& env);
PostLoginActions readPostLoginEnv(const QProcessEnvironment& env);

}  // namespace pl
