// The application menu is reachable with the mouse from the window's header,
// whether or not the desktop shows a global menu bar, and its quit item quits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>

#include "AppDelegate.h"
#include "MainWindow.h"
#include "AudioEngine.h"
#include "Constants.h"
#include "Secrets.h"
#include "Settings.h"

namespace pl {
namespace {

// Puts the application's objects around a real window, sends mouse events straight to its header
// widgets, looks for the popup that results, and finally runs the event loop to see the quit item
// end it. Members are declared in dependency order, since the engine takes the bus and the app
// takes the settings, secrets and engine by the time it is built. The constructor builds the menu
// before it shows the window.
struct Client {
    AudioBus bus;
    AudioEngine engine{bus};
    Settings settings{[] { return QStringLiteral("testbox"); }};
    SecretStore secrets{[](std::string_view) {}};
    AppDelegate app{settings, secrets, engine};

    Client() {
        app.buildMenu();
        app.window().show();
    }
};

// Scans the top-level widgets for a visible QMenu. A hidden menu can still be among them, hence
// the visibility check; null means no menu is open.
QMenu* openMenu() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) return m;
    return nullptr;
}

QStringList itemTexts(const QMenu* m) {
    QStringList out;
    for (const QAction* a : m->actions()) out << (a->isSeparator() ? QStringLiteral("—") : a->text());
    return out;
}

TEST(AppMenu, HeaderOpensTheMenuAndQuitQuits) {
    Client c;
    const QStringList want = {QString("关于 %1").arg(APP_TITLE), "—", QString("退出 %1").arg(APP_TITLE)};
    ASSERT_EQ(openMenu(), nullptr);

    QWidget* logo = c.app.window().views().mark;
    const QPoint mid = logo->rect().center();
    QMouseEvent press(QEvent::MouseButtonPress, mid, logo->mapToGlobal(mid), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(logo, &press);
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr) << "a click on the logo opens nothing";
    EXPECT_EQ(itemTexts(menu), want);
    // Hidden so that the next openMenu() cannot find the popup left from this click.
    menu->hide();

    for (QWidget* header : {static_cast<QWidget*>(c.app.window().views().brand), static_cast<QWidget*>(c.app.window().views().subtitle)}) {
        const QPoint at = header->rect().center();
        QContextMenuEvent context(QContextMenuEvent::Mouse, at, header->mapToGlobal(at));
        QApplication::sendEvent(header, &context);
        QMenu* shown = openMenu();
        ASSERT_NE(shown, nullptr) << "a right click on the header opens nothing";
        EXPECT_EQ(shown, menu);
        shown->hide();
    }

    QAction* quit = menu->actions().last();
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Fires only once exec() below is running; a quit requested before the loop starts would not
    // end it.
    QTimer::singleShot(0, quit, &QAction::trigger);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });  // quit did nothing
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

}  // namespace
}  // namespace pl
