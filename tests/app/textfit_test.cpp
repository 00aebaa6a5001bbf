// Every window of the client, in every state it can show, rendered offscreen:
// no label, button, pop-up or placeholder may have a text wider or taller
// than the box it is drawn in, no two texts may overlap, and no control may
// sit on its card's edge. Text is measured with each widget's own font.
// PL_TEXTFIT_DUMP=DIR saves every rendered state as a PNG for a look.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSettings>
#include <QMenu>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QPointer>
#include <QTimer>
#include <QToolTip>
#include <cmath>
#include <vector>

#include "AccountController.h"
#include "AppDelegate.h"
#include "MainWindow.h"
#include "CallController.h"
#include "StatusLine.h"
#include "AudioEngine.h"
#include "Card.h"
#include "Constants.h"
#include "Images.h"
#include "RechargeController.h"
#include "Secrets.h"
#include "Settings.h"
#include "SettingsController.h"
#include "UpdateController.h"

namespace pl {
namespace {

// Glyphs may reach this far past a box before a reader sees them cut.
constexpr double SLACK = 0.5;
// Title text keeps this far off a pill button's rounded ends.
constexpr double PILL_INSET = 4;
// Texts of two widgets keep this far apart.
constexpr double GAP = 1;
// Controls keep this far inside the card that holds them.
constexpr int CARD_MARGIN = 6;

// Where the text's ink lies, in the widget's own coordinates, drawn into
// `area` with the given flags, one QFontMetrics line after another.
QRectF inkRect(const QFont& font, const QRectF& area, int flags, const QStringList& lines) {
    const QFontMetricsF fm(font);
    const double blockH = fm.height() + (lines.size() - 1) * fm.lineSpacing();
    double top = area.top();
    if (flags & Qt::AlignVCenter) top = area.top() + (area.height() - blockH) / 2;
    if (flags & Qt::AlignBottom) top = area.bottom() - blockH;
    double inkTop = 1e9, inkBottom = -1e9, width = 0;
    for (int i = 0; i < lines.size(); ++i) {
        const double baseline = top + i * fm.lineSpacing() + fm.ascent();
        if (lines[i].trimmed().isEmpty()) continue;
        // The glyph outlines themselves; tightBoundingRect rounds to whole pixels.
        QPainterPath outline;
        outline.addText(0, 0, font, lines[i]);
        const QRectF ink = outline.boundingRect();
        inkTop = std::min(inkTop, baseline + ink.top());
        inkBottom = std::max(inkBottom, baseline + ink.bottom());
        width = std::max(width, fm.horizontalAdvance(lines[i]));
    }
    double left = area.left();
    if (flags & Qt::AlignHCenter) left = area.left() + (area.width() - width) / 2;
    if (flags & Qt::AlignRight) left = area.right() - width;
    return QRectF(left, inkTop, width, inkBottom - inkTop);
}

bool inside(const QRectF& ink, const QRectF& box) {
    return ink.left() >= box.left() - SLACK && ink.right() <= box.right() + SLACK &&
           ink.top() >= box.top() - SLACK && ink.bottom() <= box.bottom() + SLACK;
}

QString describe(const QWidget* w, const QString& text, const QRectF& ink, const QRectF& box) {
    QString name = w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName();
    return QString("%1 \"%2\": text %3x%4 at (%5,%6), box %7x%8 at (%9,%10)")
        .arg(name, text)
        .arg(ink.width(), 0, 'f', 1)
        .arg(ink.height(), 0, 'f', 1)
        .arg(ink.left(), 0, 'f', 1)
        .arg(ink.top(), 0, 'f', 1)
        .arg(box.width())
        .arg(box.height())
        .arg(box.left())
        .arg(box.top());
}

// The tooltip a pointer resting on the widget brings up.
QString tooltipShown(QWidget* w) {
    const QPoint at = w->rect().center();
    QHelpEvent help(QEvent::ToolTip, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &help);
    const QString shown = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return shown;
}

// Only texts from elsewhere (names, hosts, the service's words) may be cut,
// and then the whole text shows as the tooltip.
bool mayTruncate(QWidget* w, const QString& text) {
    auto* label = qobject_cast<Label*>(w);
    return label && label->truncatesWithTip() && label->truncated() && tooltipShown(w) == text;
}

// The texts a widget draws and where: (text, ink in widget coordinates, box).
struct Drawn {
    QString text;
    QRectF ink, box;
    bool wrapped = false;
};

std::vector<Drawn> drawnTexts(QWidget* w) {
    std::vector<Drawn> out;
    if (auto* l = qobject_cast<QLabel*>(w)) {
        const QString text = l->text();
        if (text.isEmpty() || l->textFormat() == Qt::RichText) return out;
        const QRectF box = l->contentsRect();
        if (l->wordWrap()) {
            // Wrapped: as tall as the label says it needs at its width, and
            // no single unbreakable run wider than the box.
            const QFontMetricsF fm(l->font());
            const QRectF need = fm.boundingRect(box, Qt::TextWordWrap | int(l->alignment()), text);
            QRectF ink(box.left(), box.top(), need.width(),
                       l->heightForWidth(l->width()) - (l->height() - box.height()));
            if (l->alignment() & Qt::AlignBottom) ink.moveBottom(box.bottom());
            if (l->alignment() & Qt::AlignVCenter)
                ink.moveCenter({ink.center().x(), box.center().y()});
            out.push_back({text, ink, box, true});
            return out;
        }
        // A Label may draw in a smaller font than its own to fit.
        const auto* fitted = qobject_cast<Label*>(l);
        const QFont font = fitted ? fitted->shownFont() : l->font();
        out.push_back({text, inkRect(font, box, int(l->alignment()), text.split('\n')), box});
    } else if (auto* p = qobject_cast<PillButton*>(w)) {
        if (p->text().isEmpty() && p->titleIcon().isNull()) return out;
        const QRectF box = QRectF(p->rect()).adjusted(PILL_INSET, 0, -PILL_INSET, 0);
        QRectF ink = inkRect(p->titleFont(), p->rect(), Qt::AlignCenter, {p->text()});
        const double width = p->titleWidth();
        ink.setLeft((p->width() - width) / 2);
        ink.setWidth(width);
        out.push_back({p->text(), ink, box});
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
        if (box->text().isEmpty()) return out;
        QStyleOptionButton opt;
        opt.initFrom(box);
        opt.text = box->text();
        const QRectF area = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box);
        out.push_back({box->text(),
                       inkRect(box->font(), area, Qt::AlignLeft | Qt::AlignVCenter, {box->text()}),
                       area});
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
        if (b->text().isEmpty()) return out;
        out.push_back(
            {b->text(), inkRect(b->font(), b->rect(), Qt::AlignCenter, {b->text()}), b->rect()});
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = false;
        const QRectF field =
            c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        // Every item, as each may be the one shown.
        for (int i = 0; i < c->count(); ++i)
            out.push_back(
                {c->itemText(i),
                 inkRect(c->font(), field, Qt::AlignLeft | Qt::AlignVCenter, {c->itemText(i)}),
                 field});
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        if (!e->text().isEmpty() || e->placeholderText().isEmpty()) return out;
        // QLineEdit keeps two pixels clear on either side of its text.
        const QRectF box = QRectF(e->contentsRect()).adjusted(2, 0, -2, 0);
        out.push_back(
            {e->placeholderText(),
             inkRect(e->font(), box, Qt::AlignLeft | Qt::AlignVCenter, {e->placeholderText()}),
             box});
    }
    return out;
}

// Every fault in one window as it stands.
std::vector<QString> faults(QWidget* window) {
    std::vector<QString> found;
    struct Placed {
        QWidget* widget;
        QRectF ink;  // in window coordinates
    };
    std::vector<Placed> placed;
    // Tooltips are windows of their own, parented to the widget they explain,
    // and a tooltip shown while looking deletes the one before: leave them out.
    QList<QPointer<QWidget>> all{window};
    for (QWidget* w : window->findChildren<QWidget*>())
        if (!w->isWindow()) all.push_back(w);
    for (QWidget* w : all) {
        if (!w) continue;
        if (!w->isVisibleTo(window) && w != window) continue;
        if (w->width() <= 0 || w->height() <= 0) continue;
        if (auto* card = qobject_cast<Card*>(w->parentWidget()); card && w->isVisibleTo(window)) {
            const QRect keep =
                card->rect().adjusted(CARD_MARGIN, CARD_MARGIN, -CARD_MARGIN, -CARD_MARGIN);
            if (!keep.contains(w->geometry()) && !qobject_cast<QLineEdit*>(w))
                found.push_back(QString("%1 at (%2,%3 %4x%5) sits on its card's edge (%6x%7)")
                                    .arg(w->metaObject()->className())
                                    .arg(w->x())
                                    .arg(w->y())
                                    .arg(w->width())
                                    .arg(w->height())
                                    .arg(card->width())
                                    .arg(card->height()));
        }
        for (const Drawn& d : drawnTexts(w)) {
            const bool fits = d.wrapped ? d.ink.height() <= d.box.height() + SLACK &&
                                              d.ink.width() <= d.box.width() + SLACK
                                        : inside(d.ink, d.box);
            if (!fits && !mayTruncate(w, d.text))
                found.push_back(describe(w, d.text, d.ink, d.box));
            if (!qobject_cast<QComboBox*>(w) && !qobject_cast<QLineEdit*>(w)) {
                QRectF shown = d.ink.intersected(d.box);
                shown.translate(w->mapTo(window, QPoint(0, 0)));
                placed.push_back({w, shown});
            }
        }
    }
    // Texts of different widgets keep at least a pixel between them.
    const double half = GAP / 2;
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const QRectF both = placed[i]
                                    .ink.adjusted(-half, -half, half, half)
                                    .intersected(placed[j].ink.adjusted(-half, -half, half, half));
            if (placed[i].widget == placed[j].widget || both.isEmpty()) continue;
            if (placed[i].widget->isAncestorOf(placed[j].widget) ||
                placed[j].widget->isAncestorOf(placed[i].widget))
                continue;
            found.push_back(QString("\"%1\" and \"%2\" touch or overlap: %3x%4")
                                .arg(drawnTexts(placed[i].widget).front().text,
                                     drawnTexts(placed[j].widget).front().text)
                                .arg(both.width(), 0, 'f', 1)
                                .arg(both.height(), 0, 'f', 1));
        }
    return found;
}

