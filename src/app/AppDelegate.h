#pragma once

#include <QDateTime>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Env.h"
#include "Auth.h"
#include "Relay.h"
#include "RoomProtocol.h"
#include "WindowParts.h"

class QMenuBar;
class QNetworkAccessManager;

namespace pl {

class AudioEngine;
class InputProbe;
class SecretStore;
class Settings;

// The call as the controller runs it.
struct CallState {
    bool running = false;   // engine started and the connection asked for
    bool busy = false;      // a start or stop is on the background pool
    bool errLock = false;   // the room's own error text holds the status pill
    bool joined = false;    // the room has welcomed us on the current connection
    bool silenceWarned = false;
    bool silenceTipOn = false;
    float callLevel = 0;
    float maxCallLevel = 0;
    QDateTime callStartedAt = QDateTime::fromSecsSinceEpoch(0);
    int dbgTick = 0;
    int txCount = 0;
    int rxCount = 0;
};

// The room as the controller knows it.
struct RoomPicture {
    std::atomic<int> meId{-1};  // read on the transport thread
    int mySeat = -1;
    int capNow = 20;
    bool fmuted = false;
    std::map<int, QString> peers;
    std::set<int> owners;
    std::map<int, int> seatIds;
    std::map<int, bool> peerMuted;
    std::map<int, QString> peerAv;
    std::map<int, double> peerLv;
    // Pictures the connection has sent, by hash; emptied by each welcome.
    AvatarBook avatars;
    // Seated members' pictures as decoded, with the text each came from:
    // decoded again only when that text changes.
    struct ShownAvatar {
        QString source;
        std::optional<QImage> image;
    };
    std::map<int, ShownAvatar> shownAv;

    bool iOwn() const { return owners.count(meId.load()) > 0; }
};

// The signed-in account; empty for a guest.
struct AccountState {
    QString token, user;
    double quotaB = 0, usedB = 0;
    QString nickName, myAv, avB64;
    QString markAvSrc = QString(QChar(0));  // differs from any real picture text
};

// The client's one controller: it owns the windows and all call and account
// state. Its member functions are defined in one file per concern.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(Settings& settings, SecretStore& secrets, AudioEngine& engine,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // --- start-up (Startup.cpp) ---
    // Everything after the single-instance check: window, wiring, timers,
    // menu, environment actions, first status.
    void launch(const EnvActions& env);
    // A second launch asked us to come forward.
    void reopen();

    // --- self-update (Update.cpp) ---
    void checkUpdate();
    void showUpdate(const QString& ver, const QString& url, const QString& sha,
                    const QString& notes, bool forced);
    void startUpdate();
    void installUpdate(const QByteArray& archive, const QString& ver);

    // --- main window (MainWindow.cpp, Cards.cpp) ---
    void buildUI();
    void layoutAll();
    void updateModeUI();
    void modeTap(PillButton* button);
    void txChanged(double value);
    void volChanged(double value);

    // --- call control (CallControl.cpp) ---
    void wire();
    void toggle();

    // --- room state (RoomState.cpp, Status.cpp) ---
    void status(const QString& text);
    void refresh();
    void applyRoomMessage(const QJsonObject& msg);

    // --- host controls (HostControls.cpp) ---
    void seatTapped(int index);
    void sendCtl(const QString& act, int id, std::optional<bool> v);
    void kickOut(int id);
    void kickMenuTap();
    void doInvite();
    void doDissolve();

    // --- account (Account.cpp, AccountWindow.cpp) ---
    void openAccount();
    void renderAccount();
    void doLogin() { doAuth("login"); }
    void doReg() { doAuth("reg"); }
    void doAuth(const QString& op);
    void doRedeem();
    void doChpw();
    void doSetNick();
    void doUploadAv();
    void doPickPreset(int index);
    void doLogout();
    void clearLogin(const QString& why);
    void refreshBrandAvatar();

    // --- recharge (Recharge.cpp) ---
    void doBuy() { openRecharge(); }
    void openRecharge();
    void payPick(const QString& planId);
    void payStart(const QString& planId);
    void payFetchQR(bool first);
    void startPayPoll(const QString& oid);
    void payInvalid();
    void paySucceed();
    QString accountLine() const;

