// The signed-in account: login, the saved login, redeem codes, password,
// nickname, avatars, logging out.

#include "AccountController.h"

#include <QFileDialog>
#include <QJsonArray>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QTimer>

#include "AccountTexts.h"
#include "CardParts.h"
#include "Env.h"
#include "Images.h"
#include "Palette.h"
#include "Secrets.h"
#include "Settings.h"
#include "StatusLine.h"
#include "Web.h"
#include "Widgets.h"

namespace pl {

using namespace cardparts;

namespace {

// Spaces and tabs only: a pasted line break stays and fails on the service.
QString trimSpaceTab(const QString& s) {
    // Both ends move inwards until they meet text. " ab\t" has size 4 and ends with a = 1 and b =
    // 3, so mid(1, 2) gives "ab". A blank string makes a meet b and comes back empty, which the
    // callers then catch with isEmpty().
    qsizetype a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.mid(a, b - a);
}

}  // namespace

// Settings, secret store and status line are held by reference and must outlive this object. The
// callbacks are set before any request can be sent, so each answer finds its handler.
AccountController::AccountController(Settings& settings, SecretStore& secrets, StatusLine& line,
                                     QObject* parent)
    : QObject(parent), settings_(settings), secrets_(secrets), line_(line) {
    // The client dies with this controller, so its callbacks never outlive it.
    auth_.onResult = [this](bool ok, const QString& msg, const QString& user, const QString& token,
                            double quota, double used) {
        onLoginResult(ok, msg, user, token, quota, used);
    };
    auth_.onRedeem = [this](bool ok, const QString& msg, double quota, double used) {
        onRedeemResult(ok, msg, quota, used);
    };
    auth_.onChpw = [this](bool ok, const QString& msg) { onChpwResult(ok, msg); };
    auth_.onAux = [this](bool ok, const QString& msg, const QJsonObject& reply) {
        onProfile(ok, msg, reply);
    };
    // The card exists from here on, long before a window does. Thus say() can write to its labels
    // during restore() or a login even if the account window is never opened.
    buildCard();
    const QString savedUser = settings_.user();
    card_.whoLabel->setText(savedUser.isEmpty() ? QString() : "上次登录：" + savedUser);
}

// The parent test has to come before window_ is deleted: once open() has put the card into the
// window, that delete destroys the card too and card_.card dangles.
AccountController::~AccountController() {
    // A card has no parent until its window takes it; then the window owns it.
    if (card_.card && !card_.card->parent()) delete card_.card;
    delete window_;
}

// Creates the card's widgets once, with no positions. render() later places and shows those that
// the current face needs. A button made here stays invisible until render() places it.
void AccountController::buildCard() {
    AccountCard& a = card_;
    // Returns the button it connects, so creating, wiring and storing one fits in a single
    // expression.
    auto onClick = [this](PillButton* b, void (AccountController::*fn)()) {
        connect(b, &PillButton::clicked, this, fn);
        return b;
    };
    a.card = new Card;
    QWidget* c = a.card;
    a.acctTitle = into(c, makeLabel("账号", 12, QFont::DemiBold, TXT()));
    a.quotaLabel =
        into(c, makeLabel("未登录", 11, QFont::Normal, DIM(), Qt::AlignRight | Qt::AlignVCenter));
    // Login refusals are the service's words, of any length.
    a.quotaLabel->setTruncatesWithTip(true);
    a.edUser = into(c, field("手机号或账号", ""));
    a.edNickIn = into(c, field("昵称（注册时填，可留空）", ""));
    a.edNickIn->hide();
    a.avView = into(c, new ImageView(20));
    a.edNickNew = into(c, field("新昵称（1-12 字）", ""));
    a.btSetNick = onClick(pill(c, "修改昵称", false, 11), &AccountController::setNickname);
    a.avStack = into(c, new QWidget);
    a.edPass = into(c, secureField("密码", ""));
    a.btLogin = onClick(pill(c, "登录", true, 12), &AccountController::login);
    a.btReg = onClick(pill(c, "注册", false, 12), &AccountController::registerUser);
    a.btReg->hide();
    a.whoLabel = into(c, makeLabel("", 10.5, QFont::Normal, DIM()));
    a.whoLabel->setTruncatesWithTip(true);  // names and refusals of any length
    a.lbCode = caption(c, "兑换码");
    a.edCode = into(c, field("粘贴兑换码", ""));
    a.btRedeem = onClick(pill(c, "兑换", false, 12), &AccountController::redeem);
    a.lbChpw = caption(c, "改密");
    a.edOld = into(c, secureField("原密码", ""));
    a.edNew = into(c, secureField("新密码", ""));
    a.btChpw = onClick(pill(c, "修改", false, 11), &AccountController::changePassword);
    a.btAvUp = onClick(pill(c, "上传图片…", false, 11), &AccountController::uploadAvatar);
    a.btBuy = pill(c, "在线充值流量", true, 12.5);
    connect(a.btBuy, &PillButton::clicked, this, &AccountController::rechargeWanted);
    a.btOut = onClick(pill(c, "退出登录", false, 11), &AccountController::logout);
    a.acctMsg = into(c, makeLabel("", 10.5, QFont::Normal, DIM()));
    a.acctMsg->setTruncatesWithTip(true);  // the service's messages
    a.guestHint = caption(c, "不登录也能以游客身份进房（系统起中文昵称）；创建新房间需要登录。", 10.5);
    // It names the service's host, which may be long: it wraps, growing upwards.
    a.guestHint->setWordWrap(true);
    a.guestHint->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
}

// Fills the account from the saved settings first, so the card and readers of account() have
// figures before the service answers. The answer to me() then arrives in onLoginResult(), which
// either refreshes these values or clears the login. With no stored token the user simply stays a
// guest.
void AccountController::restore() {
    const QString token = secrets_.value(KEY_TOKEN);
    if (token.isEmpty()) return;
    account_.token = token;
    account_.user = settings_.user();
    account_.quotaB = settings_.quota();
    account_.usedB = settings_.used();
    account_.nickName = settings_.nick();
    account_.avB64 = settings_.avatar();
    setMyAv(account_.avB64);
    render();
    auth_.me(token);
}

void AccountController::check() {
    if (!account_.token.isEmpty()) auth_.me(account_.token);
}

// Only the name is trimmed; the password goes out exactly as typed, since a blank may belong to
// it. The outcome arrives later in onLoginResult().
void AccountController::login() {
    const QString name = trimSpaceTab(card_.edUser->text());
    const QString password = card_.edPass->text();
    if (name.isEmpty() || password.isEmpty()) {
        say(card_.quotaLabel, "先填账号和密码", PINK());
        return;
    }
    say(card_.quotaLabel, "登录中…", DIM());
    auth_.vantreLogin(name, password);
}

void AccountController::registerUser() {
    const QString name = trimSpaceTab(card_.edUser->text());
    if (name.isEmpty() || card_.edPass->text().isEmpty()) {
        say(card_.quotaLabel, "先填账号和密码", PINK());
        return;
    }
    // Accounts are made on the web; nothing is sent from here.
    auto* box = new QMessageBox(mainWindow_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("registerDialog");
    box->setText("注册请到网页");
    box->setInformativeText("Vantre 账号统一在 " + serviceHost() +
                            " 注册（支持手机号 / 微信 / 抖音）；注册好用同一套账号直接登录这里。");
    box->addButton("知道了", QMessageBox::AcceptRole);
    box->open();
}

// Handles both a typed login and the check of a token already held. A failed typed login leaves
// account_ untouched, while a success overwrites the account, saves it, tells the listeners and
// redraws the card.
void AccountController::onLoginResult(bool ok, const QString& msg, const QString& user,
                                      const QString& token, double quota, double used) {
    // The callback carries no request kind, so the client's op() tells the two cases apart: "me"
    // is sent by restore(), check() and open().
    const bool validation = auth_.op() == "me";
    if (!ok) {
        // These two messages are recognised by their wording, the first by its prefix and the
        // second as a whole. If the client words them differently, a mere connection failure falls
        // through to clearLogin() and the user has to sign in again.
        if (validation) {
            // Only the service's refusal ends a saved login; an unreachable
            // or busy service leaves it for the next try.
            if (msg.startsWith("连不上账号服务") || msg == "服务器忙，请稍后再试")
                say(card_.acctMsg, msg, PINK());
            else
                clearLogin("登录已失效，请重新登录");
        } else {
            say(card_.quotaLabel, msg.isEmpty() ? QStringLiteral("登录失败") : msg, PINK());
            say(card_.whoLabel, msg, PINK());
        }
        return;
    }
    // The account is filled before any signal goes out, because slots run during emit and may read
    // account() at once.
    account_.user = user;
    account_.token = token;
    account_.quotaB = quota;
    account_.usedB = used;
    settings_.setUser(user);
    settings_.setQuota(quota);
    settings_.setUsed(used);
    const QString nick = auth_.last.value("nick").toString();
    if (!nick.isEmpty()) {
        account_.nickName = nick;
        settings_.setNick(nick);
        emit nicknameChanged(nick);
    } else if (account_.nickName.isEmpty()) {
        account_.nickName = user;
    }
    const QString av = auth_.last.value("avb64").toString();
    if (!av.isEmpty()) {
        account_.avB64 = av;
        setMyAv(av);
        settings_.setAvatar(av);
    }
    settings_.sync();
    say(card_.quotaLabel, balanceText(quota), OKC());
    line_.status("已登录，可以进房");
    emit signedIn(user);
    // A background check stays silent here, so it does not overwrite whatever message the card is
    // showing.
    if (!validation) say(card_.acctMsg, "登录成功", OKC());
    // After the success line: a keychain that cannot keep the token has the last word.
    connect(&secrets_, &SecretStore::notStored, this, &AccountController::onSecretNotStored,
            Qt::UniqueConnection);
    // Set after the connection is made, so a notStored signal raised during this call is still
    // heard.
    secrets_.set(KEY_TOKEN, token);
    line_.tip("");
    render();
    // Presets are fetched only while none are held. A failed fetch leaves the list empty, so the
    // next login or open() asks again.
    if (presetImgs_.empty()) auth_.presets(token);
    runPostLoginActions();
}

// Runs actions requested through environment variables by filling the card's fields and calling
// the same methods as its buttons. The timers put a logout (1800 ms) after a redeem or password
// change (800 ms), which need the token when they start. Having this controller as context cancels
// them if it is destroyed first.
void AccountController::runPostLoginActions() {
    const PostLoginActions env = readPostLoginEnv(QProcessEnvironment::systemEnvironment());
    auto later = [this](int ms, void (AccountController::*fn)()) {
        QTimer::singleShot(ms, this, fn);
    };
    if (env.redeem) {
        card_.edCode->setText(*env.redeem);
        later(800, &AccountController::redeem);
    }
    if (env.chpw) {
        // Without a split pair the password fields stay as they are, and changePassword() applies
        // its usual checks to them.
        if (env.chpw->split) {
            card_.edOld->setText(env.chpw->oldPw);
            card_.edNew->setText(env.chpw->newPw);
        }
        later(800, &AccountController::changePassword);
    }
    if (env.logout) later(1800, &AccountController::logout);
}

void AccountController::onSecretNotStored(const QString& key) {
    // The store serves other keys too, such as the room password, so those are ignored. The flag
    // is never reset: later logins in the same run do not repeat the message.
    if (key != KEY_TOKEN || loginNotKeptSaid_) return;
    loginNotKeptSaid_ = true;
    say(card_.acctMsg, NOT_KEPT_TEXT, PINK());
}

// Both guards answer locally, without a request. The code stays in its field until
// onRedeemResult() reports success, so a refused one can be corrected.
void AccountController::redeem() {
    if (account_.token.isEmpty()) return say(card_.acctMsg, "先登录再兑换", PINK());
    const QString code = trimSpaceTab(card_.edCode->text());
    if (code.isEmpty()) return say(card_.acctMsg, "先填兑换码", PINK());
    say(card_.acctMsg, "兑换中…", DIM());
    auth_.redeem(account_.token, code);
}

void AccountController::onRedeemResult(bool ok, const QString& msg, double quota, double used) {
    say(card_.acctMsg, msg, ok ? OKC() : PINK());
    if (!ok) return;
    // The service's totals replace the local ones, including anything credit() had added in the
    // meantime.
    account_.quotaB = quota;
    account_.usedB = used;
    say(card_.quotaLabel, balanceText(quota), OKC());
    card_.edCode->clear();
}

// Adds to the balance in memory only: credit(2) adds 2 × 1073741824 = 2147483648 bytes. Nothing is
// saved, and the next successful check overwrites the sum with the service's figure.
void AccountController::credit(qint64 gb) {
    account_.quotaB += static_cast<double>(gb) * 1073741824.0;
    say(card_.quotaLabel, balanceText(account_.quotaB), OKC());
}

void AccountController::notice(const QString& text, const QColor& color) {
    say(card_.acctMsg, text, color);
}

void AccountController::changePassword() {
    if (account_.token.isEmpty()) return say(card_.acctMsg, "先登录再改密码", PINK());
    const QString oldPw = card_.edOld->text(), newPw = card_.edNew->text();
    if (oldPw.isEmpty() || newPw.isEmpty())
        return say(card_.acctMsg, "原密码和新密码都要填", PINK());
    // Length is counted in visible characters, not UTF-16 units. "ab12" followed by an e with a
    // separate combining accent has size 6 but counts as 5, so it is refused.
    if (perceivedLength(newPw) < 6) return say(card_.acctMsg, "新密码至少 6 位", PINK());
    say(card_.acctMsg, "修改中…", DIM());
    auth_.chpw(account_.token, oldPw, newPw);
}

// The fields are emptied only on success; after a refusal the user can correct them and try again.
void AccountController::onChpwResult(bool ok, const QString& msg) {
    say(card_.acctMsg, msg, ok ? OKC() : PINK());
    if (!ok) return;
    card_.edOld->clear();
    card_.edNew->clear();
}

void AccountController::setNickname() {
    if (account_.token.isEmpty()) return say(card_.acctMsg, "先登录再改昵称");
    // trimmed() also drops line breaks, unlike trimSpaceTab(). The new name is not shown until the
    // answer reaches onProfile().
    const QString nick = card_.edNickNew->text().trimmed();
    if (nick.isEmpty()) return say(card_.acctMsg, "先填新昵称");
    auth_.setNick(account_.token, nick);
    say(card_.acctMsg, "正在修改昵称…");
}

void AccountController::pickPreset(int index) {
    // A click without a login is dropped without a message. With one, the card's picture changes
    // only once onProfile() receives the new one.
    if (account_.token.isEmpty()) return;
    auth_.setAv(account_.token, index);
    say(card_.acctMsg, "正在换头像…");
}

void AccountController::uploadAvatar() {
    if (account_.token.isEmpty()) return say(card_.acctMsg, "先登录再换头像");
    auto* dialog = new QFileDialog(window_ ? static_cast<QWidget*>(window_) : mainWindow_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter("图片 (*.png *.jpg *.jpeg *.heic *.tiff)");
    // The dialog is opened without blocking, so the choice arrives here later. A file that does
    // not decode, or cannot be turned into avatar text, ends the upload silently. The text is
    // captured by value because the queued call runs after this slot has returned.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        const QImage image(path);
        if (image.isNull()) return;
        const std::optional<QString> text = b64Avatar(image);
        if (!text) return;
        // After the dialog has closed.
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                say(card_.acctMsg, "上传中…");
                auth_.setAv(account_.token, *text);
            },
            Qt::QueuedConnection);
    });
    dialog->open();
}

