// The account card. It is made with the main window but shown by the
// account window, which frames it.

#include <QPointer>

#include "AppDelegate.h"
#include "CardParts.h"
#include "Palette.h"
#include "RechargeController.h"
#include "Widgets.h"

namespace pl {

using namespace cardparts;

void AppDelegate::buildAccountCard() {
    AccountCard& a = acct;
    QPointer<AppDelegate> self(this);
    auto act = [self](void (AppDelegate::*fn)()) {
        return [self, fn] {
            if (self) (self.data()->*fn)();
        };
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
    a.btSetNick = pill(c, "修改昵称", false, 11, act(&AppDelegate::doSetNick));
    a.avStack = into(c, new QWidget);
    a.edPass = into(c, secureField("密码", ""));
    a.btLogin = pill(c, "登录", true, 12, act(&AppDelegate::doLogin));
    a.btReg = pill(c, "注册", false, 12, act(&AppDelegate::doReg));
    a.btReg->hide();
    a.whoLabel = into(c, makeLabel("", 10.5, QFont::Normal, DIM()));
    a.whoLabel->setTruncatesWithTip(true);  // names and refusals of any length
    a.lbCode = caption(c, "兑换码");
    a.edCode = into(c, field("粘贴兑换码", ""));
    a.btRedeem = pill(c, "兑换", false, 12, act(&AppDelegate::doRedeem));
    a.lbChpw = caption(c, "改密");
    a.edOld = into(c, secureField("原密码", ""));
    a.edNew = into(c, secureField("新密码", ""));
    a.btChpw = pill(c, "修改", false, 11, act(&AppDelegate::doChpw));
    a.btAvUp = pill(c, "上传图片…", false, 11, act(&AppDelegate::doUploadAv));
    a.btBuy = pill(c, "在线充值流量", true, 12.5, [self] {
        if (self) self->recharge().open();
    });
    a.btOut = pill(c, "退出登录", false, 11, act(&AppDelegate::doLogout));
    a.acctMsg = into(c, makeLabel("", 10.5, QFont::Normal, DIM()));
    a.acctMsg->setTruncatesWithTip(true);  // the service's messages
    a.guestHint = caption(c, "不登录也能以游客身份进房（系统起中文昵称）；创建新房间需要登录。", 10.5);
    // It names the service's host, which may be long: it wraps, growing upwards.
    a.guestHint->setWordWrap(true);
    a.guestHint->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
}

}  // namespace pl
