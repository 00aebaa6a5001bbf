// What a streamer sets in the main window, offscreen with real widgets and a
// real recorder on the room tap: each member's own volume from the seat
// menu (remembered by name across restarts), the mix node's own-voice
// switch, and recording with the transport card's button. Calls need the
// service and a sound server, so the recording follows the call controller's
// start and end signals, and the test plays the render's part on the tap.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QJsonArray>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <vector>

#include "FileSizeLimit.h"
#include "AppDelegate.h"
#include "AudioEngine.h"
#include "CallController.h"
#include "Constants.h"
#include "Env.h"
#include "MainWindow.h"
#include "Palette.h"
#include "RecordController.h"
#include "Secrets.h"
#include "Settings.h"
#include "SettingsController.h"
#include "StatusLine.h"
#include "Widgets.h"

// Where "打开文件夹" sends its address.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

namespace pl {
namespace {

void clearSettings() { QSettings(ORG_NAME, APP_NAME).clear(); }

// Menus and check boxes as the application shows them.
class DarkAppearance : public ::testing::Environment {
    void SetUp() override { applyDarkAppearance(); }
};
const auto* const kDark = ::testing::AddGlobalTestEnvironment(new DarkAppearance);

// PL_STREAMER_DUMP=DIR saves the window as a test leaves it at a step, with
// an open menu drawn where it pops up, for a look.
void dump(const QString& name, QWidget* window, QWidget* menu = nullptr, QPoint at = {}) {
    const QString dir = qEnvironmentVariable("PL_STREAMER_DUMP");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    QImage image = window->grab().toImage();
    if (menu) {
        QPainter p(&image);
        p.drawImage(at, menu->grab().toImage());
    }
    image.save(dir + "/" + name + ".png");
}

struct Client {
    AudioBus bus;
    AudioEngine engine{bus};
    Settings settings{[] { return QStringLiteral("testbox"); }};
    SecretStore secrets{[](std::string_view) {}};
    AppDelegate app{settings, secrets, engine};

