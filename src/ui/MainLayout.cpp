/*
 * Computes the main window's frames from sizes and measured text widths alone, keeping no state.
 * mainFrames places the header, the optional update bar and three stacked cards; the other
 * functions divide up one card each, in that card's own coordinates. Most positions are offsets
 * from the top edge, written as H or h minus a distance.
 */
#include "MainLayout.h"

#include <algorithm>
#include <cmath>

namespace pl {

bool compactHeader(double width) {
    return width < COMPACT_BELOW;
}

std::optional<MainFrames> mainFrames(QSizeF content, bool updateShown, const HeaderMetrics& m) {
    const double W = content.width(), H = content.height();
    if (W <= 100) return std::nullopt;
    MainFrames f;
    f.mark = QRectF(16, H - 44, 30, 30);
    f.markGlyph = QRectF(0, 6, 30, 18);

    f.compact = compactHeader(W);
    // The 40 covers the label's 26 left inset, 12 on the right and 2 spare: text 60 wide gives a
    // pill of 100 and a label of 62.
    f.pillWidth = std::max(std::ceil(m.pillText) + 40, 94.0);
    f.buttonWidth = f.compact ? 36.0
                              : std::max({std::ceil(m.accountTitle) + 24,
                                          std::ceil(m.settingsTitle) + 24, 60.0, f.pillWidth});
    const double b = f.buttonWidth, p = f.pillWidth;
    // From right to left: margin 16, pill, gap 8, settings, gap 8, account. Compact at W = 400
    // with a 94 pill, x is 202.
    const double x = W - 16 - (p + 2 * b + 16);
    f.accountButton = QRectF(x, H - 41, b, 24);
    f.settingsButton = QRectF(x + b + 8, H - 41, b, 24);
    f.pill = QRectF(x + 2 * b + 16, H - 41, p, 24);
    f.statusDot = QRectF(12, 8, 8, 8);
    f.statusLabel = QRectF(26, 4, p - 38, 16);
    // The text starts at 56, so this width ends it 8 before the account button, unless the minimum
    // of 48 applies.
    const double textW = std::max(x - 64, 48.0);
    f.brand = QRectF(56, H - 32, textW, 20);
    f.subtitle = QRectF(56, H - 50, textW, 14);

    if (updateShown) {
        // The button keeps its right edge and grows leftwards to hold its
        // title ("无法替换（没有写权限）"); the text stops 8 short of it.
        const double bw = std::max(UPDATE_BUTTON_MIN_W, std::ceil(m.updateTitle) + 20);
        // Measured inside the bar, which is W - 32 wide, so the button ends 10 short of the bar's
        // right edge.
        const double bx = W - 42 - bw;
        f.upBar = QRectF(16, H - 84, W - 32, 26);
        f.upLabel = QRectF(10, 4, std::max(bx - 18, 0.0), 18);
        f.upButton = QRectF(bx, 1, bw, 24);
    }
    // The bar's lower edge is 84 from the top, which leaves 16 above the cards.
    f.top = updateShown ? 100 : 66;

    // The room card still ends 14 above the bottom edge while M is within its limits.
    const double M =
        std::max(std::min(H - f.top - TRANSFER_CARD_H - 30 - ROOM_CARD_H, 280.0), 180.0);
    // Each card hangs 8 below the previous one. With H = 700 and no bar, M is 250 and the cards' y
    // values are 384, 194 and 14.
    f.members = QRectF(16, H - f.top - M, W - 32, M);
    f.transfer = QRectF(16, f.members.y() - 8 - TRANSFER_CARD_H, W - 32, TRANSFER_CARD_H);
    f.room = QRectF(16, f.transfer.y() - 8 - ROOM_CARD_H, W - 32, ROOM_CARD_H);
    return f;
}

// The braces fill MemberFrames by position, so their order must match the declaration: title,
// kick, stats, level, seats.
MemberFrames memberFrames(QSizeF card) {
    const double w = card.width(), h = card.height();
    // The traffic line starts where the title's box ends, so their texts never meet.
    return {QRectF(12, h - 26, w - 120, 16), QRectF(w - 104, h - 27, 92, 18),
            QRectF(12, h - 42, w - 24, 16), QRectF(12, h - 38, w - 24, 6),
            QRectF(8, 8, w - 16, h - 62)};
}

TransferFrames transferFrames(QSizeF card) {
    const double w = card.width(), h = card.height();
    TransferFrames f;
    f.title = QRectF(12, h - 24, 220, 16);
    f.source = QRectF(w - 130, h - 26, 118, 20);
    f.gainLabel = QRectF(12, h - 40, 120, 12);
    f.gainValue = QRectF(w - 72, h - 40, 60, 12);
    f.gainSlider = QRectF(12, h - 58, w - 24, 18);
    f.volumeLabel = QRectF(12, h - 74, 120, 12);
    f.volumeValue = QRectF(w - 72, h - 74, 60, 12);
    f.volumeSlider = QRectF(12, h - 92, w - 24, 18);
    // Two equal buttons with insets of 12 and a gap of 8: w = 368 gives 168 each, at x = 12 and
    // 188.
    const double half = (w - 32) / 2;
    for (int i = 0; i < 2; ++i) f.modes[i] = QRectF(12 + i * (half + 8), h - 118, half, 24);
    f.record = QRectF(w - 116, h - 150, 104, 24);
    f.mixSelf = QRectF(12, h - 148, w - 140, 20);
    f.recordOpen = QRectF(w - 88, h - 174, 76, 18);
    f.recordLine = QRectF(12, h - 174, w - 108, 18);
    return f;
}

RoomFrames roomFrames(QSizeF card) {
    const double w = card.width(), h = card.height();
    // Two columns with a gap of 10 between insets of 12: w = 368 gives q = 167, the second
    // starting at 189.
    const double q = (w - 34) / 2;
    RoomFrames f;
    f.title = QRectF(12, h - 25, 80, 16);
    f.dissolve = QRectF(w - 96, h - 26, 84, 18);
    f.tip = QRectF(12, h - 42, w - 24, 14);
    f.roomLabel = QRectF(12, h - 56, q, 12);
    f.passwordLabel = QRectF(q + 22, h - 56, q, 12);
    f.roomBox = QRectF(12, h - 82, q, 26);
    f.passwordBox = QRectF(q + 22, h - 82, q, 26);
    // Relative to its own box, not the card; 3 above and below centres the 20 high field in 26.
    f.roomField = f.passwordField = QRectF(9, 3, q - 18, 20);
    f.nameLabel = QRectF(12, h - 98, w - 24, 12);
    f.nameBox = QRectF(12, h - 124, w - 24, 26);
    f.nameField = QRectF(9, 3, w - 42, 20);
    f.start = QRectF(12, h - 160, w - 120, 28);
    f.invite = QRectF(w - 100, h - 160, 88, 28);
    return f;
}

}  // namespace pl