// One callback serves several requests, and the reply's fields decide what happens. A presets
// array is handled first and returns without a message; otherwise only the non-empty fields are
// taken over, so a nickname reply leaves the picture alone.
void AccountController::onProfile(bool ok, const QString& msg, const QJsonObject& reply) {
    if (reply.value("presets").isArray()) {
        // Login and open() can both ask while the list is still empty; clearing first keeps a
        // second answer from doubling the pictures.
        presetImgs_.clear();
        for (const QJsonValue& v : reply.value("presets").toArray())
            if (auto img = imgFromB64(v.toString())) presetImgs_.push_back(*img);
        if (window_) render();
        return;
    }
    if (!ok) return say(card_.acctMsg, msg);
    const QString nick = reply.value("nick").toString();
    if (!nick.isEmpty()) {
        account_.nickName = nick;
        settings_.setNick(nick);
        emit nicknameChanged(nick);
    }
    const QString av = reply.value("avb64").toString();
    if (!av.isEmpty()) {
        account_.avB64 = av;
        setMyAv(av);
        settings_.setAvatar(av);
    }
    say(card_.acctMsg, msg.isEmpty() ? QStringLiteral("已更新") : msg);
    render();
}

void AccountController::setOwnAvatar(const QString& av) { setMyAv(av); }

