// The account window: the account card, framed for the signed-in or the
// signed-out face.

#include <QPushButton>

#include "AccountController.h"
#include "AccountTexts.h"
#include "Fonts.h"
#include "Images.h"
#include "Palette.h"
#include "Settings.h"
#include "Web.h"
#include "Widgets.h"

namespace pl {

namespace {

// The sizes fit the window that open() creates: 396 plus a margin of 12 on each side is 420, and
// 448 plus 24 is 472. Changing one means changing the other.
constexpr int CARD_W = 396;
constexpr int SIGNED_IN_H = 448;
constexpr int SIGNED_OUT_H = 300;

}  // namespace

// Builds the window on first use and reuses it afterwards. From then on the window owns the card,
// and the two extra labels become the card's children so that render() hides and places them with
// the rest.
void AccountController::open() {
    if (!window_) {
        window_ = new Window("账号", QSize(420, 472));
        card_.card->setParent(window_);
        card_.card->setGeometry(12, 12, CARD_W, SIGNED_IN_H);
        accountLine_ = makeLabel("", 10, QFont::Normal, DIM());
        accountLine_->setTruncatesWithTip(true);  // "账号 " and the account's name
        accountLine_->setParent(card_.card);
        avatarCaption_ = makeLabel("头像", 10, QFont::Normal, DIM());
        avatarCaption_->setParent(card_.card);
    }
    // The answers arrive later and trigger their own redraw; the window meanwhile opens with the
    // figures already held.
    if (!account_.token.isEmpty()) {
        if (presetImgs_.empty()) auth_.presets(account_.token);
        auth_.me(account_.token);
    }
    render();
    window_->show();
    window_->centre();
    window_->raise();
    window_->activateWindow();
}

void AccountController::openForLogin(const QString& why) {
    open();
    // Written after open(), whose render() may set this same label. The signed-out face fills it
    // only when empty, so later redraws of that face keep the reason.
    say(card_.whoLabel, why, PINK());
}

// Redraws the whole card from account_, choosing the face by whether a token is held. It can be
// called after any change, and does nothing until the window exists.
void AccountController::render() {
    if (!window_) return;  // drawn when the window first opens
    const bool in = !account_.token.isEmpty();
    Card* card = card_.card;
    const int H = in ? SIGNED_IN_H : SIGNED_OUT_H;
    // Resizing and centring happen only when the face changes, so an ordinary redraw does not move
    // a window the user has dragged. Signing out takes the card from 448 to 300 and the window's
    // content to 324.
    if (card->height() != H) {
        card->setGeometry(12, 12, CARD_W, H);
        window_->setContentSize(QSize(420, H + 24));
        window_->centre();
    }
    const int W = card->width();
    // Everything is hidden first and put() shows what it places, so a widget that a face does not
    // mention stays out of sight.
    for (QWidget* child : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->hide();

    auto put = [](QWidget* w, int x, int top, int width, int height) {
        w->setGeometry(x, top, width, height);
        w->show();
    };
    // A field sits in a styled box of its own, inset 9 on both sides.
    auto boxed = [&](QLineEdit* field, int x, int top, int width, int height, int fieldY) {
        // The map yields a null pointer for a field seen for the first time, and the reference
        // stores the new box back into it. Later redraws reuse that box. The field becomes its
        // child, so its position is relative to the box and hiding the box hides it too.
        Box*& box = boxes_[field];
        if (!box) {
            box = new Box(card);
            styleBox(box);
            box->lower();
            field->setParent(box);
        }
        put(box, x, top, width, height);
        put(field, 9, fieldY, width - 18, 20);
    };

    put(card_.acctTitle, 14, 12, 140, 18);
    put(card_.quotaLabel, W - 234, 13, 220, 16);
    if (in) {
        // Shows what is left: a quota of 5 GB with 2 GB used reads 3.00 GB. Usage beyond the quota
        // shows as zero, not as a negative amount.
        card_.quotaLabel->setText(balanceText(std::max(0.0, account_.quotaB - account_.usedB)));
        setTextColor(card_.quotaLabel, OKC());
        // A missing or undecodable picture gives a null image, which replaces the previous one.
        card_.avView->setImage(imgFromB64(account_.avB64).value_or(QImage()));
        put(card_.avView, 14, 38, 40, 40);
        card_.whoLabel->setText(
            (account_.nickName.isEmpty() ? account_.user : account_.nickName) + " · 已登录");
        card_.whoLabel->setFont(uiFont(12.5, QFont::DemiBold));
        setTextColor(card_.whoLabel, TXT());
        put(card_.whoLabel, 62, 42, W - 76, 18);
        accountLine_->setText("账号 " + account_.user);
        put(accountLine_, 62, 60, W - 76, 14);
        boxed(card_.edNickNew, 14, 86, W - 124, 26, 3);
        put(card_.btSetNick, W - 102, 86, 88, 26);
        put(card_.lbCode, 14, 126, 48, 14);
        boxed(card_.edCode, 62, 120, W - 160, 26, 3);
        put(card_.btRedeem, W - 90, 120, 76, 26);
        put(card_.btBuy, 14, 154, W - 28, 30);
        put(card_.lbChpw, 14, 198, 48, 14);
        boxed(card_.edOld, 62, 192, 108, 26, 3);
        boxed(card_.edNew, 178, 192, 108, 26, 3);
        put(card_.btChpw, W - 90, 192, 76, 26);
        put(avatarCaption_, 14, 230, 60, 14);
        put(card_.avStack, 14, 248, W - 28, 34);
        renderPresets(W - 28);
        put(card_.btAvUp, 14, 290, W - 28, 26);
        put(card_.btOut, 14, 330, W - 28, 28);
        put(card_.acctMsg, 14, 368, W - 28, 16);
        card_.guestHint->setText("昵称与头像在账号里改，下次进房自动带上。");
        put(card_.guestHint, 14, 392, W - 28, 16);
    } else {
        // Two equal columns: with W = 396, c is 179, so they span 14 to 193 and 203 to 382,
        // leaving a gap of 10 and a right margin of 14.
        const int c = (W - 38) / 2;
        card_.quotaLabel->setText("未登录");
        setTextColor(card_.quotaLabel, DIM());
        const QString saved = settings_.user();
        // Only an empty label is filled, so a login refusal or the reason given by openForLogin()
        // survives the redraw.
        if (card_.whoLabel->text().isEmpty() && !saved.isEmpty())
            card_.whoLabel->setText("上次登录：" + saved);
        card_.whoLabel->setFont(uiFont(10.5));
        // The captions sit 4 lower and the field boxes 2 lower and 2 shorter
        // than a frame touching the title: the title's text and the captions
        // would meet, and the boxes still end where they did.
        accountLine_->setText("账号");
        put(accountLine_, 14, 30, c, 12);
        avatarCaption_->setText("密码");
        put(avatarCaption_, c + 24, 30, c, 12);
        boxed(card_.edUser, 14, 44, c, 30, 5);
        boxed(card_.edPass, c + 24, 44, c, 30, 5);
        put(card_.btLogin, 14, 84, W - 28, 28);
        put(card_.btReg, 14, H, 0, 0);
        card_.guestHint->setText("用 Vantre 账号登录（和场控台同一套）；没账号先去 " + serviceHost() +
                                " 注册。");
        // Up to three lines, the last where the one line would be.
        put(card_.guestHint, 14, 132, W - 28, 48);
        put(card_.whoLabel, 14, 188, W - 28, 16);
        put(card_.acctMsg, 14, 212, W - 28, 16);
        put(card_.btBuy, 14, 236, W - 28, 30);
    }
    // This label serves as the password caption on the signed-out face, so its own text has to be
    // put back.
    if (in) avatarCaption_->setText("头像");
    // Codes and passwords typed while signed in are wiped on the signed-out face and do not carry
    // over to the next login.
    for (QLineEdit* e : {card_.edCode, card_.edOld, card_.edNew}) {
        e->setReadOnly(!in);
        if (!in) e->clear();
    }
    card_.acctTitle->setText(in ? "账号" : "登录 Vantre 账号");
}

void AccountController::renderPresets(int width) {
    // The buttons are rebuilt on each call, so the old ones go first, even when no presets remain.
    qDeleteAll(card_.avStack->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    const int n = static_cast<int>(presetImgs_.size());
    if (n == 0) return;
    // Shares the width among n buttons with gaps of 6. For 368 and six presets this is (368 - 30)
    // / 6 = 56, so they start at 0, 62, 124 and so on, and the last ends at 366.
    const int w = n < 2 ? width : (width - 6 * (n - 1)) / n;
    for (int j = 0; j < n; ++j) {
        auto* b = new QPushButton(card_.avStack);
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet("QPushButton { border: none; background: transparent; }");
        b->setIcon(QIcon(QPixmap::fromImage(presetImgs_[j])));
        b->setIconSize(QSize(34, 34));
        b->setProperty("tag", j);
        b->setGeometry(j * (w + 6), 0, w, 34);
        connect(b, &QPushButton::clicked, this, [this, j] { pickPreset(j); });
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        b->show();
    }
}

}  // namespace pl