// Renders the window as it stands and records what does not fit.
class Survey {
public:
    void look(QWidget* window, const QString& state) {
        QApplication::processEvents();
        const QImage shot = window->grab().toImage();
        ASSERT_FALSE(shot.isNull()) << state.toStdString();
        const QString dump = qEnvironmentVariable("PL_TEXTFIT_DUMP");
        if (!dump.isEmpty()) {
            QDir().mkpath(dump);
            QString file = QString("%1 %2").arg(states_, 3, 10, QChar('0')).arg(state);
            file.replace(QRegularExpression("[\\s/\\\\:*?\"<>|]+"), "_");
            shot.save(dump + "/" + file + ".png");
        }
        ++states_;
        for (const QString& f : faults(window)) problems_.push_back(state + ": " + f);
    }
    void report() const {
        EXPECT_GT(states_, 0);
        for (const QString& p : problems_) ADD_FAILURE() << p.toStdString();
    }

private:
    int states_ = 0;
    std::vector<QString> problems_;
};

struct Client {
    AudioBus bus;
    AudioEngine engine{bus};
    Settings settings{[] { return QStringLiteral("testbox"); }};
    SecretStore secrets{[](std::string_view) {}};
    AppDelegate app{settings, secrets, engine};

    Client() { app.launch(EnvActions{}); }
};

