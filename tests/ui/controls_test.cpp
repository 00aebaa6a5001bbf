// Card, PillButton, Meter and PinkBar rendered offscreen and read back pixel
// by pixel; mouse input is delivered as real mouse events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "Card.h"
#include "Meter.h"
#include "Palette.h"
#include "PillButton.h"
#include "PinkBar.h"
#include "Widgets.h"

namespace pl {
namespace {

// Builds controls off screen, drives them through their setters or synthetic mouse events, and
// compares getters and grabbed pixels with expected values. shot() puts BG() behind a widget
// before grabbing it, so corners, tracks and faded faces can be predicted with mix() and judged
// with EXPECT_PIXEL. Where the exact place of a glyph or icon is unknown, countNear() and
// brightPixels() count matching pixels instead. Tables hold the cases: Meter and PinkBar run
// theirs as parameterised tests, PillButton loops over its own. The symbol tests depend on the
// PillSymbols fixture, which installs an icon theme before the first of them runs. THIN is the
// thin space that PillButton's text starts with while a symbol is shown.
const QString THIN = QString(QChar(0x2009));

// Widgets are shown on the window background, as in the client.
QImage shot(QWidget& w) {
    // Auto-fill paints with the widget's own background role, so the colour has to be set on that
    // role; either step alone would not give BG() behind the control. Both settings stay on the
    // widget after the grab.
    QPalette pal = w.palette();
    pal.setColor(w.backgroundRole(), BG());
    w.setPalette(pal);
    w.setAutoFillBackground(true);
    // One fixed format lets two shots be compared with ==. The pixel coordinates used in the tests
    // equal widget coordinates at a device pixel ratio of 1.
    return w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Linear blend per channel: t = 0 gives a, t = 1 gives b, and the result is opaque. It also
// predicts b painted over a with opacity t: channels 0 and 200 at t = 0.45 give 90. t is not
// clamped, so callers keep it within 0 to 1.
QColor mix(const QColor& a, const QColor& b, double t) {
    auto ch = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return QColor(ch(a.red(), b.red()), ch(a.green(), b.green()), ch(a.blue(), b.blue()));
}

// The largest difference in a single channel, not a sum: (10, 20, 30) against (12, 20, 25) gives
// 5. Alpha is ignored.
int diff(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// A macro rather than a function, so a failure is reported at the line of the test that used it.
// The do/while makes it one statement, usable under a bare if or for. x, y and want are evaluated
// more than once, so pass expressions without side effects.
#define EXPECT_PIXEL(img, x, y, want, tol)                                                      \
    do {                                                                                        \
        const QColor got_ = (img).pixelColor((x), (y));                                         \
        EXPECT_LE(diff(got_, (want)), (tol))                                                    \
            << "at (" << (x) << "," << (y) << ") got " << got_.name().toStdString() << " want " \
            << QColor(want).name().toStdString();                                               \
    } while (0)

// sendEvent delivers synchronously, so the widget has already reacted when this returns and no
// event loop is needed. `button` is the one that caused the event, `buttons` the ones held after
// it.
void send(QWidget& w, QEvent::Type type, QPointF pos, Qt::MouseButton button,
          Qt::MouseButtons buttons) {
    QMouseEvent ev(type, pos, w.mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&w, &ev);
}
void press(QWidget& w, QPointF p) {
    send(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
}
// A move is caused by no button, so the held left button appears in the second argument alone.
// That is what tells a drag from a hover.
void drag(QWidget& w, QPointF p) {
    send(w, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton);
}
// The released button is the cause but no longer counts as held.
void release(QWidget& w, QPointF p) {
    send(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
}

// ---- Card -----------------------------------------------------------------

TEST(Card, FilledWithCardAndOutlinedWithLine) {
    Card card;
    card.resize(100, 80);
    const QImage img = shot(card);
    EXPECT_PIXEL(img, 50, 40, CARD(), 1);
    EXPECT_PIXEL(img, 50, 1, CARD(), 1);  // the border is one pixel thick
    // Halfway along the four edges, clear of the rounding; in a 100 by 80 card the last column is
    // 99 and the last row 79. The corner points below are outside the curve: the centre of pixel
    // (3, 3) is about 17.7 from the arc's centre at (16, 16), more than the radius of 16.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{50, 0}, {50, 79}, {0, 40}, {99, 40}})
        EXPECT_PIXEL(img, x, y, LINE(), 2);
    // Corner radius 16 leaves the corners to the background.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{3, 3}, {96, 3}, {3, 76}, {96, 76}})
        EXPECT_PIXEL(img, x, y, BG(), 1);
}

// ---- Meter ----------------------------------------------------------------

struct MeterCase {
    double value;
    double fill;  // expected fill width on a 300-point meter; 0: track only
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const MeterCase& c, std::ostream* os) {
    *os << "value " << c.value;
}

class MeterFill : public ::testing::TestWithParam<MeterCase> {};

// Colours are compared at pixel centres, hence x + 0.5. With a fill of 75 the samples are x = 8,
// 37 and 67, and at 37 the blend is 37.5 / 75 = 0.5, halfway from PINK to VIOL. The samples stay 8
// points off both ends because those are rounded.
TEST_P(MeterFill, GradientSqueezedIntoClampedFill) {
    const auto [value, fill] = GetParam();
    Meter m;
    m.resize(300, 12);
    m.setValue(value);
    // The getter returns the number as it was given, even -0.4 or 1.7; clamping shows in the
    // drawing alone.
    EXPECT_EQ(m.value(), value);
    const QImage img = shot(m);
    const int mid = 6;
    if (fill == 0) {
        // Nothing pink anywhere, not even in the rounded left end.
        for (int x = 0; x < 300; ++x) ASSERT_LT(img.pixelColor(x, mid).red(), 60) << "x=" << x;
        EXPECT_PIXEL(img, 150, mid, FIELD(), 1);
        return;
    }
    // The gradient runs PINK→VIOL over the filled part only.
    for (int x : {8, static_cast<int>(fill / 2), static_cast<int>(fill) - 8})
        EXPECT_PIXEL(img, x, mid, mix(PINK(), VIOL(), (x + 0.5) / fill), 4);
    // A full meter has no bare track left to sample, so the cases with a fill of 300 skip this.
    if (fill < 290) EXPECT_PIXEL(img, static_cast<int>(fill) + 10, mid, FIELD(), 1);
}

// 0.005 would be a fill of 1.5 points, yet it is expected to draw nothing, just like zero and
// negative values. 1.7 must look the same as 1.0.
INSTANTIATE_TEST_SUITE_P(Values, MeterFill,
                         ::testing::Values(MeterCase{0.0, 0}, MeterCase{0.005, 0},
                                           MeterCase{-0.4, 0}, MeterCase{0.5, 150},
                                           MeterCase{0.25, 75}, MeterCase{1.0, 300},
                                           MeterCase{1.7, 300}));

// ---- PinkBar --------------------------------------------------------------

// 211 wide: the knob's centre runs 200 points, from its radius 5.5 to 205.5.
constexpr int BAR_W = 211, BAR_H = 20, BAR_MID = 10;
constexpr double KNOB_R = 5.5;

// A fraction of 0.25 gives 5.5 + 200 × 0.25 = 55.5, the same place a mouse case presses to get 50
// from a range of 0 to 200.
double knobCentre(double fraction) {
    return KNOB_R + (BAR_W - 2 * KNOB_R) * fraction;
}

// Red alone decides. The threshold has to stay above the background and the bare track, and below
// the fill and the knob; check this when changing the palette.
bool pinkish(const QColor& c) {
    return c.red() > 150;
}

// Columns of the knob in a row just above the 6-point track.
std::pair<int, int> knobSpan(const QImage& img) {
    // The track covers rows 7 to 12 around the middle, so in row 6 the knob is the only thing that
    // can be pink. Both ends of the result are inclusive, and (-1, -1) means no knob was found.
    int lo = -1, hi = -1;
    for (int x = 0; x < img.width(); ++x)
        if (pinkish(img.pixelColor(x, BAR_MID - 4))) {
            if (lo < 0) lo = x;
            hi = x;
        }
    return {lo, hi};
}

// The range goes in before the value, so the value is set against its own range and not against
// the default 0 to 200.
QImage barAt(double min, double max, double value) {
    PinkBar bar;
    bar.resize(BAR_W, BAR_H);
    bar.setMinValue(min);
    bar.setMaxValue(max);
    bar.setDoubleValue(value);
    return shot(bar);
}

struct KnobCase {
    double min, max, value;
    // The expected place after clamping to 0 to 1. For the range -10 to 10, the value 5 gives 15 /
    // 20 = 0.75.
    double fraction;  // where along its travel the knob is expected
};

void PrintTo(const KnobCase& c, std::ostream* os) {
    *os << c.min << ".." << c.max << " value " << c.value;
}

class PinkBarKnob : public ::testing::TestWithParam<KnobCase> {};

TEST_P(PinkBarKnob, WholeKnobAndFillAtValue) {
    const auto c = GetParam();
    const QImage img = barAt(c.min, c.max, c.value);
    const auto [lo, hi] = knobSpan(img);
    ASSERT_GE(lo, 0) << "no knob drawn";
    // As wide as a knob in the middle of the bar, also at either end: never
    // cut by the bar's edge, with background left of it.
    const auto [midLo, midHi] = knobSpan(barAt(0, 200, 100));
    // The width is compared with a knob drawn in mid-bar, not with a fixed number, because this
    // row cuts the circle above its centre and is narrower than the full diameter.
    EXPECT_EQ(hi - lo, midHi - midLo);
    EXPECT_GE(lo, 1);
    EXPECT_LE(hi, BAR_W - 2);
    const double centre = knobCentre(c.fraction);
    // The last column is inclusive, hence the + 1: columns 101 to 109 give (101 + 109 + 1) / 2 =
    // 105.5, which is knobCentre(0.5).
    EXPECT_NEAR((lo + hi + 1) / 2.0, centre, 0.5);
    // The pink fill reaches the knob, the bare track goes on after it.
    if (centre >= 20) {
        // Ten points left of the centre is beyond the knob's radius of 5.5, so pink here has to
        // come from the fill. Nearer the start there is no room for such a sample.
        EXPECT_TRUE(pinkish(img.pixelColor(static_cast<int>(centre) - 10, BAR_MID)));
    }
    // With the knob at the far end, centre + 10 would be 215, outside the 211-wide image.
    if (centre <= BAR_W - 20) {
        // The bare track is expected to look like white at 14 % over the window background.
        const QColor track = mix(BG(), Qt::white, 0.14);
        EXPECT_PIXEL(img, static_cast<int>(centre) + 10, BAR_MID, track, 2);
        EXPECT_PIXEL(img, static_cast<int>(centre) + 10, BAR_MID - 4, BG(), 1);
    }
}

// -40 and 999 lie outside their range and must put the knob at an end. For the inverted range the
// width counts up from the minimum: (10.00025 - 10) / 0.001 = 0.25.
INSTANTIATE_TEST_SUITE_P(Values, PinkBarKnob,
                         ::testing::Values(KnobCase{0, 200, 100, 0.5}, KnobCase{0, 200, 50, 0.25},
                                           KnobCase{-10, 10, 5, 0.75}, KnobCase{0, 200, 0, 0},
                                           KnobCase{0, 200, -40, 0}, KnobCase{0, 200, 200, 1},
                                           KnobCase{0, 200, 999, 1},
                                           // An empty or inverted range is taken as 0.001 wide.
                                           KnobCase{50, 50, 50.0005, 0.5},
                                           KnobCase{50, 50, 50.0025, 1},
                                           KnobCase{10, 0, 10.00025, 0.25}));

TEST(PinkBar, AtMinimumTheStubLiesUnderTheKnob) {
    const QImage img = barAt(0, 200, 0);
    EXPECT_TRUE(pinkish(img.pixelColor(static_cast<int>(KNOB_R), BAR_MID)));
    // Past the knob the track is bare: nothing of the fill shows.
    const QColor track = mix(BG(), Qt::white, 0.14);
    // The knob at the minimum ends at 5.5 + 5.5 = 11, so 13 is the first sample clear of it. The
    // loop stops short of the rounded right end.
    for (int x = 13; x < BAR_W - 2; x += 17) EXPECT_PIXEL(img, x, BAR_MID, track, 2);
}

TEST(PinkBar, DefaultsAndQuietAssignment) {
    PinkBar bar;
    EXPECT_EQ(bar.minValue(), 0.0);
    EXPECT_EQ(bar.maxValue(), 200.0);
    EXPECT_EQ(bar.doubleValue(), 100.0);
    int calls = 0;
    QObject::connect(&bar, &PinkBar::moved, [&](double) { ++calls; });
    // Setting the value from code must not emit moved(), which is kept for the user's own input. A
    // handler can therefore write the value back without calling itself again.
    bar.setDoubleValue(42);
    EXPECT_EQ(bar.doubleValue(), 42.0);
    EXPECT_EQ(calls, 0);
}

// One bar and a sequence of events on it. `width` may be smaller than the knob, or even 0, to
// reach the fallback mappings.
struct MouseCase {
    const char* name;
    double min, max;
    int width;
    std::vector<std::pair<bool, double>> events;  // (is press, x); others are drags
    std::vector<double> reported;                 // moved() arguments, in order
};

void PrintTo(const MouseCase& c, std::ostream* os) {
    *os << c.name;
}

class PinkBarMouse : public ::testing::TestWithParam<MouseCase> {};

// In offset_range the bar is 111 wide, so the knob travels 100 points: a press at 30.5 is (30.5 -
// 5.5) / 100 = 0.25 of the way, and -50 + 0.25 × 100 = -25. The drag to 111 is past the end and
// clamps to 50.
TEST_P(PinkBarMouse, PressAndDragSetValueAndReportEach) {
    const auto& c = GetParam();
    PinkBar bar;
    bar.resize(c.width, BAR_H);
    bar.setMinValue(c.min);
    bar.setMaxValue(c.max);
    std::vector<double> got;
    QObject::connect(&bar, &PinkBar::moved, [&](double v) { got.push_back(v); });
    for (auto [isPress, x] : c.events) {
        if (isPress)
            press(bar, {x, BAR_MID});
        else
            drag(bar, {x, BAR_MID});
        ASSERT_FALSE(got.empty());
        // The new value must already be readable when the report arrives, and both must agree.
        EXPECT_DOUBLE_EQ(bar.doubleValue(), got.back());
    }
    // Releasing at the far left must report nothing. An extra report would make the count below
    // differ from the expected list.
    release(bar, {0, BAR_MID});
    ASSERT_EQ(got.size(), c.reported.size());
    // Repeated positions are listed twice on purpose: two drags to 155.5 must both report 150.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.reported[i], 1e-9) << i;
}

// The value is the one whose knob centre lies under the pointer: on a bar
// 211 wide, x = 5.5 + 200 × the fraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinkBarMouse,
    ::testing::Values(
        MouseCase{"jump_then_drag",
                  0,
                  200,
                  BAR_W,
                  {{true, 55.5}, {false, 155.5}, {false, 155.5}, {false, 80.5}},
                  {50, 150, 150, 75}},
        MouseCase{"knob_ends_are_the_range_ends",
                  0,
                  200,
                  BAR_W,
                  {{true, KNOB_R}, {false, BAR_W - KNOB_R}, {false, 2}, {false, BAR_W - 1}},
                  {0, 200, 0, 200}},
        MouseCase{"drag_past_ends_clamps",
                  0,
                  200,
                  BAR_W,
                  {{true, 105.5}, {false, -30}, {false, -90}, {false, 260}, {false, 260}},
                  {100, 0, 0, 200, 200}},
        MouseCase{"offset_range", -50, 50, 111, {{true, 30.5}, {false, 111}}, {-25, 50}},
        MouseCase{"empty_range_always_min",
                  7,
                  7,
                  BAR_W,
                  {{true, 150}, {false, 0}, {false, 400}},
                  {7, 7, 7}},
        // Too short for the knob to travel: the plain 0…width mapping.
        MouseCase{"bar_shorter_than_the_knob", 0, 100, 10, {{true, 2.5}, {false, 7.5}}, {25, 75}},
        // One point wide or less: the position is used as the fraction itself.
        MouseCase{"zero_width_bar", 0, 100, 0, {{true, 0.25}, {false, 3}}, {25, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PinkBar, HoverAndOtherButtonsIgnored) {
    PinkBar bar;
    bar.resize(BAR_W, BAR_H);
    // Without mouse tracking Qt discards a move with no button held before the widget sees it, and
    // the hover check would pass without testing the bar.
    bar.setMouseTracking(true);
    int calls = 0;
    QObject::connect(&bar, &PinkBar::moved, [&](double) { ++calls; });
    send(bar, QEvent::MouseMove, {30, BAR_MID}, Qt::NoButton, Qt::NoButton);
    send(bar, QEvent::MouseButtonPress, {30, BAR_MID}, Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(bar.doubleValue(), 100.0);
}

// ---- PillButton -----------------------------------------------------------

constexpr int PB_W = 120, PB_H = 32;

// A theme-less symbol, so the icon path is exercised without a desktop theme.
class PillSymbols : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The icon files must exist before the theme
    // name is set and a button looks the symbol up.
    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        const QString theme = dir->filePath("pltest");
        ASSERT_TRUE(QDir().mkpath(theme + "/16x16/apps"));
        QFile index(theme + "/index.theme");
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        // The smallest index Qt can use: a subfolder has to be named under Directories and
        // described in a section of its own before its icons are found.
        index.write(
            "[Icon Theme]\nName=pltest\nDirectories=16x16/apps\n\n"
            "[16x16/apps]\nSize=16\nType=Fixed\n");
        index.close();
        QImage dot(16, 16, QImage::Format_ARGB32);
        // Black differs from the title colours, so an icon drawn without recolouring can be told
        // apart.
        dot.fill(Qt::black);
        ASSERT_TRUE(dot.save(theme + "/16x16/apps/pl-test-dot.png"));
        // The search path is the parent of the theme's folder, and the theme name below is the
        // folder's own name. Being first in the list, it wins over a desktop theme of the same
        // name.
        QIcon::setThemeSearchPaths(QStringList{dir->path()} + QIcon::themeSearchPaths());
        QIcon::setThemeName("pltest");
    }
    static void TearDownTestSuite() {
        // Deleting the object also removes the folder from disk, so it has to wait until the last
        // test has drawn its icons.
        delete dir;
        dir = nullptr;
    }
    // Static because the suite's set-up runs without a fixture object.
    static inline QTemporaryDir* dir = nullptr;
};

using Op = std::function<void(PillButton&)>;

// `title` goes to the constructor, `ops` run in order, and the remaining fields are what the
// getters must return afterwards.
struct LabelCase {
    const char* name;
    QString title;
    std::vector<Op> ops;
    QString text;  // the title's characters afterwards
    bool icon;
    // The last non-empty text given, by the constructor or setLabel(). Compact mode leaves it
    // alone, and leaving compact mode restores the title from it.
    QString cache;
    // The last symbol name given, kept when a later setLabel() names none and also when no such
    // icon exists. Empty when no symbol was ever given.
    std::optional<QString> sym;
};

const QString DOT = "pl-test-dot";

// In empty_label_then_uncompact the title "进入" is cached, setLabel("") clears the text but not the
// cache, and setCompact(false) brings "进入" back. In relabel_while_compact the new text goes to the
// cache while the icon stands alone, and appears after the thin space once compact mode ends.
const std::vector<LabelCase>& labelCases() {
    static const std::vector<LabelCase> cases = {
        {"symbol_and_text",
         "账号",
         {[](PillButton& b) { b.setLabel("设置", DOT); }},
         THIN + "设置",
         true,
         "设置",
         DOT},
        {"compact_keeps_icon_only",
         "设置",
         {[](PillButton& b) { b.setLabel("设置", DOT); },
          [](PillButton& b) { b.setCompact(true); }},
         THIN,
         true,
         "设置",
         DOT},
        {"compact_round_trip",
         "设置",
         {[](PillButton& b) { b.setLabel("设置", DOT); }, [](PillButton& b) { b.setCompact(true); },
          [](PillButton& b) { b.setCompact(false); }},
         THIN + "设置",
         true,
         "设置",
         DOT},
        {"relabel_while_compact",
         "设置",
         {[](PillButton& b) { b.setLabel("设置", DOT); }, [](PillButton& b) { b.setCompact(true); },
          [](PillButton& b) { b.setLabel("账号"); }, [](PillButton& b) { b.setCompact(true); },
          [](PillButton& b) { b.setCompact(false); }},
         THIN + "账号",
         true,
         "账号",
         DOT},
        // A login result relabels the compact header's account button.
        {"relabel_while_compact_stays_compact",
         "设置",
         {[](PillButton& b) { b.setLabel("设置", DOT); }, [](PillButton& b) { b.setCompact(true); },
          [](PillButton& b) { b.setLabel("账号"); }},
         THIN,
         true,
         "账号",
         DOT},
        {"all_empty_stays_icon_only",
         "",
         {[](PillButton& b) { b.setLabel("", DOT); }, [](PillButton& b) { b.setCompact(true); },
          [](PillButton& b) { b.setCompact(false); }},
         THIN,
         true,
         "",
         DOT},
        {"no_symbol_compact_is_empty",
         "进入",
         {[](PillButton& b) { b.setCompact(true); }},
         "",
         false,
         "进入",
         std::nullopt},
        {"empty_label_keeps_cache",
         "进入",
         {[](PillButton& b) { b.setLabel(""); }},
         "",
         false,
         "进入",
         std::nullopt},
        {"empty_label_then_uncompact",
         "进入",
         {[](PillButton& b) { b.setLabel(""); }, [](PillButton& b) { b.setCompact(false); }},
         "进入",
         false,
         "进入",
         std::nullopt},
        {"missing_symbol_shows_text",
         "账号",
         {[](PillButton& b) { b.setLabel("账号", "pl-no-such-symbol"); }},
         "账号",
         false,
         "账号",
         "pl-no-such-symbol"},
    };
    return cases;
}

// Needs the fixture: without its theme the symbol would not resolve, and the rows expecting an
// icon would fail.
TEST_F(PillSymbols, LabelTable) {
    for (const auto& c : labelCases()) {
        SCOPED_TRACE(c.name);
        PillButton b(c.title, false);
        for (const auto& op : c.ops) op(b);
        EXPECT_EQ(b.text(), c.text);
        EXPECT_EQ(!b.titleIcon().isNull(), c.icon);
        EXPECT_EQ(b.textCache(), c.cache);
        EXPECT_EQ(b.symName(), c.sym);
    }
}

// The tolerance is inclusive. Antialiased edges blend with the face and mostly fall outside it, so
// callers ask for fewer pixels than the shape covers.
int countNear(const QImage& img, const QColor& want, int tol) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += diff(img.pixelColor(x, y), want) <= tol;
    return n;
}

TEST_F(PillSymbols, IconDrawnInTitleColour) {
    for (bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "primary" : "secondary");
        const QColor ink = primary ? QColor(Qt::white) : TXT();
        PillButton withIcon("", primary), missing("", primary);
        withIcon.setLabel("", DOT);
        // The counter-check: the same button with an unresolvable symbol and no text must contain
        // no ink at all, which proves that the pixels counted above come from the icon. The
        // tolerance of 40 makes this zero stricter.
        missing.setLabel("", "pl-no-such-symbol");
        for (auto* b : {&withIcon, &missing}) b->resize(PB_W, PB_H);
        // A 15×15 opaque symbol, recoloured from black to the title colour.
        EXPECT_GE(countNear(shot(withIcon), ink, 8), 13 * 13);
        EXPECT_EQ(countNear(shot(missing), ink, 40), 0);
        // The source image is black, so black pixels here would mean it was drawn without
        // recolouring.
        EXPECT_EQ(countNear(shot(withIcon), Qt::black, 20), 0);
    }
}

struct FaceCase {
    const char* name;
    bool primary;
    std::vector<Op> ops;
    std::optional<QColor> face;  // at the left and right edges; none: the gradient
    QColor border;               // secondary only
    QColor ink;
    // In logical pixels, despite the name; the test converts the font's point size before
    // comparing.
    double points;
    QString title = "进入";
};

// The title's size and colours do not change together. Selecting a secondary button sets size 12,
// and unselecting restores the colours but leaves 12; a later setLabel() sets size 13 and the ink
// TXT() while the face stays PINK().
TEST(PillButton, FaceTable) {
    // Captures s by value, because the returned operation runs long after this call has ended.
    auto sel = [](bool s) { return Op([s](PillButton& b) { b.setSelected(s); }); };
    const std::vector<FaceCase> cases = {
        {"primary", true, {}, std::nullopt, {}, Qt::white, 13},
        {"primary_ignores_selected", true, {sel(true)}, std::nullopt, {}, Qt::white, 13},
        {"secondary", false, {}, FIELD(), LINE(), TXT(), 13},
        {"secondary_selected", false, {sel(true)}, PINK(), PINK(), Qt::white, 12},
        {"secondary_unselected", false, {sel(true), sel(false)}, FIELD(), LINE(), TXT(), 12},
        // Relabelling restores the title's colours but not the face.
        {"selected_then_relabelled",
         false,
         {sel(true), [](PillButton& b) { b.setLabel("自由"); }},
         PINK(),
         PINK(),
         TXT(),
         13},
        // With no text ever given, un-compacting leaves even the selected title alone.
        {"uncompact_without_text",
         false,
         {sel(true), [](PillButton& b) { b.setCompact(false); }},
         PINK(),
         PINK(),
         Qt::white,
         12,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PillButton b(c.title, c.primary);
        b.resize(PB_W, PB_H);
        for (const auto& op : c.ops) op(b);
        EXPECT_EQ(b.titleColor(), c.ink);
        // Layout sizes are device-independent pixels.
        const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
        // Points become pixels through the screen's logical resolution: at 96 dpi a 9.75-point
        // font is 9.75 × 96 / 72 = 13.
        EXPECT_NEAR(b.titleFont().pointSizeF() * dpi / 72.0, c.points, 1e-9);
        EXPECT_EQ(b.titleFont().weight(), QFont::DemiBold);
        const QImage img = shot(b);
        const int mid = PB_H / 2;
        if (c.face) {
            // Six points in from either side is inside the border and clear of the centred title.
            EXPECT_PIXEL(img, 6, mid, *c.face, 1);
            EXPECT_PIXEL(img, PB_W - 7, mid, *c.face, 1);
            EXPECT_PIXEL(img, PB_W / 2, 0, c.border, 1);
            EXPECT_PIXEL(img, 0, mid, c.border, 1);
        } else {
            // The middle column is read in row 1, since in the middle row the title could cover
            // the gradient. At x = 60 the blend is 60.5 / 120, about 0.504.
            for (int x : {6, PB_W / 2, PB_W - 7})
                EXPECT_PIXEL(img, x, x == PB_W / 2 ? 1 : mid, mix(PINK(), VIOL(), (x + 0.5) / PB_W),
                             3);
        }
        EXPECT_PIXEL(img, 0, 0, BG(), 1);  // rounded corner, radius 12
        // With an empty title there are no glyphs to count, only the state checked above.
        if (!c.title.isEmpty()) {
            EXPECT_GE(countNear(img, c.ink, 8), 10) << "title not drawn in its colour";
        }
    }
}

TEST(PillButton, DisabledFadesToPointFourFiveAndIgnoresClicks) {
    for (bool primary : {true, false}) {
        SCOPED_TRACE(primary ? "primary" : "secondary");
        int clicks = 0;
        PillButton b("进入", primary);
        QObject::connect(&b, &QAbstractButton::clicked, [&] { ++clicks; });
        b.resize(PB_W, PB_H);
        const QImage on = shot(b);
        EXPECT_EQ(b.opacity(), 1.0);

        b.setEnabled(false);
        EXPECT_EQ(b.opacity(), 0.45);
        const QImage off = shot(b);
        // Face and top edge must fade alike: what is expected is the enabled button's own pixel at
        // 45 % over the background, so this holds for the gradient and the flat face.
        for (auto [x, y] : std::vector<std::pair<int, int>>{{6, 16}, {60, 0}, {113, 16}})
            EXPECT_PIXEL(off, x, y, mix(BG(), on.pixelColor(x, y), 0.45), 2);
        press(b, {60, 16});
        release(b, {60, 16});
        EXPECT_EQ(clicks, 0);

        b.setEnabled(true);
        // Enabling again must restore the picture exactly, with no tolerance. The single click
        // afterwards also shows that the press made while disabled left nothing pending.
        EXPECT_EQ(shot(b), on);
        press(b, {60, 16});
        release(b, {60, 16});
        EXPECT_EQ(clicks, 1);
    }
}

TEST(PillButton, DisabledByParentFadesToo) {
    QWidget parent;
    // The parent owns the button and deletes it, so there is no delete here.
    auto* b = new PillButton("进入", true, &parent);
    // The button's own setEnabled() is not called, so the fade has to follow the effective state
    // inherited from the parent.
    parent.setEnabled(false);
    EXPECT_EQ(b->opacity(), 0.45);
    parent.setEnabled(true);
    EXPECT_EQ(b->opacity(), 1.0);
}

// ---- Pop-up ---------------------------------------------------------------

int brightPixels(const QImage& img, int x0, int x1) {
    // x1 is exclusive and the full height is scanned. Lightness runs from 0 to 255, so 150 keeps
    // light strokes and drops a dark face.
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = x0; x < x1; ++x) n += img.pixelColor(x, y).lightness() > 150;
    return n;
}

// A chevron at the right end tells a pop-up from a text field; the short
// item leaves the rest of the face empty.
TEST(Popup, DrawsAChevronAtItsRightEnd) {
    // No parent is passed, so the test holds the pop-up itself.
    std::unique_ptr<QComboBox> popup(makePopup({"A", "B"}, "A"));
    popup->resize(200, 28);
    const QImage img = shot(*popup);
    // Columns 174 to 195: the last four are left out so that the border is not counted as part of
    // the chevron.
    EXPECT_GE(brightPixels(img, 200 - 26, 200 - 4), 6);
    // An empty middle shows that the bright pixels on the right are not the item's text or a light
    // face.
    EXPECT_EQ(brightPixels(img, 60, 160), 0);
}

}  // namespace
}  // namespace pl
