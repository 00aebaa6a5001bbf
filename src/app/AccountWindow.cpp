// The account window: the account card, framed for the signed-in or the
// signed-out face.

#include <QPushButton>

#include "AccountTexts.h"
#include "AppDelegate.h"
#include "Fonts.h"
#include "Images.h"
#include "Palette.h"
#include "Settings.h"
#include "Web.h"
#include "Widgets.h"

namespace pl {

namespace {

constexpr int CARD_W = 396;
constexpr int SIGNED_IN_H = 448;
constexpr int SIGNED_OUT_H = 300;

}  // namespace

void AppDelegate::openAccount() {
    if (!accountWindow_) {
        accountWindow_ = new Window("账号", QSize(420, 472));
        acct.card->setParent(accountWindow_);
        acct.card->setGeometry(12, 12, CARD_W, SIGNED_IN_H);
        accountLine_ = makeLabel("", 10, QFont::Normal, DIM());
        accountLine_->setTruncatesWithTip(true);  // "账号 " and the account's name
        accountLine_->setParent(acct.card);
        avatarCaption_ = makeLabel("头像", 10, QFont::Normal, DIM());
        avatarCaption_->setParent(acct.card);
    }
    if (!account.token.isEmpty()) {
        if (presetImgs.empty()) auth.presets(account.token);
        auth.me(account.token);
    }
    renderAccount();
    accountWindow_->show();
    accountWindow_->centre();
    accountWindow_->raise();
    accountWindow_->activateWindow();
}

void AppDelegate::renderAccount() {
    if (!accountWindow_) return;  // drawn when the window first opens
    const bool in = !account.token.isEmpty();
    Card* card = acct.card;
    const int H = in ? SIGNED_IN_H : SIGNED_OUT_H;
    if (card->height() != H) {
        card->setGeometry(12, 12, CARD_W, H);
        accountWindow_->setContentSize(QSize(420, H + 24));
        accountWindow_->centre();
    }
    const int W = card->width();
    for (QWidget* child : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->hide();

    auto put = [](QWidget* w, int x, int top, int width, int height) {
        w->setGeometry(x, top, width, height);
        w->show();
    };
    // A field sits in a styled box of its own, inset 9 on both sides.
    auto boxed = [&](QLineEdit* field, int x, int top, int width, int height, int fieldY) {
        Box*& box = accountBoxes_[field];
        if (!box) {
            box = new Box(card);
            styleBox(box);
            box->lower();
            field->setParent(box);
        }
        put(box, x, top, width, height);
        put(field, 9, fieldY, width - 18, 20);
    };

    put(acct.acctTitle, 14, 12, 140, 18);
    put(acct.quotaLabel, W - 234, 13, 220, 16);
    if (in) {
        acct.quotaLabel->setText(balanceText(std::max(0.0, account.quotaB - account.usedB)));
        setTextColor(acct.quotaLabel, OKC());
        acct.avView->setImage(imgFromB64(account.avB64).value_or(QImage()));
        put(acct.avView, 14, 38, 40, 40);
        acct.whoLabel->setText(
            (account.nickName.isEmpty() ? account.user : account.nickName) + " · 已登录");
        acct.whoLabel->setFont(uiFont(12.5, QFont::DemiBold));
        setTextColor(acct.whoLabel, TXT());
        put(acct.whoLabel, 62, 42, W - 76, 18);
        accountLine_->setText("账号 " + account.user);
        put(accountLine_, 62, 60, W - 76, 14);
        boxed(acct.edNickNew, 14, 86, W - 124, 26, 3);
        put(acct.btSetNick, W - 102, 86, 88, 26);
        put(acct.lbCode, 14, 126, 48, 14);
        boxed(acct.edCode, 62, 120, W - 160, 26, 3);
        put(acct.btRedeem, W - 90, 120, 76, 26);
        put(acct.btBuy, 14, 154, W - 28, 30);
        put(acct.lbChpw, 14, 198, 48, 14);
        boxed(acct.edOld, 62, 192, 108, 26, 3);
        boxed(acct.edNew, 178, 192, 108, 26, 3);
        put(acct.btChpw, W - 90, 192, 76, 26);
        put(avatarCaption_, 14, 230, 60, 14);
        put(acct.avStack, 14, 248, W - 28, 34);
        renderPresets(W - 28);
        put(acct.btAvUp, 14, 290, W - 28, 26);
        put(acct.btOut, 14, 330, W - 28, 28);
        put(acct.acctMsg, 14, 368, W - 28, 16);
        acct.guestHint->setText("昵称与头像在账号里改，下次进房自动带上。");
        put(acct.guestHint, 14, 392, W - 28, 16);
    } else {
        const int c = (W - 38) / 2;
        acct.quotaLabel->setText("未登录");
        setTextColor(acct.quotaLabel, DIM());
        const QString saved = settings_.user();
        if (acct.whoLabel->text().isEmpty() && !saved.isEmpty())
            acct.whoLabel->setText("上次登录：" + saved);
        acct.whoLabel->setFont(uiFont(10.5));
        // The captions sit 4 lower and the field boxes 2 lower and 2 shorter
        // than a frame touching the title: the title's text and the captions
        // would meet, and the boxes still end where they did.
        accountLine_->setText("账号");
        put(accountLine_, 14, 30, c, 12);
        avatarCaption_->setText("密码");
        put(avatarCaption_, c + 24, 30, c, 12);
        boxed(acct.edUser, 14, 44, c, 30, 5);
        boxed(acct.edPass, c + 24, 44, c, 30, 5);
        put(acct.btLogin, 14, 84, W - 28, 28);
        put(acct.btReg, 14, H, 0, 0);
        acct.guestHint->setText("用 Vantre 账号登录（和场控台同一套）；没账号先去 " + serviceHost() +
                                " 注册。");
        // Up to three lines, the last where the one line would be.
        put(acct.guestHint, 14, 132, W - 28, 48);
        put(acct.whoLabel, 14, 188, W - 28, 16);
        put(acct.acctMsg, 14, 212, W - 28, 16);
        put(acct.btBuy, 14, 236, W - 28, 30);
    }
    if (in) avatarCaption_->setText("头像");
    for (QLineEdit* e : {acct.edCode, acct.edOld, acct.edNew}) {
        e->setReadOnly(!in);
        if (!in) e->clear();
    }
    acct.acctTitle->setText(in ? "账号" : "登录 Vantre 账号");
}

void AppDelegate::renderPresets(int width) {
    qDeleteAll(acct.avStack->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    const int n = static_cast<int>(presetImgs.size());
    if (n == 0) return;
    const int w = n < 2 ? width : (width - 6 * (n - 1)) / n;
    QPointer<AppDelegate> self(this);
    for (int j = 0; j < n; ++j) {
        auto* b = new QPushButton(acct.avStack);
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet("QPushButton { border: none; background: transparent; }");
        b->setIcon(QIcon(QPixmap::fromImage(presetImgs[j])));
        b->setIconSize(QSize(34, 34));
        b->setProperty("tag", j);
        b->setGeometry(j * (w + 6), 0, w, 34);
        connect(b, &QPushButton::clicked, this, [self, j] {
            if (self) self->doPickPreset(j);
        });
        b->show();
    }
}

}  // namespace pl