void clearSettings() {
    QSettings(ORG_NAME, APP_NAME).clear();
}

// Runs queued work (the first refresh included) for a moment.
void settle(int ms = 500) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

const QStringList STATUS_TEXTS = {"准备就绪，登录后点「开始通话」",
                                  "未连接",
                                  "连接中…",
                                  "已连接",
                                  "重连中…",
                                  "已断开",
                                  "通话中",
                                  "已停止",
                                  "正在启动音频引擎…",
                                  "启动失败：找不到输入设备",
                                  "进房失败",
                                  "已登录，可以进房",
                                  "闭麦中（只收不发）",
                                  "正在生成邀请链接",
                                  "邀请链接已复制到剪贴板",
                                  "正在解散房间",
                                  "房间已解散",
                                  "被移出房间",
                                  "已被下线"};

const QStringList TIPS = {
    "先填房间号",
    "先填口令：加入或创建房间都要口令",
    "只有房主在通话中能生成邀请链接",
    "只有房主在通话中能解散房间",
    "正在生成邀请链接…",
    "邀请链接已复制（30 分钟内有效，可用 10 次）",
    "房主让你下麦了，现在只能听",
    "已切到电脑声音：电脑里放的音乐/视频会直接发到房间",
    "通话中：输入电平 12.5%",
    "没采集到声音：说话请到「设置」选对你的麦克风；放音乐把上方输入切到「电脑声音」。"};

const QStringList UPDATE_BUTTONS = {
    "更新",       "立即更新",   "下载中…",        "失败重试",
    "包校验失败", "包内容不对", "开发模式不替换", "无法替换（没有写权限）"};