    // --- settings window (SettingsWindow.cpp) ---
    void openSettings();
    void srChanged();
    void inSrcChanged();
    void toggleProbe();
    void startProbe();
    void stopProbe();
    bool probing() const { return probe_ != nullptr; }

    MainView ui;
    AccountCard acct;
    DevicesCard dev;
    CallState call;
    RoomPicture room;
    AccountState account;
    Relay relay;
    // The current payment order; current while either key is set.
    struct PayOrder {
        QString order, orderId;
        qint64 gb = 0;
    } pay;
    // The recharge window's widgets (made on its first opening).
    struct PayView {
        Window* win = nullptr;
        QWidget* plans = nullptr;
        ImageView* qr = nullptr;
        Label* placeholder = nullptr;
        Label* amt = nullptr;
        Label* tip = nullptr;
        Label* me = nullptr;
    } payUi;
    Auth auth;
    std::vector<QImage> presetImgs;
    AudioEngine& engine() { return engine_; }
    bool upShown = false;       // the update bar is offered
    QString upVer, upURL, upSHA;  // the pending update
    bool inSrcSyncing = false;  // the controller itself is moving the source pop-up

    // The application menu: the global menu bar where the desktop has one,
    // and from the window's header everywhere.
    void buildMenu();

private:
    void buildAccountCard();
    void buildDevicesCard();
    void runEnvActions(const EnvActions& env);
    void ctlHook(const QString& act);
    void restoreLogin();
    void onLoginResult(bool ok, const QString& msg, const QString& user, const QString& token,
                       double quota, double used);
    void onRedeemResult(bool ok, const QString& msg, double quota, double used);
    void onChpwResult(bool ok, const QString& msg);
    void onProfile(bool ok, const QString& msg, const QJsonObject& reply);
    // The keychain kept a secret in memory only; for the login, the user is told once.
    void onSecretNotStored(const QString& key);
    void renderPresets(int width);
    // The devices card's choices as the engine names them ("__default__"
    // for the system's own).
    QString chosenInputDevice() const;
    QString chosenOutputDevice() const;
    void probeTick();
    void loadPlans(QWidget* into);
    // GET (no body) or POST of JSON under the service's web address; `done`
    // gets the reply object, or none for anything else, on the main thread.
    void httpJSON(const QString& path, const std::optional<QJsonObject>& body,
                  std::function<void(const std::optional<QJsonObject>&)> done);

    void startCall();
    void stopCall();
    void setStartButton(const QString& caption, bool enabled);
    void endCallFromService();
    void onStats(int sent, int received);
    void onOwnLevel(float level);
    void onRelayState(const LinkStatus& status);
    void onInvite(const QJsonObject& msg);
    void showTip(const QString& text, const std::optional<QColor>& color = std::nullopt);
    // Runs `work` on the main thread unless this controller is gone by then.
    void onMain(std::function<void()> work);

    Settings& settings_;
    SecretStore& secrets_;
    AudioEngine& engine_;
    QString lastStatus_;
    // Engine starts, switches and stops run here one after another, in the
    // order they were asked for, off the main thread.
    QThreadPool engineQueue_;
    QTimer refreshTimer_;
    QTimer updateTimer_;
    QMenuBar* menuBar_ = nullptr;
    Window* accountWindow_ = nullptr;
    Label* accountLine_ = nullptr;  // "账号 <user>" on the signed-in card
    Label* avatarCaption_ = nullptr;
    std::map<QWidget*, Box*> accountBoxes_;  // field → the box behind it
    bool loginNotKeptSaid_ = false;
    Window* settingsWindow_ = nullptr;
    std::unique_ptr<InputProbe> probe_;
    QNetworkAccessManager* web_ = nullptr;
    QTimer payTimer_;
    QTimer payQrTimer_;
    quint64 payAttempt_ = 0;  // numbers the plan picks
    QTimer probeTimer_;
};

}  // namespace pl
