// The signed-in account: login, the saved login, redeem codes, password,
// nickname, avatars, logging out.

#include <QFileDialog>
#include <QJsonArray>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QTimer>

#include "AccountTexts.h"
#include "AppDelegate.h"
#include "CallController.h"
#include "Images.h"
#include "Log.h"
#include "Palette.h"
#include "RechargeController.h"
#include "Secrets.h"
#include "Settings.h"
#include "Web.h"
#include "Widgets.h"

namespace pl {

namespace {

// Spaces and tabs only: a pasted line break stays and fails on the service.
QString trimSpaceTab(const QString& s) {
    qsizetype a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.mid(a, b - a);
}

}  // namespace

void AppDelegate::restoreLogin() {
    const QString token = secrets_.value(KEY_TOKEN);
    if (token.isEmpty()) return;
    account.token = token;
    account.user = settings_.user();
    account.quotaB = settings_.quota();
    account.usedB = settings_.used();
    account.nickName = settings_.nick();
    account.avB64 = account.myAv = settings_.avatar();
    renderAccount();
    auth.me(token);
}

void AppDelegate::doAuth(const QString& op) {
    const QString name = trimSpaceTab(acct.edUser->text());
    const QString password = acct.edPass->text();
    if (name.isEmpty() || password.isEmpty()) {
        say(acct.quotaLabel, "先填账号和密码", PINK());
        return;
    }
    if (op == "reg") {
        // Accounts are made on the web; nothing is sent from here.
        auto* box = new QMessageBox(ui.window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName("registerDialog");
        box->setText("注册请到网页");
        box->setInformativeText("Vantre 账号统一在 " + serviceHost() +
                                " 注册（支持手机号 / 微信 / 抖音）；注册好用同一套账号直接登录这里。");
        box->addButton("知道了", QMessageBox::AcceptRole);
        box->open();
        return;
    }
    say(acct.quotaLabel, "登录中…", DIM());
    auth.vantreLogin(name, password);
}

void AppDelegate::onLoginResult(bool ok, const QString& msg, const QString& user,
                                const QString& token, double quota, double used) {
    const bool validation = auth.op() == "me";
    if (!ok) {
        if (validation) {
            // Only the service's refusal ends a saved login; an unreachable
            // service leaves it for the next try.
            if (msg.startsWith("连不上账号服务"))
                say(acct.acctMsg, msg, PINK());
            else
                clearLogin("登录已失效，请重新登录");
        } else {
            say(acct.quotaLabel, msg.isEmpty() ? QStringLiteral("登录失败") : msg, PINK());
            say(acct.whoLabel, msg, PINK());
        }
        return;
    }
    account.user = user;
    account.token = token;
    account.quotaB = quota;
    account.usedB = used;
    settings_.setUser(user);
    settings_.setQuota(quota);
    settings_.setUsed(used);
    const QString nick = auth.last.value("nick").toString();
    if (!nick.isEmpty()) {
        account.nickName = nick;
        settings_.setNick(nick);
        ui.edName->setText(nick);
    } else if (account.nickName.isEmpty()) {
        account.nickName = user;
    }
    const QString av = auth.last.value("avb64").toString();
    if (!av.isEmpty()) {
        account.avB64 = account.myAv = av;
        settings_.setAvatar(av);
    }
    settings_.sync();
    say(acct.quotaLabel, balanceText(quota), OKC());
    status("已登录，可以进房");
    ui.acctBtn->setLabel("账号");
    if (!validation) say(acct.acctMsg, "登录成功", OKC());
    // After the success line: a keychain that cannot keep the token has the last word.
    connect(&secrets_, &SecretStore::notStored, this, &AppDelegate::onSecretNotStored,
            Qt::UniqueConnection);
    secrets_.set(KEY_TOKEN, token);
    showTip("");
    renderAccount();
    if (!user.isEmpty()) recharge_->accountChanged();
    if (presetImgs.empty()) auth.presets(token);

    const PostLoginActions env = readPostLoginEnv(QProcessEnvironment::systemEnvironment());
    QPointer<AppDelegate> self(this);
    auto later = [this, self](int ms, void (AppDelegate::*fn)()) {
        QTimer::singleShot(ms, this, [self, fn] {
            if (self) (self.data()->*fn)();
        });
    };
    if (env.redeem) {
        acct.edCode->setText(*env.redeem);
        later(800, &AppDelegate::doRedeem);
    }
    if (env.chpw) {
        if (env.chpw->split) {
            acct.edOld->setText(env.chpw->oldPw);
            acct.edNew->setText(env.chpw->newPw);
        }
        later(800, &AppDelegate::doChpw);
    }
    if (env.logout) later(1800, &AppDelegate::doLogout);
}

void AppDelegate::onSecretNotStored(const QString& key) {
    if (key != KEY_TOKEN || loginNotKeptSaid_) return;
    loginNotKeptSaid_ = true;
    say(acct.acctMsg, NOT_KEPT_TEXT, PINK());
}

void AppDelegate::doRedeem() {
    if (account.token.isEmpty()) return say(acct.acctMsg, "先登录再兑换", PINK());
    const QString code = trimSpaceTab(acct.edCode->text());
    if (code.isEmpty()) return say(acct.acctMsg, "先填兑换码", PINK());
    say(acct.acctMsg, "兑换中…", DIM());
    auth.redeem(account.token, code);
}

void AppDelegate::onRedeemResult(bool ok, const QString& msg, double quota, double used) {
    say(acct.acctMsg, msg, ok ? OKC() : PINK());
    if (!ok) return;
    account.quotaB = quota;
    account.usedB = used;
    say(acct.quotaLabel, balanceText(quota), OKC());
    acct.edCode->clear();
}

void AppDelegate::doChpw() {
    if (account.token.isEmpty()) return say(acct.acctMsg, "先登录再改密码", PINK());
    const QString oldPw = acct.edOld->text(), newPw = acct.edNew->text();
    if (oldPw.isEmpty() || newPw.isEmpty()) return say(acct.acctMsg, "原密码和新密码都要填", PINK());
    if (perceivedLength(newPw) < 6) return say(acct.acctMsg, "新密码至少 6 位", PINK());
    say(acct.acctMsg, "修改中…", DIM());
    auth.chpw(account.token, oldPw, newPw);
}

void AppDelegate::onChpwResult(bool ok, const QString& msg) {
    say(acct.acctMsg, msg, ok ? OKC() : PINK());
    if (!ok) return;
    acct.edOld->clear();
    acct.edNew->clear();
}

void AppDelegate::doSetNick() {
    if (account.token.isEmpty()) return say(acct.acctMsg, "先登录再改昵称");
    const QString nick = acct.edNickNew->text().trimmed();
    if (nick.isEmpty()) return say(acct.acctMsg, "先填新昵称");
    auth.setNick(account.token, nick);
    say(acct.acctMsg, "正在修改昵称…");
}

void AppDelegate::doPickPreset(int index) {
    if (account.token.isEmpty()) return;
    auth.setAv(account.token, index);
    say(acct.acctMsg, "正在换头像…");
}

void AppDelegate::doUploadAv() {
    if (account.token.isEmpty()) return say(acct.acctMsg, "先登录再换头像");
    auto* dialog = new QFileDialog(accountWindow_ ? static_cast<QWidget*>(accountWindow_)
                                                  : ui.window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter("图片 (*.png *.jpg *.jpeg *.heic *.tiff)");
    QPointer<AppDelegate> self(this);
    connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& path) {
        if (!self) return;
        const QImage image(path);
        if (image.isNull()) return;
        const std::optional<QString> text = b64Avatar(image);
        if (!text) return;
        self->onMain([self, text] {
            say(self->acct.acctMsg, "上传中…");
            self->auth.setAv(self->account.token, *text);
        });
    });
    dialog->open();
}

void AppDelegate::onProfile(bool ok, const QString& msg, const QJsonObject& reply) {
    if (reply.value("presets").isArray()) {
        presetImgs.clear();
        for (const QJsonValue& v : reply.value("presets").toArray())
            if (auto img = imgFromB64(v.toString())) presetImgs.push_back(*img);
        if (accountWindow_) renderAccount();
        return;
    }
    if (!ok) return say(acct.acctMsg, msg);
    const QString nick = reply.value("nick").toString();
    if (!nick.isEmpty()) {
        account.nickName = nick;
        settings_.setNick(nick);
        ui.edName->setText(nick);
    }
    const QString av = reply.value("avb64").toString();
    if (!av.isEmpty()) {
        account.avB64 = account.myAv = av;
        settings_.setAvatar(av);
    }
    say(acct.acctMsg, msg.isEmpty() ? QStringLiteral("已更新") : msg);
    renderAccount();
}

void AppDelegate::clearLogin(const QString& why) {
    const QString oldUser = account.user;
    account.user.clear();
    account.token.clear();
    account.quotaB = account.usedB = 0;
    say(acct.whoLabel, oldUser.isEmpty() ? QString() : "上次登录：" + oldUser, DIM());
    secrets_.remove(KEY_TOKEN);
    settings_.forgetAccount();
    settings_.sync();
    account.nickName.clear();
    account.avB64.clear();
    account.myAv.clear();
    say(acct.quotaLabel, "未登录", DIM());
    say(acct.acctMsg, why, PINK());
    renderAccount();
}

void AppDelegate::doLogout() {
    if (call_->running()) call_->toggle();
    // The service ends the token too, so a copy of it left anywhere is
    // worthless; forgetting it here does not wait for that answer.
    if (!account.token.isEmpty()) auth.logout(account.token);
    account.user.clear();
    account.token.clear();
    secrets_.remove(KEY_TOKEN);
    const QString saved = settings_.user();
    say(acct.whoLabel, saved.isEmpty() ? QString() : "上次登录：" + saved, DIM());
    say(acct.quotaLabel, "未登录", DIM());
    say(acct.acctMsg, "已退出登录", DIM());
    status("未连接");
    renderAccount();
}

void AppDelegate::refreshBrandAvatar() {
    const std::optional<QImage> img = imgFromB64(account.myAv);
    if (img) ui.markAv->setImage(*img);
    ui.markAv->setVisible(img.has_value());
    ui.markGlyph->setVisible(!img.has_value());
    ui.mark->setGradientShown(!img.has_value());
}

}  // namespace pl