TEST(TextFit, EveryWindowInEveryState) {
    clearSettings();
    Client c;
    AppDelegate& app = c.app;
    Survey survey;
    settle();

    for (int width : {430, 470, 760}) {
        const QString at = QString("main %1").arg(width);
        app.window().views().window->resize(width, 684);
        survey.look(app.window().views().window, at + " first start");
        // The product name reads whole from the default width up.
        if (width >= 470) {
            EXPECT_FALSE(app.window().views().brand->truncated()) << width;
        }
        for (const QString& s : STATUS_TEXTS) {
            app.statusLine().status(s);
            survey.look(app.window().views().window, at + " status " + s);
        }
        for (const QString& tip : TIPS) {
            app.window().views().roomTip->setText(tip);
            survey.look(app.window().views().window, at + " tip " + tip);
        }
        app.window().views().roomTip->clear();
        for (const char* caption : {"连接中…", "停止通话", "停止中…", "开始通话"}) {
            app.window().views().btStart->setLabel(caption);
            survey.look(app.window().views().window, at + " start button " + caption);
        }
        // An owner in a full call.
        app.window().views().kickBtn->show();
        app.window().views().dissolveBtn->show();
        app.window().views().btInvite->setEnabled(true);
        app.window().views().memTitle->setText("房间成员  20 / 20    听众 11    你是房主");
        app.window().views().statLine->setText("发送 50/s · 接收 950/s · 输入 100.0% · 在线 20 人");
        survey.look(app.window().views().window, at + " owner in a call");
        app.window().views().kickBtn->hide();
        app.window().views().dissolveBtn->hide();
        app.window().views().btInvite->setEnabled(false);

        // Recording: the button's captions and the line in each of its states.
        const MainView& v = app.window().views();
        for (const char* caption : {"停止 01:23", "停止 10:00:00", "录制"}) {
            v.recBtn->setLabel(caption);
            v.recBtn->setSelected(QString(caption) != "录制");
            survey.look(v.window, at + " record button " + caption);
        }
        const QString folder = "~/Music/Vantre/一个名字很长很长的房间_20260101-203000";
        v.recOpen->show();
        for (const QString& line :
             {"录音已保存：" + folder, "正在录制：" + folder, QString("磁盘空间不足，录制已停止"),
              QString("磁盘写入太慢，录制已停止"), "无法创建录音文件夹：" + folder}) {
            v.recLine->setText(line);
            survey.look(v.window, at + " record line " + line);
        }
        v.recOpen->hide();
        v.recLine->setText("录音保存到：~/Music/Vantre");
    }

    // A login result arrives while the header is compact.
    app.window().views().window->resize(430, 684);
    app.accounts().onLoginResult(true, "", "alice_streams_daily", "tok-1", 12.5 * 1073741824.0, 0);
    survey.look(app.window().views().window, "main 430 signed in");
    app.window().views().window->resize(470, 684);
    survey.look(app.window().views().window, "main 470 signed in");

    // The update bar; an offer stays for the session.
    for (int width : {430, 470, 760}) {
        const QString at = QString("main %1").arg(width);
        app.window().views().window->resize(width, 684);
        app.updates().offer("7.40", "", "", "修复若干问题，改进了重连和设备切换", false);
        survey.look(app.window().views().window, at + " update offered");
        app.updates().offer("7.40", "", "", "", false);
        // The forced offer's text; the offer itself would start a download.
        app.window().views().upLabel->setText("当前版本过低，请更新到 v7.40 后继续使用");
        for (const QString& b : UPDATE_BUTTONS) {
            app.window().views().upBtn->setLabel(b);
            survey.look(app.window().views().window, at + " update button " + b);
        }
    }

    // Account window, both faces.
    app.accounts().clearLogin("登录已失效，请重新登录");
    // A self-hoster's host name, longer than the default one, is in the hint.
    const QByteArray host = qgetenv("PL_HOST");
    qputenv("PL_HOST", "voice.streamers-united.example.net:8443");
    app.accounts().open();
    QWidget* account = app.accounts().card().card->window();
    survey.look(account, "account signed out");
    qputenv("PL_HOST", host);
    for (const char* quota : {"先填账号和密码", "登录中…", "账号或密码错误"}) {
        app.accounts().card().quotaLabel->setText(quota);
        survey.look(account, QString("account signed out, quota line ") + quota);
    }
    app.accounts().card().acctMsg->setText("充值前请先登录账号（现在可以先看套餐）");
    survey.look(account, "account signed out, recharge refused");

    QImage preset(64, 64, QImage::Format_ARGB32);
    preset.fill(Qt::magenta);
    const QString presetText = *b64Avatar(preset);
    app.accounts().onProfile(true, "", {{"presets", QJsonArray{presetText, presetText, presetText,
                                                               presetText, presetText, presetText}}});
    app.accounts().onLoginResult(true, "", "alice_streams_daily", "tok-1", 12.5 * 1073741824.0, 0);
    app.accounts().open();
    survey.look(account, "account signed in");
    for (const char* msg : {"登录成功", "先登录再改密码", "新密码至少 6 位", "充值成功：+5 GB",
                            "正在修改昵称…", "兑换码无效或已被使用"}) {
        app.accounts().card().acctMsg->setText(msg);
        survey.look(account, QString("account signed in, message ") + msg);
    }

    app.devices().open();
    QWidget* settingsWin = app.devices().window();
    const DevicesCard& devices = app.devices().card();
    survey.look(settingsWin, "settings");
    for (const char* probe : {"正在测：对着麦克风说话，条子有跳动就说明输入正常。",
                              "通话中：成员栏上面那条就是实时电平，说话有跳动即正常。",
                              "没有可用的输入设备：去系统设置里检查麦克风权限",
                              "启动失败：连接不上声音服务（可能需要允许麦克风权限）"}) {
        devices.probeLbl->setText(probe);
        survey.look(settingsWin, QString("settings, test line ") + probe);
    }
    devices.probeBtn->setLabel("停止");
    survey.look(settingsWin, "settings, test running");
    for (QComboBox* box : {devices.jbPopup, devices.framePopup})
        for (int i = 0; i < box->count(); ++i) {
            box->setCurrentIndex(i);
            survey.look(settingsWin, "settings, pop-up entry " + box->itemText(i));
        }

    app.recharge().open();
    QWidget* recharge = app.recharge().window();
    ASSERT_TRUE(recharge);
    settle(300);
    survey.look(recharge, "recharge signed in");
    // The states an order ends in (the service is not reachable here).
    auto payLabel = [recharge](const char* name) { return recharge->findChild<Label*>(name); };
    payLabel("payAmount")->setText("支付成功  +50 GB");
    payLabel("payTip")->setText("已到账，余额自动更新");
    payLabel("payAccount")->setText("账号 alice_streams_daily   当前 余额：62.50 GB");
    survey.look(recharge, "recharge paid");
    for (const char* tip : {"请用微信/支付宝扫码，付完自动到账", "二维码已自动刷新，可继续扫码",
                            "二维码没取到，换个套餐再试", "正在向支付网关下单，请稍候…",
                            "待支付的订单太多，请先完成或稍后再试"}) {
        payLabel("payTip")->setText(tip);
        survey.look(recharge, QString("recharge, tip ") + tip);
    }
    payLabel("qrph")->setText("订单已失效");
    payLabel("payAmount")->setText("订单已失效");
    payLabel("payTip")->setText("这笔订单已失效（可能已在别处支付或超过有效期），重新点一档套餐");
    survey.look(recharge, "recharge order dead");
    app.accounts().logout();
    app.recharge().open();
    survey.look(recharge, "recharge signed out");
    const auto plans = recharge->findChildren<PillButton*>();  // its only buttons
    ASSERT_FALSE(plans.isEmpty());
    plans[0]->click();  // a pick, signed out
    survey.look(recharge, "recharge pick signed out");

    // The invite dialog, as a room owner in a call sees it.
    app.call().applyRoomMessage(
        QJsonObject{{"t", "welcome"}, {"id", 7}, {"seat", 0}, {"owner", true}, {"peers", QJsonArray{}}});
    app.call().doInvite();
    QMessageBox* invite = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "inviteDialog" && w->isVisible())
            invite = qobject_cast<QMessageBox*>(w);
    ASSERT_TRUE(invite);
    survey.look(invite, "invite dialog");
    invite->reject();

    // A seat's menu, as the owner opens it on a member.
    app.call().applyRoomMessage(QJsonObject{
        {"t", "join"}, {"peer", QJsonObject{{"id", 8}, {"seat", 1}, {"name", "小明"}}}});
    app.call().refresh();
    QMenu* seatMenu = app.call().showSeatMenu(1, {});
    ASSERT_TRUE(seatMenu);
    survey.look(seatMenu->findChild<QWidget*>("memberVolumePanel"), "seat menu");
    app.call().setMemberVolume(8, {200, true});
    seatMenu->close();
    seatMenu = app.call().showSeatMenu(1, {});
    survey.look(seatMenu->findChild<QWidget*>("memberVolumePanel"), "seat menu at 200 %, muted");
    seatMenu->close();

    survey.report();
}

}  // namespace
}  // namespace pl
