// A login against the real service when the keychain cannot keep it: none
// on the bus (PL_KEYRING=none), or a keyring without a login collection
// that answers reads and refuses writes (nologin). The account window says
// so once, in a line that fits it. On a working keyring (works) it says
// nothing of the kind.
#include <gtest/gtest.h>

#include "AccountTexts.h"
#include "Clients.h"
#include "Palette.h"

namespace pltest {
namespace {

bool signedIn(LocalClient& c) {
    return waitUntil([&] { return !c.app->accounts().account().token.isEmpty() && c.status() == "已登录"; },
                     20000);
}

// Logs in and waits until the keychain has answered the token's write.
void loginAndSettle(LocalClient& c) {
    c.login("alice", "secret1");
    ASSERT_TRUE(signedIn(c));
    ASSERT_TRUE(c.secrets().flush());
    QCoreApplication::processEvents();
}

TEST(LoginKeeping, TheAccountWindowSaysOnceWhenTheLoginIsNotKept) {
    ServiceProcess svc;
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(svc.addUser("alice", "secret1"));
    LocalClient c(svc, "me", "none", "none", {true, true});
    c.app->accounts().open();
    pl::Label* msg = c.app->accounts().card().acctMsg;

    loginAndSettle(c);
    const QString keyring = qEnvironmentVariable("PL_KEYRING");
    ASSERT_TRUE(keyring == "none" || keyring == "nologin" || keyring == "works");
    // Only with no keychain at all does the store know beforehand.
    EXPECT_EQ(c.secrets().memoryOnly(), keyring == "none");
    if (keyring == "works") {
        EXPECT_EQ(msg->text(), "登录成功");
        return;
    }
    EXPECT_EQ(msg->text(), pl::NOT_KEPT_TEXT);
    EXPECT_EQ(msg->palette().color(QPalette::WindowText), pl::PINK());
    EXPECT_TRUE(msg->isVisible());
    EXPECT_FALSE(msg->truncated()) << "the line fits its frame";

    // Said once: the next login is just a login.
    c.app->accounts().logout();
    loginAndSettle(c);
    EXPECT_EQ(msg->text(), "登录成功");
}

}  // namespace
}  // namespace pltest
