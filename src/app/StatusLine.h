#pragma once

#include <QColor>
#include <QString>
#include <optional>

namespace pl {

struct MainView;

// The header's status pill and the room card's tip line: the two places
// every controller reports to the user.
class StatusLine {
public:
    // The widgets are looked up when used: the window may be built later.
    explicit StatusLine(const MainView& ui) : ui_(ui) {}

    // Shows a status text in the pill (short label, colours) and logs changes.
    void status(const QString& text);
    QString lastStatus() const { return last_; }
    // The tip under the room fields; no colour means the dim default.
    void tip(const QString& text, const std::optional<QColor>& color = std::nullopt);

private:
    const MainView& ui_;
    QString last_;
};

}  // namespace pl
