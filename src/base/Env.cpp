/*
 * Turns PL_* environment variables into plain request structs; it only reads and carries nothing
 * out.
 */
#include "Env.h"

#include <QStringList>

namespace pl {
namespace {

// Keeps "not set" (nullopt) apart from "set but empty" (an empty string), which value() alone
// would not show.
std::optional<QString> get(const QProcessEnvironment& env, const char* name) {
    const QString key = QString::fromLatin1(name);
    if (!env.contains(key)) return std::nullopt;
    return env.value(key);
}

// Presence is all that counts: PL_MUTE=0 still asks for mute.
bool has(const QProcessEnvironment& env, const char* name) {
    return env.contains(QString::fromLatin1(name));
}

}  // namespace

EnvActions readEnv(const QProcessEnvironment& env) {
    EnvActions a;
    a.room = get(env, "PL_ROOM");
    a.pw = get(env, "PL_PW");
    const auto user = get(env, "PL_USER");
    const auto pass = get(env, "PL_PASS");
    if (user && pass) a.login = LoginRequest{*user, *pass, has(env, "PL_REG")};
    a.autoStart = a.login && has(env, "PL_AUTO");
    a.start = has(env, "PL_START");
    a.open = get(env, "PL_OPEN");
    a.probe = a.open && has(env, "PL_PROBE");
    a.mute = has(env, "PL_MUTE");
    a.ctl = get(env, "PL_CTL");
    a.record = get(env, "PL_RECORD");
    return a;
}

PostLoginActions readPostLoginEnv(const QProcessEnvironment& env) {
    PostLoginActions a;
    a.redeem = get(env, "PL_REDEEM");
    if (const auto chpw = get(env, "PL_CHPW")) {
        PasswordChange c;
        const QStringList parts = chpw->split(u'|');
        // "a|b" fills both passwords; "abc" or "a|b|c" leaves them empty with split false, yet the
        // request itself is still passed on.
        if (parts.size() == 2) {
            c.split = true;
            c.oldPw = parts[0];
            c.newPw = parts[1];
        }
        a.chpw = c;
    }
    a.logout = has(env, "PL_LOGOUT");
    return a;
}

}  // namespace pl
