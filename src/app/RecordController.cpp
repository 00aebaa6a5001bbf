// Recording a call: starting and stopping the recorder with the button and
// the call, the elapsed time on the button, and where the files went.

#include "RecordController.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <cmath>

#include "Log.h"
#include "Palette.h"
#include "RoomModel.h"
#include "Settings.h"
#include "Widgets.h"
#include "WindowParts.h"

namespace pl {

namespace {

constexpr int kTickMs = 250;

// "01:23", or "1:02:03" past the hour.
QString elapsedText(double seconds) {
    const long long s = std::max(0LL, static_cast<long long>(std::floor(seconds)));
    if (s >= 3600)
        return QString("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QChar('0'))
            .arg(s % 60, 2, 10, QChar('0'));
    return QString("%1:%2").arg(s / 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
}

// A folder as the line shows it: the home folder as "~".
QString shownPath(const QString& path) {
    const QString home = QDir::homePath();
    QString out = QDir::toNativeSeparators(path);
    if (!home.isEmpty() && (out == home || out.startsWith(home + QDir::separator())))
        out = u'~' + out.mid(home.size());
    return out;
}

}  // namespace

RecordController::RecordController(const MainView& ui, Settings& settings, RoomTap& tap,
                                   QObject* parent)
    : QObject(parent), ui_(ui), settings_(settings), recorder_(tap) {
    ticker_.setInterval(kTickMs);
    connect(&ticker_, &QTimer::timeout, this, &RecordController::tick);
    // Called on the writer thread; the recorder is ours, so it has stopped
    // calling before this object goes.
    recorder_.setFailureListener([this](const std::string& why) {
        const QString text = QString::fromStdString(why);
        QMetaObject::invokeMethod(this, [this, text] { failed(text); }, Qt::QueuedConnection);
    });
    showLine("录音保存到：" + shownPath(settings_.recordDir()), DIM(), false);
    showButton();
}

RecordController::~RecordController() { recorder_.stop(); }

void RecordController::toggle() {
    if (recorder_.running())
        stop();
    else if (inCall_)
        start();
}

void RecordController::openFolder() {
    if (!folder_.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder_));
}

void RecordController::callStarted(const QString& room) {
    inCall_ = true;
    room_ = room;
    showButton();
    if (everyCallDir_) start();
}

void RecordController::callEnded() {
    inCall_ = false;
    if (recorder_.running()) stop();
    showButton();
}

void RecordController::recordEveryCallInto(const QString& dir) {
    everyCallDir_ = dir;
    if (inCall_ && !recorder_.running()) start();
}

void RecordController::namesFrom(const RoomModel& room) {
    for (const auto& [id, member] : room.members()) {
        // Our own voice has a track of its own; unlisted members have no name.
        if (id == room.me() || !member.listed || member.name.isEmpty()) continue;
        QString& known = names_[id];
        if (known == member.name) continue;
        known = member.name;
        recorder_.setMemberName(id, member.name.toStdString());
    }
}

void RecordController::start() {
    const QString root = everyCallDir_.value_or(settings_.recordDir());
    const auto format =
        settings_.recordFormat() == "flac" ? Recorder::Format::Flac : Recorder::Format::Wav24;
    try {
        folder_ = QString::fromStdString(
            recorder_.start(root.toStdString(), room_.toStdString(), format));
    } catch (const RecordError& e) {
        log(std::string("record: ") + e.what());
        showLine(QString::fromStdString(e.what()), PINK(), false);
        return;
    }
    log(("record: into " + folder_).toStdString());
    // Names known before the start go to this recording too.
    for (const auto& [id, name] : names_) recorder_.setMemberName(id, name.toStdString());
    showLine("正在录制：" + shownPath(folder_), DIM(), true);
    ticker_.start();
    showButton();
}

void RecordController::stop() {
    recorder_.stop();
    ticker_.stop();
    log(("record: saved " + folder_).toStdString());
    showLine("录音已保存：" + shownPath(folder_), OKC(), true);
    showButton();
}

void RecordController::tick() {
    if (recorder_.running()) showButton();
}

void RecordController::failed(const QString& why) {
    if (recorder_.running()) return;  // a later recording is under way
    // What was written up to the failure is kept; the files are closed.
    recorder_.stop();
    ticker_.stop();
    log(("record: failed: " + why).toStdString());
    showLine(why, PINK(), !folder_.isEmpty());
    showButton();
}

void RecordController::showButton() {
    const bool on = recorder_.running();
    ui_.recBtn->setLabel(on ? "停止 " + elapsedText(recorder_.seconds()) : QStringLiteral("录制"));
    ui_.recBtn->setSelected(on);
    ui_.recBtn->setEnabled(inCall_ || on);
}

void RecordController::showLine(const QString& text, const QColor& color, bool openable) {
    say(ui_.recLine, text, color);
    ui_.recOpen->setVisible(openable);
}

}  // namespace pl
