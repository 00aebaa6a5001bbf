#pragma once

#include <QString>
#include <QWidget>

namespace pl {

class AppDelegate;

// What `--screenshot` renders.
struct ShotRequest {
    QString file;
    QString window = QStringLiteral("main");  // main, account, settings or recharge
    int width = 0;                            // 0: the window's own size
    int height = 0;
};

// Starts the client as a first start does (the start-up status and the first
// refresh included), opens the requested window and renders it into a PNG.
// The account and recharge windows show the signed-in face when PL_USER and
// PL_PASS name an account. Returns the process's exit code.
int takeScreenshot(AppDelegate& delegate, const ShotRequest& request);

// Renders a window (laid out at its current size) into a PNG file.
// Returns an empty text on success, else what went wrong.
QString saveScreenshot(QWidget* window, const QString& path);

}  // namespace pl