    const MainView& v() { return app.window().views(); }
    Mixer& mixer() { return bus.mixer(); }
};

bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

QJsonObject peer(int id, int seat, const QString& name) {
    return QJsonObject{{"id", id}, {"seat", seat}, {"name", name}};
}

QJsonObject welcome(int me, bool owner, const QJsonArray& peers) {
    return QJsonObject{{"t", "welcome"}, {"id", me},     {"seat", 0},
                       {"owner", owner},  {"peers", peers}};
}

// A press on a slider where it means `value` of its range.
void pressAt(PinkBar* bar, double value) {
    const double x = 5.5 + (value - bar->minValue()) / (bar->maxValue() - bar->minValue()) *
                               (bar->width() - 11);
    const QPointF pos(x, bar->height() / 2.0);
    QMouseEvent ev(QEvent::MouseButtonPress, pos, bar->mapToGlobal(pos), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &ev);
}

QStringList actionTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        if (!a->text().isEmpty()) out << a->text();
    return out;
}

TEST(MemberVolume, SeatMenuSetsTheMixerAndNamesAreRememberedAcrossRestarts) {
    clearSettings();
    {
        Client c;
        // A guest, with two members beside it.
        c.app.call().applyRoomMessage(
            welcome(1, false, QJsonArray{peer(2, 1, "小明"), peer(3, 2, "阿花")}));
        c.app.call().refresh();
        EXPECT_EQ(c.app.call().showSeatMenu(0, {}), nullptr);  // our own seat
        EXPECT_EQ(c.app.call().showSeatMenu(5, {}), nullptr);  // an empty one
        QMenu* menu = c.app.call().showSeatMenu(1, {});
        ASSERT_TRUE(menu);
        EXPECT_EQ(actionTexts(menu), QStringList());  // no host controls for a guest
        auto* slider = menu->findChild<PinkBar*>("memberVolume");
        auto* value = menu->findChild<QLabel*>("memberVolumeValue");
        auto* mute = menu->findChild<QCheckBox*>("memberMute");
        ASSERT_TRUE(slider && value && mute);
        EXPECT_EQ(value->text(), "100%");
        EXPECT_EQ(mute->text(), "本地静音");

        pressAt(slider, 51.5);  // in steps of 5
        EXPECT_EQ(value->text(), "50%");
        EXPECT_EQ(slider->doubleValue(), 50);
        EXPECT_FLOAT_EQ(c.mixer().memberGain(2), 0.5f);
        EXPECT_FLOAT_EQ(c.mixer().memberGain(3), 1.0f);
        mute->click();
        EXPECT_FLOAT_EQ(c.mixer().memberGain(2), 0.0f);
        mute->click();
        EXPECT_FLOAT_EQ(c.mixer().memberGain(2), 0.5f);
        pressAt(slider, 200);
        EXPECT_EQ(value->text(), "200%");
        EXPECT_FLOAT_EQ(c.mixer().memberGain(2), 2.0f);
        pressAt(slider, 48.9);
        EXPECT_FLOAT_EQ(c.mixer().memberGain(2), 0.5f);
        menu->close();

        // The same path for the other member, muted at 150 %.
        c.app.call().setMemberVolume(3, {150, true});
        EXPECT_FLOAT_EQ(c.mixer().memberGain(3), 0.0f);
        // The badges show at once.
        const auto& seats = c.v().seatBoard->seats;
        ASSERT_TRUE(seats[1] && seats[2]);
        EXPECT_EQ(SeatBoard::volumeBadgeText(*seats[1]), "50%");
        EXPECT_TRUE(seats[2]->localMute);
        EXPECT_TRUE(SeatBoard::hasVolumeBadge(*seats[2]));
        c.app.call().refresh();  // and stay with the refresh
        EXPECT_EQ(SeatBoard::volumeBadgeText(*seats[1]), "50%");
        EXPECT_TRUE(SeatBoard::hasVolumeBadge(*seats[2]));
        ASSERT_TRUE(seats[0]);
        EXPECT_FALSE(SeatBoard::hasVolumeBadge(*seats[0]));
    }

    // A restart with the same settings file: the members come back under
    // other ids, this time to an owner, and get their volumes by name.
    Client c;
    c.app.call().applyRoomMessage(welcome(
        10, true, QJsonArray{peer(20, 3, "阿花"), peer(30, 4, "小明"), peer(40, 5, "路人")}));
    EXPECT_FLOAT_EQ(c.mixer().memberGain(30), 0.5f);
    EXPECT_FLOAT_EQ(c.mixer().memberGain(20), 0.0f);
    EXPECT_FLOAT_EQ(c.mixer().memberGain(40), 1.0f);
    c.app.call().refresh();
    const auto& seats = c.v().seatBoard->seats;
    ASSERT_TRUE(seats[3] && seats[4] && seats[5]);
    EXPECT_TRUE(seats[3]->localMute);
    EXPECT_EQ(seats[3]->volume, 150);
    EXPECT_EQ(SeatBoard::volumeBadgeText(*seats[4]), "50%");
    EXPECT_FALSE(SeatBoard::hasVolumeBadge(*seats[5]));
    // The board draws the badge where it says it is: the seat's picture
    // there changes when the member is back at the usual volume.
    SeatBoard* board = c.v().seatBoard;
    const QRect badge = SeatBoard::volumeBadgeRect(*seats[4], board->seatCenter(4),
                                                   SeatBoard::radius(board->size()))
                            .toAlignedRect();
    const QImage with = board->grab(badge).toImage();
    board->seats[4]->volume = 100;
    const QImage without = board->grab(badge).toImage();
    EXPECT_NE(with, without);
    board->seats[4]->volume = 50;

    // An owner's menu has the volume and the host controls.
    QMenu* menu = c.app.call().showSeatMenu(4, {});
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->findChild<QLabel*>("memberVolumeValue")->text(), "50%");
    EXPECT_EQ(actionTexts(menu), (QStringList{"强制闭麦", "下麦（只能听）", "移出房间"}));
    menu->close();

    // A member who joins later with a remembered name gets it as they appear.
    c.app.call().applyRoomMessage(QJsonObject{{"t", "join"}, {"peer", peer(50, 6, "小明")}});
    EXPECT_FLOAT_EQ(c.mixer().memberGain(50), 0.5f);

    // A new call forgets this call's volumes; the names bring them back.
    c.v().edRoom->setText("studio");
    c.v().edPw->setText("pw");
    c.app.call().toggle();  // no sound server here: the start fails after this
    EXPECT_FLOAT_EQ(c.mixer().memberGain(30), 1.0f);
    EXPECT_FLOAT_EQ(c.mixer().memberGain(50), 1.0f);
    ASSERT_TRUE(waitUntil([&] { return !c.app.call().busy(); }));
}

TEST(MixSelf, SwitchIsRememberedAndAppliedToTheNode) {
    clearSettings();
    {
        Client c;
        QCheckBox* box = c.v().mixSelf;
        EXPECT_EQ(box->text(), "直播混音含我的声音");
        EXPECT_TRUE(box->isChecked());
        EXPECT_TRUE(c.mixer().tap().nodeIncludesOwn());
        box->click();
        EXPECT_FALSE(c.mixer().tap().nodeIncludesOwn());
        EXPECT_FALSE(Settings().mixSelf());
    }
    Client c;
    EXPECT_FALSE(c.v().mixSelf->isChecked());
    EXPECT_FALSE(c.mixer().tap().nodeIncludesOwn());
    c.v().mixSelf->click();
    EXPECT_TRUE(c.mixer().tap().nodeIncludesOwn());
    EXPECT_TRUE(Settings().mixSelf());
}

