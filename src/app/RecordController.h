#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <map>
#include <optional>

#include "Recorder.h"

namespace pl {

class RoomModel;
class RoomTap;
class Settings;
struct MainView;

// Recording a call: the transport card's button and the line under it. A
// recording runs only during a call and ends with it; PL_RECORD starts one
// with every call.
class RecordController : public QObject {
    Q_OBJECT
public:
    RecordController(const MainView& ui, Settings& settings, RoomTap& tap,
                     QObject* parent = nullptr);
    ~RecordController() override;

    // The button: starts a recording, or stops the one under way.
    void toggle();
    // The line's button: the last recording's folder in the file manager.
    void openFolder();

    // A call started in `room`: the button is enabled, and with PL_RECORD a
    // recording starts.
    void callStarted(const QString& room);
    // The call is over: a recording under way stops and is reported.
    void callEnded();
    // Every call is recorded into `dir` (PL_RECORD), not the chosen folder.
    void recordEveryCallInto(const QString& dir);
    // The members' names, for their files.
    void namesFrom(const RoomModel& room);

    bool recording() const { return recorder_.running(); }
    // The folder of the recording under way or the last one; empty before any.
    QString folder() const { return folder_; }

private:
    void start();
    void stop();
    void tick();
    void failed(const QString& why);
    void showButton();
    void showLine(const QString& text, const QColor& color, bool openable);

    const MainView& ui_;
    Settings& settings_;
    Recorder recorder_;
    QTimer ticker_;
    bool inCall_ = false;
    QString room_;
    std::optional<QString> everyCallDir_;
    QString folder_;
    std::map<int, QString> names_;  // as last handed to the recorder
};

}  // namespace pl
