#pragma once

#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <map>
#include <vector>

#include "AccountState.h"
#include "Auth.h"
#include "WindowParts.h"

namespace pl {

class SecretStore;
class Settings;
class StatusLine;

// The signed-in account: login, the saved login, redeem codes, password,
// nickname, avatars, logging out, and the account window that shows them.
// It owns the account service's client; others read the account through
// account() and hear of changes through its signals.
class AccountController : public QObject {
    Q_OBJECT
public:
    AccountController(Settings& settings, SecretStore& secrets, StatusLine& line,
                      QObject* parent = nullptr);
    ~AccountController() override;

    // Dialogs without a window of their own (the register notice) sit on it.
    void setMainWindow(QWidget* window) { mainWindow_ = window; }

    // Shows the account window; a signed-in account is checked at once.
    void open();
    // Shows the account window with `why` (a new room needs an account).
    void openForLogin(const QString& why);

    // The card's actions, as its buttons run them.
    void login();
    void registerUser();
    void redeem();
    void changePassword();
    void setNickname();
    void uploadAvatar();
    void pickPreset(int index);
    void logout();

    // Forgets the login after the service refused it; `why` tells the user.
    void clearLogin(const QString& why);
    // Takes up the login the keychain kept and has the service check it.
    void restore();
    // Asks the service for the signed-in account's figures again.
    void check();
    // A payment arrived: the balance shows it before the service's figures do.
    void credit(qint64 gb);
    // A line for the card from elsewhere (the recharge window).
    void notice(const QString& text, const QColor& color);
    // The room told us our own picture.
    void setOwnAvatar(const QString& av);

    // The service's answers, as the account client reports them.
    void onLoginResult(bool ok, const QString& msg, const QString& user, const QString& token,
                       double quota, double used);
    void onProfile(bool ok, const QString& msg, const QJsonObject& reply);

    const AccountState& account() const { return account_; }
    const AccountCard& card() const { return card_; }
    // Preset pictures the service offered so far.
    std::size_t presetCount() const { return presetImgs_.size(); }
    // Requests to the account service not yet answered.
    bool waiting() const { return !auth_.pendingRequests().isEmpty(); }

signals:
    // A login succeeded (also a validated saved one).
    void signedIn(const QString& user);
    // Logging out is starting: a running call must end first.
    void signingOut();
    // The account's nickname, for the main window's name field.
    void nicknameChanged(const QString& nick);
    // Our own picture changed (empty: none).
    void ownAvatarChanged(const QString& av);
    // The card's recharge button.
    void rechargeWanted();

private:
    void buildCard();
    void render();
    void renderPresets(int width);
    void onRedeemResult(bool ok, const QString& msg, double quota, double used);
    void onChpwResult(bool ok, const QString& msg);
    // The keychain kept a secret in memory only; for the login, the user is told once.
    void onSecretNotStored(const QString& key);
    void setMyAv(const QString& av);
    void runPostLoginActions();

    Settings& settings_;
    SecretStore& secrets_;
    StatusLine& line_;
    Auth auth_;
    AccountState account_;
    AccountCard card_;
    std::vector<QImage> presetImgs_;
    QWidget* mainWindow_ = nullptr;
    Window* window_ = nullptr;
    Label* accountLine_ = nullptr;  // "账号 <user>" on the signed-in card
    Label* avatarCaption_ = nullptr;
    std::map<QWidget*, Box*> boxes_;  // field → the box behind it
    bool loginNotKeptSaid_ = false;
};

}  // namespace pl
