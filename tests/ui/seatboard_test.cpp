// Seat board: layout and hit testing as pure functions, then the widget
// rendered offscreen on a card-coloured host and checked pixel by pixel.
#include "SeatBoard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QHelpEvent>
#include <QToolTip>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <numbers>

#include "Palette.h"

namespace pl {
namespace {

// ---- layout ---------------------------------------------------------------

struct CentreCase {
    QSizeF board;
    int seat;
    QPointF centre;
};

TEST(SeatBoardLayout, SeatCentres) {
    const CentreCase cases[] = {
        {{400, 300}, 0, {200, 52}}, {{400, 300}, 1, {50, 152}},  {{400, 300}, 4, {350, 152}},
        {{400, 300}, 5, {50, 252}}, {{400, 300}, 8, {350, 252}}, {{200, 120}, 0, {100, 22}},
        {{200, 120}, 2, {75, 62}},  {{200, 120}, 8, {175, 102}},
    };
    for (const auto& c : cases) {
        const QPointF got = SeatBoard::centerOf(c.seat, c.board);
        EXPECT_DOUBLE_EQ(got.x(), c.centre.x()) << "seat " << c.seat;
        EXPECT_DOUBLE_EQ(got.y(), c.centre.y()) << "seat " << c.seat;
    }

    SeatBoard board;
    board.resize(400, 300);
    for (int i = 0; i < SeatBoard::total; ++i)
        EXPECT_EQ(board.seatCenter(i), SeatBoard::centerOf(i, QSizeF(400, 300)));
}

TEST(SeatBoardLayout, RadiusIsSmallestOfRowColumnAndCap) {
    const struct {
        QSizeF board;
        double r;
    } cases[] = {
        {{400, 300}, 20},   // capped
        {{200, 120}, 12},   // row-bound: 0.3 * 40
        {{100, 300}, 7.5},  // column-bound: 0.3 * 25
        {{40, 60}, 3},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(SeatBoard::radius(c.board), c.r);
}

TEST(SeatBoardLayout, HitTestReachesRadiusPlusEight) {
    const struct {
        QSizeF board;
        QPointF at;
        int seat;
    } cases[] = {
        {{400, 300}, {200, 80}, 0},  {{400, 300}, {200, 81}, -1},  {{400, 300}, {50, 152}, 1},
        {{400, 300}, {378, 252}, 8}, {{400, 300}, {379, 252}, -1}, {{400, 300}, {0, 0}, -1},
        {{200, 120}, {100, 42}, 0},  {{200, 120}, {100, 43}, -1},  {{200, 120}, {45, 62}, 1},
        {{200, 120}, {46, 62}, -1},  {{200, 120}, {125, 82}, 3},  // as close to seat 7: first in
                                                                  // order wins
    };
    for (const auto& c : cases)
        EXPECT_EQ(SeatBoard::seatAt(c.at, c.board), c.seat)
            << c.board.width() << "x" << c.board.height() << " at " << c.at.x() << "," << c.at.y();
}

TEST(SeatBoardLayout, LabelSuffix) {
    const struct {
        QString name;
        bool owner, me;
        QString label;
    } cases[] = {
        {"小明", true, false, "小明 · 房主"}, {"小明", false, true, "小明 · 我"},
        {"小明", true, true, "小明 · 房主"},  {"小明", false, false, "小明"},
        {"", true, false, " · 房主"},         {"", false, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SeatBoard::labelFor(SeatInfo(1, c.name, c.owner, c.me, false, std::nullopt)),
                  c.label);
}

TEST(SeatBoardLayout, TruncationDropsTwoAndAddsEllipsis) {
    // Ten units per character makes every step of the cut predictable.
    const auto perChar = [](const QString& s) { return 10.0 * s.toUcs4().size(); };
    const struct {
        QString in;
        double max;
        QString out;
    } cases[] = {
        {"abcdefghij", 56, "abcd…"},
        {"short", 50, "short"},  // exactly as wide as the column still fits
        {"abc", 0, "a…"},
        {"ab", 0, "ab"},                    // fewer than three characters is never cut
        {"甲乙丙 · 房主", 56, "甲乙丙 …"},  // the suffix goes first
        {"😀😀😀😀", 30, "😀😀…"},                // surrogate pairs stay whole
    };
    for (const auto& c : cases) EXPECT_EQ(SeatBoard::fitText(c.in, c.max, perChar), c.out);

    QFont font;
    font.setPointSizeF(9.5);
    const QFontMetricsF fm(font);
    const double limit = SeatBoard::nameWidth(QSizeF(400, 300));
    const QString cut = SeatBoard::fitText("这是一个非常非常非常长的名字 · 房主", limit, fm);
    EXPECT_TRUE(cut.endsWith(QStringLiteral("…")));
    EXPECT_TRUE(cut.startsWith(QStringLiteral("这是")));
    EXPECT_LE(fm.horizontalAdvance(cut), limit);
}

TEST(SeatBoardLayout, LabelsAreFittedAgainOnlyWhenTextFontOrWidthChange) {
    int measured = 0;
    const auto perChar = [&measured](const QString& s) {
        ++measured;
        return 10.0 * s.toUcs4().size();
    };
    QFont regular, bold;
    regular.setPointSizeF(9.5);
    bold = regular;
    bold.setWeight(QFont::DemiBold);
    FittedLabels labels;
    const struct {
        const char* what;
        int id;
        QString text;
        const QFont& font;
        double width;
        bool measures;
        QString shown;
    } steps[] = {
        {"first sight", 1, "abcdefghij", regular, 56, true, "abcd…"},
        {"repaint", 1, "abcdefghij", regular, 56, false, "abcd…"},
        {"another member, same text", 2, "abcdefghij", regular, 56, true, "abcd…"},
        {"repaint of both", 2, "abcdefghij", regular, 56, false, "abcd…"},
        {"wider", 1, "abcdefghij", regular, 100, true, "abcdefghij"},
        {"other font", 1, "abcdefghij", bold, 100, true, "abcdefghij"},
        {"renamed", 1, "abcdefghijkl", bold, 100, true, "abcdefghi…"},
        {"repaint after all that", 1, "abcdefghijkl", bold, 100, false, "abcdefghi…"},
        {"member 2 untouched", 2, "abcdefghij", regular, 56, false, "abcd…"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        measured = 0;
        EXPECT_EQ(labels.fitted(step.id, step.text, step.font, step.width, perChar), step.shown);
        EXPECT_EQ(measured > 0, step.measures);
        EXPECT_EQ(labels.shown(step.id), step.shown);
    }

    labels.keepOnly({2});
    EXPECT_EQ(labels.shown(1), "");
    EXPECT_EQ(labels.shown(2), "abcd…");
    measured = 0;
    labels.fitted(1, "abcdefghijkl", bold, 100, perChar);
    EXPECT_GT(measured, 0);  // a member who left and came back is fitted afresh
}

// ---- clicks ---------------------------------------------------------------

int clickAt(SeatBoard& board, QPointF at) {
    int tapped = -1;
    QObject::connect(&board, &SeatBoard::seatTapped, [&tapped](int i) { tapped = i; });
    QMouseEvent press(QEvent::MouseButtonPress, at, board.mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&board, &press);
    return tapped;
}

TEST(SeatBoardClick, ReportsSeatThroughOnTap) {
    SeatBoard board;
    board.resize(400, 300);
    EXPECT_EQ(clickAt(board, {200, 80}), 0);
    EXPECT_EQ(clickAt(board, {200, 81}), -1);
    EXPECT_EQ(clickAt(board, {250, 152}), 3);  // empty seats are hit alike

    board.resize(39, 100);  // too small to draw, still clickable
    EXPECT_EQ(clickAt(board, board.seatCenter(0)), 0);
}

// A hover over each seat, as the window system sends it: the tip shown is
// the one of the seat under the pointer, and none over an empty seat or a
// member without one.
TEST(SeatBoardTip, ShowsTheHoveredSeatsTip) {
    QWidget host;
    host.resize(400, 300);
    auto* board = new SeatBoard(&host);
    board->setGeometry(0, 0, 400, 300);
    host.show();
    board->seats[0].emplace(1, "A", true, true, false, std::nullopt);  // no tip: our own seat
    board->seats[2].emplace(7, "B", false, false, false, std::nullopt);
    board->seats[2]->tip = "缓冲 12 ms · 目标 10 ms · 断续 0 次 · 补偿 0 ms";
    board->seats[5].emplace(9, "C", false, false, true, std::nullopt);
    board->seats[5]->tip = "缓冲 40 ms · 目标 40 ms · 断续 3 次 · 补偿 60 ms";

    // What shows after a hover at `at`. Qt lets a tip that goes linger for a
    // moment, so one that should go is given a while to.
    const auto hover = [&](QPointF at, bool shows) {
        QHelpEvent e(QEvent::ToolTip, at.toPoint(), board->mapToGlobal(at.toPoint()));
        QApplication::sendEvent(board, &e);
        QDeadlineTimer lingering(3000);
        while (!shows && QToolTip::isVisible() && !lingering.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    const std::pair<int, QString> cases[] = {
        {2, "缓冲 12 ms · 目标 10 ms · 断续 0 次 · 补偿 0 ms"},
        {5, "缓冲 40 ms · 目标 40 ms · 断续 3 次 · 补偿 60 ms"},
        {0, ""},
        {2, "缓冲 12 ms · 目标 10 ms · 断续 0 次 · 补偿 0 ms"},
        {3, ""},
    };
    for (const auto& [seat, tip] : cases) {
        EXPECT_EQ(hover(board->seatCenter(seat), !tip.isEmpty()), tip) << "seat " << seat;
        EXPECT_EQ(board->tipAt(board->seatCenter(seat)), tip) << "seat " << seat;
    }
    hover(board->seatCenter(5), true);
    EXPECT_EQ(hover({2, 2}, false), "");  // between the seats
}

// ---- rendering ------------------------------------------------------------

// The board has no background; a card-coloured host stands behind it.
struct Stage {
    QWidget host;
    SeatBoard* board;

    explicit Stage(QSize size) {
        host.setAttribute(Qt::WA_DontShowOnScreen);
        host.setAutoFillBackground(true);
        QPalette pal = host.palette();
        pal.setColor(QPalette::Window, CARD());
        host.setPalette(pal);
        host.resize(size);
        board = new SeatBoard(&host);
        board->setGeometry(QRect(QPoint(0, 0), size));
    }
    QImage shot() { return host.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

QColor over(const QColor& fg, double alpha, const QColor& bg = CARD()) {
    const auto mix = [alpha](double f, double b) { return f * alpha + b * (1 - alpha); };
    return QColor::fromRgbF(mix(fg.redF(), bg.redF()), mix(fg.greenF(), bg.greenF()),
                            mix(fg.blueF(), bg.blueF()));
}

::testing::AssertionResult near(QColor got, QColor want, int tol = 3) {
    const int d = std::max({std::abs(got.red() - want.red()), std::abs(got.green() - want.green()),
                            std::abs(got.blue() - want.blue())});
    if (d <= tol) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << got.name().toStdString() << ", want " << want.name().toStdString();
}

SeatInfo member(int id, bool owner = false, bool me = false, bool muted = false) {
    return SeatInfo(id, "A", owner, me, muted, std::nullopt);
}

// Seat 0 of a 400 x 300 board: centre (200, 52), r = 20, badge at (214, 38).
TEST(SeatBoardPaint, LevelRingAppearsAboveFivePercent) {
    const struct {
        std::optional<double> level;
        std::optional<double> alpha;  // none: no ring
    } cases[] = {
        {std::nullopt, std::nullopt},
        {0.05, std::nullopt},
        {0.06, 0.06 * 0.7 + 0.3},
        {3.0, 1.0},
    };
    for (const auto& c : cases) {
        Stage st({400, 300});
        st.board->seats[0] = member(7);
        if (c.level) st.board->levels[7] = *c.level;
        const QImage img = st.shot();
        const QColor want = c.alpha ? over(PINK(), *c.alpha) : CARD();
        // Pixels lying wholly inside the ring's stroke (radius 22.25 to 24.75).
        EXPECT_TRUE(near(img.pixelColor(176, 52), want)) << "level " << c.level.value_or(-1);
        EXPECT_TRUE(near(img.pixelColor(200, 28), want)) << "level " << c.level.value_or(-1);
    }
}

TEST(SeatBoardPaint, DiscFillByRole) {
    const struct {
        bool owner, me;
        QColor fill;
    } cases[] = {
        {false, false, QColor::fromRgbF(0.16f, 0.12f, 0.21f)},
        {true, false, over(PINK(), 0.22)},
        {false, true, over(VIOL(), 0.28)},
        {true, true, over(PINK(), 0.22)},  // an owner who is me is drawn as owner
    };
    for (const auto& c : cases) {
        Stage st({400, 300});
        st.board->seats[0] = member(1, c.owner, c.me);
        // Inside the disc, clear of the initial, the outline and the badge.
        EXPECT_TRUE(near(st.shot().pixelColor(188, 66), c.fill))
            << "owner " << c.owner << " me " << c.me;
    }
    // The three fills must be told apart on screen.
    EXPECT_FALSE(near(cases[0].fill, cases[1].fill, 6));
    EXPECT_FALSE(near(cases[0].fill, cases[2].fill, 6));
    EXPECT_FALSE(near(cases[1].fill, cases[2].fill, 6));
}

TEST(SeatBoardPaint, MicrophoneBadge) {
    for (const bool muted : {false, true}) {
        Stage st({400, 300});
        st.board->seats[0] = member(1, false, false, muted);
        const QImage img = st.shot();
        const QColor fill = muted ? QColor::fromRgbF(0.28f, 0.24f, 0.33f) : OKC();
        const QColor glyph = muted ? QColor::fromRgbF(0.72f, 0.72f, 0.72f) : QColor(Qt::white);
        EXPECT_TRUE(near(img.pixelColor(209, 35), fill)) << "muted " << muted;
        EXPECT_TRUE(near(img.pixelColor(212, 36), glyph)) << "muted " << muted;  // capsule
        // On the slash's line, clear of the glyph: pink only when muted.
        const QColor slash = img.pixelColor(217, 34);
        if (muted)
            EXPECT_GT(slash.red() - slash.green(), 40) << slash.name().toStdString();
        else
            EXPECT_TRUE(near(slash, OKC()));
    }
}

TEST(SeatBoardPaint, AvatarStretchedAndClippedToDisc) {
    Stage st({400, 300});
    QImage tall(10, 30, QImage::Format_RGB32);
    tall.fill(QColor(0, 255, 0));
    st.board->seats[0] = SeatInfo(1, "A", false, false, false, tall);
    const QImage img = st.shot();
    EXPECT_TRUE(near(img.pixelColor(200, 52), QColor(0, 255, 0)));
    EXPECT_TRUE(near(img.pixelColor(185, 52), QColor(0, 255, 0)));  // stretched sideways
    EXPECT_TRUE(near(img.pixelColor(183, 35), CARD()));             // corner of the square: clipped
}

int nonBackground(const QImage& img, QPointF c, double radius) {
    int n = 0;
    for (int a = 0; a < 360; ++a) {
        const double t = a * std::numbers::pi / 180;
        const QPoint p(int(c.x() + radius * std::cos(t)), int(c.y() + radius * std::sin(t)));
        if (!near(img.pixelColor(p), CARD(), 1)) ++n;
    }
    return n;
}

TEST(SeatBoardPaint, LabelsFollowNamesMembersAndWidthAcrossRepaints) {
    Stage st({400, 300});
    const QString longName = QStringLiteral("这是一个非常非常非常长的名字");
    st.board->seats[1] = SeatInfo(5, longName, false, false, false, std::nullopt);
    st.board->seats[2] = SeatInfo(6, "乙", false, true, false, std::nullopt);
    st.shot();
    const QString first = st.board->shownLabel(1);
    EXPECT_TRUE(first.endsWith(QStringLiteral("…")));
    EXPECT_TRUE(longName.startsWith(first.chopped(1)));
    EXPECT_EQ(st.board->shownLabel(2), "乙 · 我");
    EXPECT_EQ(st.board->shownLabel(0), "");
    st.shot();
    EXPECT_EQ(st.board->shownLabel(1), first);

    // A new name for the same member, another member in the same seat, and
    // a wider board: each shows at once.
    st.board->seats[2] = SeatInfo(6, "丙", false, true, false, std::nullopt);
    st.shot();
    EXPECT_EQ(st.board->shownLabel(2), "丙 · 我");
    st.board->seats[2] = SeatInfo(7, "丁", true, false, false, std::nullopt);
    st.shot();
    EXPECT_EQ(st.board->shownLabel(2), "丁 · 房主");
    st.host.resize(1600, 300);
    st.board->setGeometry(0, 0, 1600, 300);
    st.shot();
    EXPECT_EQ(st.board->shownLabel(1), longName);
    st.board->seats[1].reset();
    st.shot();
    EXPECT_EQ(st.board->shownLabel(1), "");
}

TEST(SeatBoardPaint, MissingSeatsAreDashedCircles) {
    Stage st({400, 300});
    st.board->seats = {member(1), std::nullopt};  // shorter than nine
    const QImage img = st.shot();
    const QSizeF size(400, 300);
    EXPECT_TRUE(near(img.pixelColor(188, 66), QColor::fromRgbF(0.16f, 0.12f, 0.21f)));
    for (const int seat : {1, 5, 8}) {
        const QPointF c = SeatBoard::centerOf(seat, size);
        EXPECT_TRUE(near(img.pixelColor((c + QPointF(-12, 14)).toPoint()), CARD()))
            << "seat " << seat << " is not filled";
        const int drawn = nonBackground(img, c, 20);
        EXPECT_GT(drawn, 60) << "seat " << seat << " outline";
        EXPECT_LT(drawn, 300) << "seat " << seat << " outline has no gaps";
    }
}

// A member played at other than the usual volume: a badge inside the disc,
// clear of the level ring and the name, at the largest discs and the
// smallest the window shows.
TEST(SeatBoardPaint, VolumeBadgeInsideTheDisc) {
    const struct {
        int volume;
        bool mute;
        QString text;
    } cases[] = {{60, false, "60%"}, {200, false, "200%"}, {0, false, "0%"},
                 {100, true, ""},    {45, true, ""}};
    // A picture on the disc: the initial of a member without one moves up
    // over a badge, a picture stays.
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(QColor(40, 160, 90));
    const SeatInfo pictured(1, "A", false, false, false, picture);
    for (const QSize size : {QSize(400, 300), QSize(382, 118)}) {
        Stage plain(size);
        plain.board->seats[0] = pictured;
        const QImage without = plain.shot();
        const QPointF c = SeatBoard::centerOf(0, size);
        const double r = SeatBoard::radius(size);
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << " "
                                            << k.volume << (k.mute ? " muted" : ""));
            Stage st(size);
            SeatInfo seat = pictured;
            seat.volume = k.volume;
            seat.localMute = k.mute;
            st.board->seats[0] = seat;
            EXPECT_TRUE(SeatBoard::hasVolumeBadge(seat));
            EXPECT_EQ(SeatBoard::volumeBadgeText(seat), k.text);
            const QRectF box = SeatBoard::volumeBadgeRect(seat, c, r);
            // Its rounded ends stop short of the ring's stroke (from r + 2.25);
            // below it is the name.
            const double end = box.height() / 2;
            for (const double x : {box.left() + end, box.right() - end})
                EXPECT_LE(std::hypot(x - c.x(), box.center().y() - c.y()) + end, r + 2.01);
            EXPECT_GT(box.center().y(), c.y());  // on the lower half
            EXPECT_LT(box.bottom(), c.y() + r + 3);
            EXPECT_GE(box.height(), 9);  // a readable text size

            // Drawn there, and only there.
            const QImage with = st.shot();
            int inside = 0, outside = 0;
            for (int y = 0; y < with.height(); ++y)
                for (int x = 0; x < with.width(); ++x) {
                    if (with.pixel(x, y) == without.pixel(x, y)) continue;
                    ++(box.adjusted(-1, -1, 1, 1).contains(QPointF(x + 0.5, y + 0.5)) ? inside
                                                                                      : outside);
                }
            EXPECT_GT(inside, box.width() * box.height() / 3);
            EXPECT_EQ(outside, 0);
        }
        SeatInfo usual = member(1);
        usual.volume = 100;
        EXPECT_FALSE(SeatBoard::hasVolumeBadge(usual));
    }
}

// The right button asks for the seat's menu where it was pressed; only the
// left one taps.
TEST(SeatBoardClick, RightClickAsksForTheMenu) {
    SeatBoard board;
    board.resize(400, 300);
    int tapped = -1, asked = -1;
    QPoint where;
    QObject::connect(&board, &SeatBoard::seatTapped, [&](int i) { tapped = i; });
    QObject::connect(&board, &SeatBoard::seatMenuWanted, [&](int i, QPoint g) {
        asked = i;
        where = g;
    });
    const QPointF at = board.seatCenter(3);
    QMouseEvent press(QEvent::MouseButtonPress, at, board.mapToGlobal(at), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&board, &press);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, at.toPoint(), QPoint(900, 700));
    QCoreApplication::sendEvent(&board, &menu);
    EXPECT_EQ(tapped, -1);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(where, QPoint(900, 700));
    asked = -1;
    QContextMenuEvent between(QContextMenuEvent::Mouse, QPoint(2, 2), QPoint(0, 0));
    QCoreApplication::sendEvent(&board, &between);
    EXPECT_EQ(asked, -1);
}

TEST(SeatBoardPaint, NothingDrawnWhenTooSmall) {
    const struct {
        QSize size;
        bool drawn;
    } cases[] = {{{39, 100}, false}, {{100, 59}, false}, {{39, 59}, false}, {{40, 60}, true}};
    for (const auto& c : cases) {
        Stage st(c.size);
        for (int i = 0; i < SeatBoard::total; ++i) {
            st.board->seats[i] = member(i, i == 0, i == 1, i % 2 == 0);
            st.board->levels[i] = 1.0;
        }
        const QImage img = st.shot();
        bool any = false;
        for (int y = 0; y < img.height() && !any; ++y)
            for (int x = 0; x < img.width() && !any; ++x)
                any = !near(img.pixelColor(x, y), CARD(), 0);
        EXPECT_EQ(any, c.drawn) << c.size.width() << "x" << c.size.height();
    }
}

}  // namespace
}  // namespace pl
