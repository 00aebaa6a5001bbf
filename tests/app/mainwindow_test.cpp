// The main window built by the controller, offscreen: frames at the corner
// sizes, the field boxes, the sliders and talk-mode buttons acting on the
// audio engine, initial values from the settings, and the screenshot command
// (which shows what a first start shows).
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

#include "AccountController.h"
#include "AppDelegate.h"
#include "MainWindow.h"
#include "CallController.h"
#include "AudioEngine.h"
#include "Constants.h"
#include "Env.h"
#include "Palette.h"
#include "RechargeController.h"
#include "RoomProtocol.h"
#include "Secrets.h"
#include "Settings.h"
#include "SettingsController.h"
#include "UpdateController.h"

namespace pl {
namespace {

const QString THIN = QString(QChar(0x2009));

void clearSettings() {
    QSettings(ORG_NAME, APP_NAME).clear();
}

// A controller with its own audio state; nothing here needs a sound server.
struct Client {
    AudioBus bus;
    AudioEngine engine{bus};
    Settings settings{[] { return QStringLiteral("testbox"); }};
    SecretStore secrets{[](std::string_view) {}};
    AppDelegate app{settings, secrets, engine};

    Client() {
        app.window().show();  // a hidden window gets its resize events only when shown
    }
    void resize(int w, int h) {
        app.window().views().window->resize(w, h);  // the window's resize handler lays out
    }
};

// Frames with half pixels land within half a pixel on every edge.
void expectFrame(const QWidget* w, const QRectF& want) {
    const QRect g = w->geometry();
    EXPECT_LE(std::abs(g.left() - want.left()), 0.5) << w->metaObject()->className();
    EXPECT_LE(std::abs(g.top() - want.top()), 0.5);
    EXPECT_LE(std::abs(g.left() + g.width() - want.right()), 0.5);
    EXPECT_LE(std::abs(g.top() + g.height() - want.bottom()), 0.5);
}

struct Row {
    int w, h;
    bool up;
    int memTop, memH, xferTop, roomTop;
};

TEST(MainWindow, FramesAtCornerSizes) {
    clearSettings();
    Client c;
    // Card tops in window coordinates (y down), worked out by hand. The rows
    // with the update bar come last: an offer stays for the session.
    const Row rows[] = {
        {439, 618, false, 66, 180, 254, 444},   {760, 684, false, 66, 234, 308, 498},
        {440, 1100, false, 66, 280, 354, 544},  {440, 720, false, 66, 270, 344, 534},
        {440, 618, true, 100, 180, 288, 478},   {439, 684, true, 100, 200, 308, 498},
        {760, 1100, true, 100, 280, 388, 578},  {760, 618, true, 100, 180, 288, 478},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << (r.up ? " with bar" : ""));
        if (r.up && !c.app.updates().shown()) c.app.updates().offer("7.40", "", "", "", false);
        c.resize(r.w, r.h);
        const MainView& v = c.app.window().views();
        EXPECT_EQ(v.memCard->geometry(), QRect(16, r.memTop, r.w - 32, r.memH));
        EXPECT_EQ(v.xferCard->geometry(), QRect(16, r.xferTop, r.w - 32, 182));
        EXPECT_EQ(v.roomCard->geometry(), QRect(16, r.roomTop, r.w - 32, 172));
        EXPECT_EQ(v.upBar->isVisibleTo(v.window), r.up);
        if (r.up) {
            EXPECT_EQ(v.upBar->geometry(), QRect(16, 58, r.w - 32, 26));
            EXPECT_EQ(v.upBtn->geometry(), QRect(r.w - 104, 1, 62, 24));
        }

        // Header row: account, settings, pill; 8 apart, ending 16 from the right.
        const QRect a = v.acctBtn->geometry(), s = v.setBtn->geometry(), p = v.statusPill->geometry();
        EXPECT_EQ(p.right() + 1, r.w - 16);
        EXPECT_EQ(s.left(), a.right() + 1 + 8);
        EXPECT_EQ(p.left(), s.right() + 1 + 8);
        for (const QRect& g : {a, s, p}) {
            EXPECT_EQ(g.top(), 17);
            EXPECT_EQ(g.height(), 24);
        }
        EXPECT_GE(p.width(), 94);
        if (r.w < 440) {
            EXPECT_EQ(a.width(), 36);
            EXPECT_EQ(s.width(), 36);
            EXPECT_EQ(v.acctBtn->text(), THIN);  // the symbol alone
        } else {
            EXPECT_EQ(a.width(), s.width());
            EXPECT_GE(a.width(), p.width());
            EXPECT_EQ(v.acctBtn->text(), THIN + "账号");
            EXPECT_EQ(v.setBtn->text(), THIN + "设置");
        }
        EXPECT_FALSE(v.acctBtn->titleIcon().isNull());
        EXPECT_FALSE(v.setBtn->titleIcon().isNull());
        // The product name and subtitle stop 8 short of the account button.
        EXPECT_EQ(v.brand->geometry().right() + 1, a.left() - 8);
        EXPECT_EQ(v.subtitle->geometry().width(), v.brand->geometry().width());
        EXPECT_EQ(v.statusLabel->geometry(), QRect(26, 4, p.width() - 38, 16));

        // Card insides: the field boxes split the row; the mode buttons share theirs.
        const double w = r.w - 32, q = (w - 34) / 2;
        expectFrame(v.roomBox, QRectF(12, 56, q, 26));
        expectFrame(v.pwBox, QRectF(q + 22, 56, q, 26));
        EXPECT_EQ(v.nameBox->geometry(), QRect(12, 98, w - 24, 26));
        EXPECT_EQ(v.edName->geometry(), QRect(9, 3, w - 42, 20));
        EXPECT_EQ(v.btStart->geometry(), QRect(12, 132, w - 120, 28));
        expectFrame(v.modeBtns[1], QRectF(12 + (w - 32) / 2 + 8, 94, (w - 32) / 2, 24));
        // Under the talk-mode buttons: the mix switch and the record button,
        // then the recording's line and its folder button.
        EXPECT_EQ(v.mixSelf->geometry(), QRect(12, 128, w - 140, 20));
        EXPECT_EQ(v.recBtn->geometry(), QRect(w - 116, 126, 104, 24));
        EXPECT_EQ(v.recLine->geometry(), QRect(12, 156, w - 108, 18));
        EXPECT_EQ(v.recOpen->geometry(), QRect(w - 88, 156, 76, 18));
        EXPECT_EQ(v.seatBoard->geometry(), QRect(8, 54, w - 16, r.memH - 62));
        EXPECT_FALSE(v.levelBar->isVisibleTo(v.window));
    }
}

TEST(MainWindow, OneBoxPerFieldAfterManyResizes) {
    clearSettings();
    Client c;
    for (int i = 0; i < 60; ++i) c.resize(430 + (i * 37) % 330, 560 + (i * 53) % 540);
    const auto boxes = c.app.window().views().roomCard->findChildren<Box*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(boxes.size(), 3);
    for (QLineEdit* e : {c.app.window().views().edRoom, c.app.window().views().edPw, c.app.window().views().edName}) {
        ASSERT_TRUE(boxes.contains(qobject_cast<Box*>(e->parentWidget())));
        EXPECT_EQ(e->parentWidget()->findChildren<QLineEdit*>().size(), 1);
    }
}

void press(QWidget* w, double x) {
    const QPointF pos(x, w->height() / 2.0);
    QMouseEvent ev(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

TEST(MainWindow, InitialValuesFromSettings) {
    clearSettings();
    {
        Settings s;
        s.setGain(250);
        s.setRoom("studio");
        s.setInput(systemInputTitle());
        s.setOutput("unplugged headset");
        s.setFormat(3);
    }
    Client c;
    const MainView& v = c.app.window().views();
    EXPECT_EQ(v.txSlider->doubleValue(), 250);
    EXPECT_EQ(v.txSlider->maxValue(), 300);
    EXPECT_EQ(v.txVal->text(), "250%");
    EXPECT_EQ(v.volSlider->doubleValue(), 100);  // never saved
    EXPECT_EQ(v.volVal->text(), "100%");
    EXPECT_EQ(v.edRoom->text(), "studio");
    EXPECT_EQ(v.edName->text(), "testbox");
    EXPECT_EQ(v.edPw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(v.inSrcPopup->currentText(), "电脑声音");
    const DevicesCard& d = c.app.devices().card();
    EXPECT_EQ(d.inPopup->currentText(), systemInputTitle());
    EXPECT_EQ(d.outPopup->currentIndex(), 0);
    EXPECT_EQ(d.outPopup->currentText(), "系统默认输出");
    EXPECT_EQ(d.fmtPopup->currentText(), "64bit 浮点 6.1Mbps");
    EXPECT_EQ(d.srPopup->currentText(), "48 kHz（推荐）");
    // Start states.
    EXPECT_EQ(v.statusLabel->text(), "未连接");
    EXPECT_EQ(v.statusDot->fill(), IDLE());
    EXPECT_FALSE(v.btInvite->isEnabled());
    EXPECT_FALSE(v.dissolveBtn->isVisibleTo(v.window));
    EXPECT_FALSE(v.kickBtn->isVisibleTo(v.window));
    EXPECT_FALSE(v.markAv->isVisibleTo(v.window));
    EXPECT_EQ(c.app.window().views().window->windowTitle(), "Vantre主播助手");
}

TEST(MainWindow, SlidersDriveTheEngine) {
    clearSettings();
    Client c;
    c.resize(470, 684);
    // The knob's centre runs from 5.5 to the width less 5.5.
    auto at = [](PinkBar* bar, double fraction) { return 5.5 + fraction * (bar->width() - 11); };
    PinkBar* tx = c.app.window().views().txSlider;
    press(tx, at(tx, 99.6 / 300.0));
    EXPECT_NEAR(tx->doubleValue(), 99.6, 1e-9);
    EXPECT_EQ(c.app.window().views().txVal->text(), "99%");  // cut, not rounded
    EXPECT_FLOAT_EQ(c.bus.sender().gain(), 0.996f);

    PinkBar* vol = c.app.window().views().volSlider;
    press(vol, at(vol, 0.75));
    EXPECT_EQ(c.app.window().views().volVal->text(), "150%");
    EXPECT_FLOAT_EQ(c.engine.volume().load(), 1.5f);
    press(vol, -20);  // past the left end
    EXPECT_EQ(c.app.window().views().volVal->text(), "0%");
    EXPECT_FLOAT_EQ(c.engine.volume().load(), 0.0f);
}

TEST(MainWindow, TalkModeButtons) {
    clearSettings();
    Client c;
    auto& b = c.app.window().views().modeBtns;
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(b[0]->selectedFace());
    EXPECT_FALSE(b[1]->selectedFace());

    b[1]->click();  // outside a call: the status stays
    EXPECT_EQ(c.bus.sender().talkMode(), Sender::TalkMode::Mute);
    EXPECT_FALSE(b[0]->selectedFace());
    EXPECT_TRUE(b[1]->selectedFace());
    EXPECT_EQ(c.app.window().views().statusLabel->text(), "未连接");

    b[0]->click();
    EXPECT_EQ(c.bus.sender().talkMode(), Sender::TalkMode::Free);
    EXPECT_TRUE(b[0]->selectedFace());
    EXPECT_FALSE(b[1]->selectedFace());
}

// Two different characters drawn in the label font must give two different
// pictures: a missing CJK font draws the same empty box for both.
TEST(MainWindow, ChineseTextHasGlyphs) {
    clearSettings();
    Client c;
    auto glyph = [&](const QString& ch) {
        QImage img(40, 40, QImage::Format_ARGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        p.setFont(c.app.window().views().memTitle->font());
        p.setPen(Qt::white);
        p.drawText(img.rect(), Qt::AlignCenter, ch);
        p.end();
        return img;
    };
    const QImage a = glyph("房"), b = glyph("间");
    EXPECT_NE(a, b);
    EXPECT_NE(a, glyph(" "));
}

QString pngText(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(png.toBase64());
}

QString plainPicture(int side, QColor colour) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(colour);
    return pngText(image);
}

QJsonObject seatedMember(int id, int seat, const QString& name, std::optional<QString> av,
                         std::optional<QString> avh) {
    QJsonObject o{{"id", id}, {"seat", seat}, {"name", name}};
    if (av) o.insert("av", *av);
    if (avh) o.insert("avh", *avh);
    return o;
}

TEST(MemberBoard, PicturesAreDecodedOncePerChangeAndNeverHuge) {
    clearSettings();
    Client c;
    const QString green = plainPicture(1024, QColor(0, 200, 0));
    QImage vast(5000, 5000, QImage::Format_Mono);
    vast.fill(0);
    const QString longName = "x" + QString(240011, QChar(0x0301));
    c.app.call().applyRoomMessage(QJsonObject{
        {"t", "welcome"},
        {"id", 1},
        {"seat", 0},
        {"peers",
         QJsonArray{seatedMember(2, 1, "甲", green, avatarHash(green)),
                    seatedMember(3, 2, "乙", pngText(vast), std::nullopt),
                    seatedMember(4, 3, "丙", std::nullopt, avatarHash(green)),
                    seatedMember(5, 4, longName, std::nullopt, std::nullopt)}},
    });
    c.app.call().refresh();
    const auto& seats = c.app.window().views().seatBoard->seats;
    const auto picture = [&seats](int seat) -> std::optional<QImage> {
        return seats[seat] ? seats[seat]->av : std::nullopt;
    };
    ASSERT_TRUE(picture(1));
    EXPECT_LE(std::max(picture(1)->width(), picture(1)->height()), 128);
    EXPECT_EQ(picture(1)->pixelColor(5, 5), QColor(0, 200, 0));
    EXPECT_FALSE(picture(2));  // refused before decoding
    ASSERT_TRUE(picture(3));   // the same picture, named by its hash
    EXPECT_EQ(picture(3)->pixelColor(5, 5), QColor(0, 200, 0));
    ASSERT_TRUE(seats[4]);
    EXPECT_EQ(seats[4]->name.size(), kMaxNameUnits);

    // Refreshes hand the board the very pictures decoded before.
    const qint64 decoded = picture(1)->cacheKey();
    for (int i = 0; i < 3; ++i) c.app.call().refresh();
    ASSERT_TRUE(picture(1));
    EXPECT_EQ(picture(1)->cacheKey(), decoded);

    // A new picture for the member is decoded once more.
    const QString blue = plainPicture(64, QColor(0, 0, 200));
    c.app.call().applyRoomMessage(QJsonObject{
        {"t", "join"}, {"peer", seatedMember(2, 1, "甲", blue, avatarHash(blue))}});
    c.app.call().refresh();
    ASSERT_TRUE(picture(1));
    EXPECT_NE(picture(1)->cacheKey(), decoded);
    EXPECT_EQ(picture(1)->pixelColor(5, 5), QColor(0, 0, 200));
}

TEST(Screenshot, CommandWritesTheMainWindow) {
    QTemporaryDir dir;
    const QString out = dir.filePath("main window.png");
    QProcess p;
    p.start(PARLUNE_EXE, {"--screenshot", out, "--width", "439", "--height", "640"});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QImage img(out);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(439, 640));
    // The window background at a corner, a card's fill inside the members card.
    EXPECT_EQ(img.pixelColor(2, img.height() - 2).rgb(), BG().rgb());
    EXPECT_EQ(img.pixelColor(30, 120).rgb(), CARD().rgb());

    QProcess bad;
    bad.start(PARLUNE_EXE, {"--screenshot", dir.filePath("no/such/dir/x.png")});
    ASSERT_TRUE(bad.waitForFinished(30000));
    EXPECT_NE(bad.exitCode(), 0);
}

// The account, settings and recharge windows keep the size their content
// was laid out for; the account window changes it with its face.
TEST(Windows, FixedContentSizes) {
    qputenv("PL_HOST", "127.0.0.1:9");
    clearSettings();
    Client c;
    auto fixedAt = [](QWidget* w, QSize want) {
        SCOPED_TRACE(w->windowTitle().toStdString());
        EXPECT_EQ(w->size(), want);
        EXPECT_EQ(w->minimumSize(), want);
        EXPECT_EQ(w->maximumSize(), want);
        w->resize(900, 1000);
        EXPECT_EQ(w->size(), want);
    };
    AccountController& accounts = c.app.accounts();
    accounts.open();
    QWidget* account = accounts.card().card->window();
    fixedAt(account, QSize(420, 324));
    accounts.onLoginResult(true, "", "u", "t", 0, 0);  // the service's welcome
    fixedAt(account, QSize(420, 472));
    accounts.logout();
    fixedAt(account, QSize(420, 324));
    c.app.devices().open();
    fixedAt(c.app.devices().window(), QSize(460, 482));
    c.app.recharge().open();
    fixedAt(c.app.recharge().window(), QSize(460, 520));
    // The main window keeps its range.
    EXPECT_EQ(c.app.window().views().window->minimumSize(), QSize(430, 618));
    EXPECT_EQ(c.app.window().views().window->maximumSize(), QSize(760, 1100));
}

// The picture is what a first start shows: the start-up status and the
// first refresh have run. Compared with a start in this process, waited on
// until its refresh timer has fired.
TEST(Screenshot, ShowsWhatAFirstStartShows) {
    qputenv("PL_HOST", "127.0.0.1:9");  // no service: both starts alike
    QTemporaryDir dir;
    const QString out = dir.filePath("first.png");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir.path());
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    p.setProcessEnvironment(env);
    p.start(PARLUNE_EXE, {"--screenshot", out});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QImage shot = QImage(out).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(470, 720));

    clearSettings();
    AudioBus bus;
    AudioEngine engine{bus};
    Settings settings;
    SecretStore secrets{[](std::string_view) {}};
    AppDelegate app{settings, secrets, engine};
    app.launch(EnvActions{});
    const QString built = app.window().views().statLine->text();
    QDeadlineTimer deadline(5000);
    while (app.window().views().statLine->text() == built && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_NE(app.window().views().statLine->text(), built) << "no refresh ran";
    EXPECT_EQ(app.window().views().statusLabel->text(), "准备就绪");
    EXPECT_TRUE(app.window().views().statLine->text().endsWith("在线 0 人"));
    const QImage live = app.window().views().window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(live.size(), shot.size());

    // The header and the members card: status pill, title, traffic line, seats.
    const QRect top(0, 0, shot.width(), app.window().views().memCard->geometry().bottom());
    EXPECT_EQ(shot.copy(top), live.copy(top));
    // The pill's dot is the ready green, not the idle grey of "未连接".
    const QPoint dot = app.window().views().statusDot->mapTo(app.window().views().window, app.window().views().statusDot->rect().center());
    EXPECT_EQ(shot.pixelColor(dot).rgb(), OKC().rgb());
}

}  // namespace
}  // namespace pl
