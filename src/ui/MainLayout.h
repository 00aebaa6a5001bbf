#pragma once

#include <QRectF>
#include <QSizeF>
#include <array>
#include <optional>

namespace pl {

// Frame arithmetic of the main window. Every rectangle is measured from the
// bottom-left corner of its parent with y going up (see Geometry.h); the
// window code converts when it applies them.

// Text widths the header depends on, measured by the caller.
struct HeaderMetrics {
    double pillText = 0;      // "准备就绪" in the status font
    double accountTitle = 0;  // the account button's current title, symbol included
    double settingsTitle = 0; // the settings button's current title, symbol included
    double updateTitle = 0;   // the update button's current title
};

struct MainFrames {
    bool compact = false;  // header buttons show their symbol only
    double buttonWidth = 0;
    double pillWidth = 0;
    QRectF mark, markGlyph;                         // glyph: inside the mark
    QRectF accountButton, settingsButton, pill;     // in the content view
    QRectF statusDot, statusLabel;                  // inside the pill
    QRectF brand, subtitle;
    std::optional<QRectF> upBar;                    // absent: the bar is hidden
    QRectF upLabel, upButton;                       // inside the bar
    double top = 0;                                 // distance of the cards from the top
    QRectF members, transfer, room;
};

// The header is compact below this content width.
constexpr double COMPACT_BELOW = 440;
// The room card's height: its buttons keep the cards' 12-point inset from
// the bottom edge, as from the sides.
constexpr double ROOM_CARD_H = 172;
// The transfer card's height: source, two sliders, talk mode, then the row
// for streaming and recording and the recording's line.
constexpr double TRANSFER_CARD_H = 182;
// The update button is at least this wide and grows with its title.
constexpr double UPDATE_BUTTON_MIN_W = 62;

bool compactHeader(double width);
// Nothing is laid out for a content view 100 or fewer pixels wide.
std::optional<MainFrames> mainFrames(QSizeF content, bool updateShown, const HeaderMetrics& m);

struct MemberFrames {
    QRectF title, kick, stats, level, seats;
};
MemberFrames memberFrames(QSizeF card);

struct TransferFrames {
    QRectF title, source, gainLabel, gainValue, gainSlider, volumeLabel, volumeValue, volumeSlider;
    std::array<QRectF, 2> modes;
    QRectF mixSelf, record, recordLine, recordOpen;
};
TransferFrames transferFrames(QSizeF card);

struct RoomFrames {
    QRectF title, dissolve, tip;
    QRectF roomLabel, passwordLabel, roomBox, passwordBox, roomField, passwordField;
    QRectF nameLabel, nameBox, nameField;
    QRectF start, invite;
};
RoomFrames roomFrames(QSizeF card);

}  // namespace pl
