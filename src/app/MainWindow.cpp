// The main window: its widgets, their frames, the talk-mode buttons and the
// two sliders.

#include <QFontMetricsF>
#include <cmath>
#include <optional>

#include "MainWindow.h"

#include "Constants.h"
#include "Fonts.h"
#include "Images.h"
#include "MainLayout.h"
#include "Palette.h"
#include "Widgets.h"

namespace pl {

namespace {

// Gives a widget its parent and returns it, so creation and storing fit on one line. Qt keeps a
// child hidden when it is added to a parent already on screen, hence the explicit show().
template <typename W>
W* attach(QWidget* parent, W* widget) {
    widget->setParent(parent);
    if (parent->isVisible()) widget->show();
    return widget;
}

// Cuts the fraction instead of rounding, so 99.9 reads "99%" and 100% appears only once it is
// reached.
QString percentText(double value) {
    return QString::number(static_cast<long long>(std::trunc(value))) + "%";
}

PinkBar* slider(double max, double value) {
    auto* bar = new PinkBar;
    bar->setMinValue(0);
    bar->setMaxValue(max);
    bar->setDoubleValue(value);
    return bar;
}

}  // namespace

// Creates the widgets and wires their signals, but gives the cards and controls no positions;
// relayout() does that. The pointers are stored in v_ through `ui`, and a parent has to be made
// before the children attached to it. Start values are set before the signals are connected, so
// filling in the window reports nothing as a user's choice.
MainWindow::MainWindow(const MainWindowStart& start) : Window(APP_TITLE, QSize(470, 720)) {
    MainView& ui = v_;
    ui.window = this;
    QWidget* content = this;
    content->setMinimumSize(430, 618);
    content->setMaximumSize(760, 1100);

    // Header.
    ui.mark = attach(content, new MarkView);
    // The glyph and the picture share the mark. showOwnPicture() shows one and hides the other,
    // and the glyph is the one to start with.
    ui.markGlyph = attach(ui.mark, makeLabel("帕", 14, QFont::Bold, Qt::white, Qt::AlignCenter));
    ui.markAv = attach(ui.mark, new ImageView(9));
    ui.markAv->hide();
    ui.brand = attach(content, makeLabel(APP_TITLE, 16, QFont::Bold, TXT()));
    // The header leaves the name less room than it needs near the default width.
    ui.brand->setShrinkTo(11);
    ui.brand->setTruncatesWithTip(true);
    ui.subtitle = attach(content, makeLabel("无损 PCM 语音房", 11, QFont::Normal, DIM()));
    ui.subtitle->setTruncatesWithTip(true);
    ui.statusPill = attach(content, new Box);
    ui.statusPill->setFill(FIELD());
    ui.statusPill->setRadius(12);
    ui.statusPill->setBorder(LINE(), 1);
    ui.statusDot = attach(ui.statusPill, new Box);
    ui.statusDot->setRadius(4);
    ui.statusDot->setFill(IDLE());
    ui.statusLabel = attach(ui.statusPill,
                            makeLabel("未连接", 11, QFont::Medium, DIM(), Qt::AlignCenter));
    // The pill is sized for "准备就绪"; longer states and the service's texts are cut.
    ui.statusLabel->setTruncatesWithTip(true);

    // Update bar.
    ui.upBar = attach(content, new Box);
    ui.upBar->setFill(QColor::fromRgbF(0.98f, 0.45f, 0.7f, 0.14f));
    ui.upBar->setRadius(9);
    ui.upBar->hide();
    ui.upLabel = attach(ui.upBar, makeLabel("", 11.5, QFont::DemiBold, TXT()));
    ui.upLabel->setTruncatesWithTip(true);  // release notes can be of any length
    ui.upBtn = attach(ui.upBar, new PillButton("更新", true));

    ui.acctBtn = attach(content, new PillButton("", false));
    ui.acctBtn->setLabel("账号", QStringLiteral("person.fill"));
    ui.setBtn = attach(content, new PillButton("", false));
    ui.setBtn->setLabel("设置", QStringLiteral("gearshape"));

    // Room card.
    ui.roomCard = attach(content, new Card);
    ui.roomTitle = attach(ui.roomCard, makeLabel("房间", 12, QFont::DemiBold, TXT()));
    ui.lbRoom = attach(ui.roomCard, makeLabel("房间号", 10, QFont::Normal, DIM()));
    ui.lbPw = attach(ui.roomCard, makeLabel("口令", 10, QFont::Normal, DIM()));
    ui.lbName = attach(ui.roomCard, makeLabel("昵称", 10, QFont::Normal, DIM()));
    // Each field sits in its own box, made once here and only re-framed later.
    for (Box** box : {&ui.roomBox, &ui.pwBox, &ui.nameBox}) {
        *box = attach(ui.roomCard, new Box);
        styleBox(*box);
    }
    ui.edRoom = attach(ui.roomBox, field("例如 main", start.room));
    ui.edPw = attach(ui.pwBox, secureField("口令", start.password));
    ui.edName = attach(ui.nameBox, field("昵称", start.name));
    ui.roomTip = attach(ui.roomCard, makeLabel("", 10, QFont::Normal, PINK()));
    // The longest hints fit a narrow window a size smaller; the service's own are cut.
    ui.roomTip->setShrinkTo(9);
    ui.roomTip->setTruncatesWithTip(true);
    ui.btStart = attach(ui.roomCard, new PillButton("开始通话", true));
    ui.btInvite = attach(ui.roomCard, new PillButton("一键邀请", false));
    // Stays off until a welcome names us the owner of a running call; CallController turns it off
    // again when the call is ended from the service's side.
    ui.btInvite->setEnabled(false);
    ui.dissolveBtn = attach(
        ui.roomCard,
        textButton("解散房间", "解散后所有人被踢出，房间和邀请链接一起删除（只有房主能操作）"));
    // Shown by CallController::refresh() while a call runs in a room of our own.
    ui.dissolveBtn->hide();

    // Transfer card.
    ui.xferCard = attach(content, new Card);
    ui.xferTitle = attach(ui.xferCard, makeLabel("传输 · 讲话方式", 12, QFont::DemiBold, TXT()));
    const QString sourceNow = start.systemInput ? "电脑声音" : "声卡 / 麦克风";
    // The order of the entries matters: index 1 is the computer's sound both in the handler below
    // and in showInputSource().
    ui.inSrcPopup = attach(ui.xferCard, makePopup({"声卡 / 麦克风", "电脑声音"}, sourceNow));
    ui.inSrcPopup->setFont(uiFont(11, QFont::Medium));
    ui.inSrcPopup->setToolTip("放音乐时切到「电脑声音」，直接抓电脑正在播放的声音");
    // `activated` is the user's choice only; showInputSource() does not report one.
    connect(ui.inSrcPopup, &QComboBox::activated, this,
            [this](int index) { emit inputSourceChosen(index == 1); });
    // A caption, the value as a percentage and the slider; `moved` is reported on every change.
    auto sliderRow = [&](const QString& caption, double max, double value,
                         void (MainWindow::*moved)(double), Label*& label, Label*& shown,
                         PinkBar*& bar) {
        // The row's three widgets come back through the reference parameters, so each caller names
        // the members of v_ to fill.
        label = attach(ui.xferCard, makeLabel(caption, 10, QFont::Normal, DIM()));
        shown = attach(ui.xferCard, makeLabel(percentText(value), 10.5, QFont::DemiBold, PINK(),
                                              Qt::AlignRight | Qt::AlignVCenter));
        bar = attach(ui.xferCard, slider(max, value));
        // `shown` is captured by value, which copies the label's pointer; a reference would dangle
        // once this lambda has returned. The text changes before the signal goes out, so the
        // percentage is already current when receivers run.
        connect(bar, &PinkBar::moved, this, [this, shown, moved](double v) {
            shown->setText(percentText(v));
            emit(this->*moved)(v);
        });
    };
    // The ranges are percentages with room above 100: the gain reaches three times and the
    // listening volume twice the unchanged level.
    sliderRow("发送增益", 300, start.gainPercent, &MainWindow::sendGainMoved, ui.txLabel, ui.txVal,
              ui.txSlider);
    sliderRow("监听总音量", 200, start.volumePercent, &MainWindow::volumeMoved, ui.volLabel,
              ui.volVal, ui.volSlider);
    for (const char* title : {"开麦", "闭麦"}) {
        auto* b = attach(ui.xferCard, new PillButton(title, false));
        b->setTitleSize(12);
        // The list is still empty when the first button is made, so 开麦 gets true and 闭麦 false.
        // showTalkMode() relies on the same order.
        const bool free = ui.modeBtns.empty();
        connect(b, &PillButton::clicked, this, [this, free] { emit talkModeChosen(free); });
        ui.modeBtns.push_back(b);
    }
    ui.mixSelf = attach(ui.xferCard, makeCheck("直播混音含我的声音", 11));
    ui.mixSelf->setToolTip("直播软件采集「parlune-mix」时，里面是否也有你自己的声音");
    ui.mixSelf->setChecked(start.mixSelf);
    // `clicked` is the user's choice only, as with the pop-up above.
    connect(ui.mixSelf, &QCheckBox::clicked, this, [this](bool on) { emit mixSelfChosen(on); });
    ui.recBtn = attach(ui.xferCard, new PillButton("录制", false));
    ui.recBtn->setTitleSize(12);
    ui.recBtn->setToolTip("把通话录成每人一轨的文件（通话中可用）");
    // Off to begin with, as its tooltip says recording is for use during a call.
    ui.recBtn->setEnabled(false);
    ui.recLine = attach(ui.xferCard, makeLabel("", 10, QFont::Normal, DIM()));
    // Folders can be of any length: cut, and shown whole on hovering.
    ui.recLine->setTruncatesWithTip(true);
    ui.recOpen = attach(ui.xferCard, textButton("打开文件夹", "在文件管理器里打开录音所在的文件夹"));
    ui.recOpen->hide();

    // Members card.
    ui.memCard = attach(content, new Card);
    ui.memTitle = attach(ui.memCard, makeLabel("房间成员", 12, QFont::DemiBold, TXT()));
    ui.kickBtn = attach(ui.memCard,
                        textButton("移除成员", "点开选择一个成员移出房间（只有房主能操作）"));
    // CallController::refresh() shows it when we own the room and there is someone to remove.
    ui.kickBtn->hide();
    ui.statLine = attach(ui.memCard, makeLabel("发送 0/s · 接收 0/s · 在线 1 人", 10.5,
                                               QFont::Normal, DIM()));
    ui.levelBar = attach(ui.memCard, new Meter);
    ui.seatBoard = attach(ui.memCard, new SeatBoard);
}

// Computes the frames for the current size and moves the widgets to them. The frames of a card's
// contents are worked out from the card's size alone, so they are relative to the card and stay
// right wherever it is placed.
void MainWindow::relayout(bool updateBarShown) {
    const MainView& ui = v_;
    QWidget* content = this;
    const QSizeF size = content->size();
    const bool compact = compactHeader(size.width());
    // The compact state goes in ahead of the measurements below, so that whatever titleWidth()
    // takes from it is current.
    ui.acctBtn->setCompact(compact);
    ui.setBtn->setCompact(compact);
    HeaderMetrics m;
    // Measured on a fixed text instead of the current status, so the header does not shift as the
    // status changes. The font has to match the one statusLabel was made with, 11 Medium.
    m.pillText = QFontMetricsF(uiFont(11, QFont::Medium)).horizontalAdvance("准备就绪");
    m.accountTitle = ui.acctBtn->titleWidth();
    m.settingsTitle = ui.setBtn->titleWidth();
    m.updateTitle = ui.upBtn->titleWidth();
    const std::optional<MainFrames> f = mainFrames(size, updateBarShown, m);
    // When there is no layout for this size the widgets keep the frames they had.
    if (!f) return;

    place(ui.mark, f->mark);
    place(ui.markGlyph, f->markGlyph);
    // rect() is in the mark's own coordinates, so the picture covers it exactly; the mark has to
    // be placed first for its size to be the new one.
    ui.markAv->setGeometry(ui.mark->rect());
    place(ui.acctBtn, f->accountButton);
    place(ui.setBtn, f->settingsButton);
    place(ui.statusPill, f->pill);
    place(ui.statusDot, f->statusDot);
    place(ui.statusLabel, f->statusLabel);
    place(ui.brand, f->brand);
    place(ui.subtitle, f->subtitle);

    // Visibility follows the computed frames, not the argument, so the bar is never shown without
    // a frame of its own.
    ui.upBar->setVisible(f->upBar.has_value());
    if (f->upBar) {
        place(ui.upBar, *f->upBar);
        place(ui.upLabel, f->upLabel);
        place(ui.upBtn, f->upButton);
    }

    place(ui.memCard, f->members);
    const MemberFrames mf = memberFrames(f->members.size());
    place(ui.memTitle, mf.title);
    place(ui.kickBtn, mf.kick);
    place(ui.statLine, mf.stats);
    place(ui.levelBar, mf.level);
    ui.levelBar->hide();
    place(ui.seatBoard, mf.seats);

    place(ui.xferCard, f->transfer);
    const TransferFrames tf = transferFrames(f->transfer.size());
    place(ui.xferTitle, tf.title);
    place(ui.inSrcPopup, tf.source);
    place(ui.txLabel, tf.gainLabel);
    place(ui.txVal, tf.gainValue);
    place(ui.txSlider, tf.gainSlider);
    place(ui.volLabel, tf.volumeLabel);
    place(ui.volVal, tf.volumeValue);
    place(ui.volSlider, tf.volumeSlider);
    // Bounded by both lists, so a differing number of buttons and frames cannot run past either
    // one.
    for (size_t i = 0; i < ui.modeBtns.size() && i < tf.modes.size(); ++i)
        place(ui.modeBtns[i], tf.modes[i]);
    place(ui.mixSelf, tf.mixSelf);
    place(ui.recBtn, tf.record);
    place(ui.recLine, tf.recordLine);
    place(ui.recOpen, tf.recordOpen);

    place(ui.roomCard, f->room);
    const RoomFrames rf = roomFrames(f->room.size());
    place(ui.roomTitle, rf.title);
    place(ui.dissolveBtn, rf.dissolve);
    place(ui.roomTip, rf.tip);
    place(ui.lbRoom, rf.roomLabel);
    place(ui.lbPw, rf.passwordLabel);
    place(ui.roomBox, rf.roomBox);
    place(ui.pwBox, rf.passwordBox);
    place(ui.edRoom, rf.roomField);
    place(ui.edPw, rf.passwordField);
    place(ui.lbName, rf.nameLabel);
    place(ui.nameBox, rf.nameBox);
    place(ui.edName, rf.nameField);
    place(ui.btStart, rf.start);
    place(ui.btInvite, rf.invite);
}

// Marks exactly one of the two buttons, in the order the constructor made them: free talk first,
// muted second. This only paints the state and emits no talkModeChosen.
void MainWindow::showTalkMode(bool free) {
    if (v_.modeBtns.size() == 2) {
        v_.modeBtns[0]->setSelected(free);
        v_.modeBtns[1]->setSelected(!free);
    }
}

void MainWindow::showInputSource(bool system) { v_.inSrcPopup->setCurrentIndex(system ? 1 : 0); }

// Shows the account's picture in the header mark. Text that yields no image brings back the glyph
// and the gradient, so the mark is never left blank; an earlier picture is then hidden, not
// cleared.
void MainWindow::showOwnPicture(const QString& base64) {
    const std::optional<QImage> img = imgFromB64(base64);
    if (img) v_.markAv->setImage(*img);
    v_.markAv->setVisible(img.has_value());
    v_.markGlyph->setVisible(!img.has_value());
    v_.mark->setGradientShown(!img.has_value());
}

}  // namespace pl
