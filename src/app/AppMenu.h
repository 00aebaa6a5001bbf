#pragma once

#include <QObject>
#include <initializer_list>

class QMenu;
class QWidget;

namespace pl {

// Opens the application menu from the window's header: a left click on the
// logo, a right click anywhere on the header. Desktops without a global menu
// bar show the menu bar nowhere, and the menu must stay reachable by mouse.
class HeaderMenu : public QObject {
    Q_OBJECT

public:
    HeaderMenu(QMenu* menu, QWidget* logo, std::initializer_list<QWidget*> header);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QMenu* menu_;
    QWidget* logo_;
};

}  // namespace pl
