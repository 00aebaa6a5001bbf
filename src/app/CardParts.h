#pragma once

// Small makers shared by the cards the account and settings windows frame.

#include <QString>
#include <QWidget>
#include <functional>

#include "Palette.h"
#include "Widgets.h"

namespace pl {

template <typename W>
W* into(QWidget* parent, W* widget) {
    widget->setParent(parent);
    return widget;
}

inline PillButton* pill(QWidget* parent, const QString& title, bool primary, double fontPx,
                        std::function<void()> action = nullptr) {
    auto* b = into(parent, new PillButton(title, std::move(action), primary));
    b->setTitleSize(fontPx);
    return b;
}

inline Label* caption(QWidget* parent, const QString& text, double px = 10) {
    return into(parent, makeLabel(text, px, QFont::Normal, DIM()));
}

}  // namespace pl
