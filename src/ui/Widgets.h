#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QRectF>
#include <QStringList>
#include <functional>
#include <optional>

#include "Views.h"

namespace pl {

// Builders for the plain widgets the windows are made of. Sizes are pixels;
// colours come from the palette.

// Fusion style with a dark palette, so menus, pop-up lists, dialogs and
// tooltips are dark whatever the desktop's theme says.
void applyDarkAppearance();

// A non-editable label in the given font and colour.
Label* makeLabel(const QString& text, double px, QFont::Weight weight, const QColor& color,
                 Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter);

// A borderless text button in the accent colour (11 medium).
QPushButton* textButton(const QString& title, const QString& tooltip);

// Borderless, backgroundless text fields (12.5) that sit on a styleBox.
QLineEdit* field(const QString& placeholder, const QString& text);
QLineEdit* secureField(const QString& placeholder, const QString& text);

// A pop-up list with the items in order; the first item equal to `select`
// is selected, else the first item.
QComboBox* makePopup(const QStringList& items, const QString& select);

// A check box with its text in TXT at `px` (medium) and a pink tick on the
// field colour, whatever palette the application runs with.
QCheckBox* makeCheck(const QString& text, double px);

// The field-box look: FIELD fill, radius 9, 1-pixel LINE border.
void styleBox(Box* box);

// The colour of a label's (or any widget's) text.
void setTextColor(QWidget* widget, const QColor& color);
// A label's text, and its colour when one is given (else the colour stays).
void say(QLabel* label, const QString& text, const std::optional<QColor>& color = std::nullopt);

// Frames a widget from a rectangle measured from its parent's bottom-left
// corner (y up). The parent must already have its final size.
void place(QWidget* widget, const QRectF& bottomLeft);

}  // namespace pl