// Plays the render's part: `seconds` of a tone through the tap, as the mix
// and, with a member id, as that member's audio too.
void play(RoomTap& tap, double seconds, int member = -1) {
    constexpr std::size_t kBlock = 480;
    std::vector<float> l(kBlock), r(kBlock);
    const auto blocks = static_cast<long>(seconds * 48000 / kBlock);
    for (long b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < kBlock; ++i)
            l[i] = r[i] = 0.2f * static_cast<float>(std::sin(0.05 * double(b * kBlock + i)));
        tap.begin(kBlock);
        if (member >= 0) tap.member(0, member, l.data(), r.data(), kBlock);
        tap.commit(l.data(), r.data(), kBlock);
    }
}

QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

QString home(const QString& path) { return "~" + path.mid(QDir::homePath().size()); }

TEST(Recording, ButtonFollowsTheCallShowsElapsedAndTellsWhereTheFilesAre) {
    clearSettings();
    QTemporaryDir dir(QDir::homePath() + "/rec-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.filePath("录音");
    Settings().setRecordDir(root);
    Client c;
    const MainView& v = c.v();
    RecordController& rec = c.app.recording();
    EXPECT_FALSE(v.recBtn->isEnabled());
    EXPECT_EQ(v.recBtn->text(), "录制");
    EXPECT_EQ(v.recLine->text(), "录音保存到：" + home(root));
    EXPECT_FALSE(v.recOpen->isVisibleTo(v.window));
    v.recBtn->click();  // no call: nothing happens
    EXPECT_FALSE(rec.recording());

    emit c.app.call().callStarted("夜谈 1");
    // What the rest of the window shows in a call, for the saved pictures.
    v.btStart->setLabel("停止通话");
    c.app.statusLine().status("通话中");
    EXPECT_TRUE(v.recBtn->isEnabled());
    // The members' names reach the recorder with the room's messages.
    c.app.call().applyRoomMessage(
        welcome(1, true, QJsonArray{peer(2, 1, "小明"), peer(3, 2, "阿花")}));
    c.app.call().setMemberVolume(2, {60, false});
    c.app.call().setMemberVolume(3, {100, true});
    v.recBtn->click();
    ASSERT_TRUE(rec.recording()) << v.recLine->text().toStdString();
    EXPECT_TRUE(rec.folder().startsWith(root + "/")) << rec.folder().toStdString();
    EXPECT_EQ(v.recBtn->text(), "停止 00:00");
    EXPECT_TRUE(v.recBtn->selectedFace());
    EXPECT_EQ(v.recLine->text(), "正在录制：" + home(rec.folder()));

    play(c.mixer().tap(), 2.5, 2);
    EXPECT_TRUE(waitUntil([&] { return v.recBtn->text() == "停止 00:02"; }))
        << v.recBtn->text().toStdString();
    c.app.call().refresh();
    QMenu* menu = c.app.call().showSeatMenu(1, {});
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->findChild<QLabel*>("memberVolumeValue")->text(), "60%");
    dump("recording", v.window, menu,
         v.seatBoard->mapTo(v.window, v.seatBoard->seatCenter(1).toPoint()));
    menu->close();

    v.recBtn->click();
    EXPECT_FALSE(rec.recording());
    EXPECT_EQ(v.recBtn->text(), "录制");
    EXPECT_FALSE(v.recBtn->selectedFace());
    EXPECT_TRUE(v.recBtn->isEnabled());  // still in the call
    const QString first = rec.folder();
    EXPECT_EQ(v.recLine->text(), "录音已保存：" + home(first));
    EXPECT_EQ(v.recLine->palette().color(QPalette::WindowText).rgb(), OKC().rgb());
    EXPECT_EQ(filesIn(first), (QStringList{"mix.wav", "self.wav", "小明-2.wav"}));
    dump("saved", v.window);

    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    ASSERT_TRUE(v.recOpen->isVisibleTo(v.window));
    EXPECT_EQ(v.recOpen->text(), "打开文件夹");
    v.recOpen->click();
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(first)});

    // The call ending stops a recording under way.
    v.recBtn->click();
    ASSERT_TRUE(rec.recording());
    EXPECT_NE(rec.folder(), first);
    play(c.mixer().tap(), 0.5);
    emit c.app.call().callEnded();
    EXPECT_FALSE(rec.recording());
    EXPECT_FALSE(v.recBtn->isEnabled());
    EXPECT_EQ(v.recBtn->text(), "录制");
    EXPECT_EQ(v.recLine->text(), "录音已保存：" + home(rec.folder()));
    EXPECT_TRUE(filesIn(rec.folder()).contains("mix.wav"));
}

