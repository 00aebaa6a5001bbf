#pragma once

#include <QIcon>
#include <QString>

namespace pl {

// The small symbols shown in button titles. "person.fill" and "gearshape"
// are drawn here as vector shapes, so they look the same on every desktop;
// any other name is looked up in the icon theme. A name nothing answers to
// gives a null icon and one log line.
QIcon symbolIcon(const QString& name);

}  // namespace pl