// myAv is the picture last announced, while avB64 is the one the card draws. Saved settings, login
// replies and the room all report it, and the comparison keeps an unchanged picture from being
// signalled again.
void AccountController::setMyAv(const QString& av) {
    if (account_.myAv == av) return;
    account_.myAv = av;
    emit ownAvatarChanged(av);
}

void AccountController::clearLogin(const QString& why) {
    // Kept aside because the lines below wipe the name that the label still has to show.
    const QString oldUser = account_.user;
    account_.user.clear();
    account_.token.clear();
    account_.quotaB = account_.usedB = 0;
    say(card_.whoLabel, oldUser.isEmpty() ? QString() : "上次登录：" + oldUser, DIM());
    secrets_.remove(KEY_TOKEN);
    settings_.forgetAccount();
    settings_.sync();
    account_.nickName.clear();
    account_.avB64.clear();
    // An empty picture is announced like any other change, so listeners drop the old one.
    setMyAv(QString());
    say(card_.quotaLabel, "未登录", DIM());
    say(card_.acctMsg, why, PINK());
    // Must follow the clearing of the token, since render() picks the signed-in or signed-out face
    // by it.
    render();
}

// Unlike clearLogin(), this leaves the saved settings alone, so the last user's name can still be
// shown. signingOut goes out while the token is still held, giving listeners the chance to end a
// call first.
void AccountController::logout() {
    emit signingOut();
    // The service ends the token too, so a copy of it left anywhere is
    // worthless; forgetting it here does not wait for that answer.
    if (!account_.token.isEmpty()) auth_.logout(account_.token);
    // Cleared only after the logout request above has been handed the token.
    account_.user.clear();
    account_.token.clear();
    secrets_.remove(KEY_TOKEN);
    const QString saved = settings_.user();
    say(card_.whoLabel, saved.isEmpty() ? QString() : "上次登录：" + saved, DIM());
    say(card_.quotaLabel, "未登录", DIM());
    say(card_.acctMsg, "已退出登录", DIM());
    line_.status("未连接");
    render();
}

}  // namespace pl