TEST(Recording, FormatIsChosenInTheSettingsWindow) {
    clearSettings();
    QTemporaryDir dir;
    Settings().setRecordDir(dir.path());
    {
        Client c;
        c.app.devices().open();
        QComboBox* box = c.app.devices().card().recFmtPopup;
        ASSERT_EQ(box->count(), 2);
        EXPECT_EQ(box->itemText(0), "WAV (24 位)");
        EXPECT_EQ(box->itemText(1), "FLAC");
        EXPECT_EQ(box->currentIndex(), 0);
        EXPECT_EQ(c.app.devices().card().lbRecFmt->text(), "录音格式");
        box->setCurrentIndex(1);
        emit box->activated(1);  // as the user's pick reports it
        EXPECT_EQ(Settings().recordFormat(), "flac");

        emit c.app.call().callStarted("room");
        c.v().recBtn->click();
        ASSERT_TRUE(c.app.recording().recording());
        play(c.mixer().tap(), 0.3);
        c.v().recBtn->click();
        EXPECT_TRUE(filesIn(c.app.recording().folder()).contains("mix.flac"))
            << filesIn(c.app.recording().folder()).join(", ").toStdString();
    }
    Client c;
    c.app.devices().open();
    EXPECT_EQ(c.app.devices().card().recFmtPopup->currentText(), "FLAC");
}

TEST(Recording, EnvRecordsEveryCall) {
    clearSettings();
    QTemporaryDir dir;
    const QString into = dir.filePath("auto");
    Client c;
    EnvActions env;
    env.record = into;
    c.app.launch(env);
    RecordController& rec = c.app.recording();
    EXPECT_FALSE(rec.recording());
    for (int call = 0; call < 2; ++call) {
        emit c.app.call().callStarted("studio");
        ASSERT_TRUE(rec.recording()) << c.v().recLine->text().toStdString();
        EXPECT_TRUE(rec.folder().startsWith(into + "/studio_")) << rec.folder().toStdString();
        play(c.mixer().tap(), 0.3);
        emit c.app.call().callEnded();
        EXPECT_FALSE(rec.recording());
        EXPECT_TRUE(filesIn(rec.folder()).contains("mix.wav"));
    }
    EXPECT_EQ(QDir(into).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
}

TEST(Recording, FailuresShowInTheLine) {
    clearSettings();
    QTemporaryDir dir;
    Client c;
    const MainView& v = c.v();
    RecordController& rec = c.app.recording();
    emit c.app.call().callStarted("room");

    // A folder that cannot be made: the recorder's own words, nothing to open.
    QFile plain(dir.filePath("not-a-folder"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    Settings().setRecordDir(plain.fileName() + "/rec");
    v.recBtn->click();
    EXPECT_FALSE(rec.recording());
    EXPECT_TRUE(v.recLine->text().startsWith("无法创建录音文件夹：")) << v.recLine->text().toStdString();
    EXPECT_EQ(v.recLine->palette().color(QPalette::WindowText).rgb(), PINK().rgb());
    EXPECT_FALSE(v.recOpen->isVisibleTo(v.window));
    EXPECT_EQ(v.recBtn->text(), "录制");

    // The disk fills during a recording: the writer's report reaches the line.
    Settings().setRecordDir(dir.path());
    v.recBtn->click();
    ASSERT_TRUE(rec.recording());
    {
        pltest::FileSizeLimit limit(256 * 1024);
        play(c.mixer().tap(), 2.0);
        EXPECT_TRUE(waitUntil([&] { return !rec.recording(); }));
        EXPECT_TRUE(waitUntil([&] { return v.recLine->text() == "磁盘空间不足，录制已停止"; }))
            << v.recLine->text().toStdString();
    }
    EXPECT_EQ(v.recLine->palette().color(QPalette::WindowText).rgb(), PINK().rgb());
    EXPECT_TRUE(v.recOpen->isVisibleTo(v.window));  // what was written is kept
    EXPECT_EQ(v.recBtn->text(), "录制");
    EXPECT_FALSE(v.recBtn->selectedFace());
    EXPECT_TRUE(filesIn(rec.folder()).contains("mix.wav"));
}

}  // namespace
}  // namespace pl

#include "streamer_test.moc"
