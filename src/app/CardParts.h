#pragma once

// Small builders shared by the cards the account and settings windows frame.

#include <QFont>
#include <QString>
#include <QWidget>
#include <utility>

#include "Palette.h"
#include "PillButton.h"
#include "Widgets.h"

namespace pl::cardparts {

// Puts `widget` on `parent` (shown with it) and hands it back.
template <typename W>
W* into(QWidget* parent, W* widget) {
    widget->setParent(parent);
    return widget;
}

inline PillButton* pill(QWidget* parent, const QString& title, bool primary, double fontPx) {
    auto* b = into(parent, new PillButton(title, primary));
    b->setTitleSize(fontPx);
    return b;
}

// A dim label above or beside a control.
inline Label* caption(QWidget* parent, const QString& text, double px = 10) {
    return into(parent, makeLabel(text, px, QFont::Normal, DIM()));
}

}  // namespace pl::cardparts
