/*
 * Draws the built-in avatars and checks the passwords, display names, avatar uploads and preset
 * codes that users send. The checks keep no state: each returns its verdict as a value, and the
 * ones for nicknames and avatars add a text for the user through an optional pointer. Names pass
 * through one character filter and one grapheme counter, either to be refused with a reason or to
 * be shortened until they fit. The only data kept between calls is the list of preset pictures,
 * built on first use, whose length also decides which preset codes are valid.
 */
#include "Profile.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <cmath>

namespace pls {
namespace {

// The heart, bolt and note below use fixed coordinates for a 128-pixel canvas, so changing this
// value alone would leave them off centre.
constexpr int SIDE = 128;

// Shapes only, no text: the service has no fonts to rely on.
QPainterPath glyph(int kind) {
    QPainterPath p;
    const QPointF c(SIDE / 2.0, SIDE / 2.0);
    switch (kind) {
        case 0: {  // five-pointed star
            for (int i = 0; i < 10; ++i) {
                // Even points lie on the outer radius and odd ones on the inner. The angle starts
                // at -90 degrees, which is up because y grows downwards: point 0 is (64, 24).
                const double r = i % 2 ? 17 : 40;
                const double a = -M_PI / 2 + i * M_PI / 5;
                const QPointF pt = c + QPointF(r * std::cos(a), r * std::sin(a));
                i ? p.lineTo(pt) : p.moveTo(pt);
            }
            p.closeSubpath();
            break;
        }
        case 1:  // heart
            p.moveTo(64, 98);
            p.cubicTo(20, 70, 24, 34, 46, 34);
            p.cubicTo(56, 34, 62, 42, 64, 48);
            p.cubicTo(66, 42, 72, 34, 82, 34);
            p.cubicTo(104, 34, 108, 70, 64, 98);
            break;
        case 2: {  // crescent moon
            QPainterPath cut;
            p.addEllipse(c, 38, 38);
            cut.addEllipse(c + QPointF(18, -12), 32, 32);
            // Cutting the shifted circle out of the path, rather than painting over it, lets the
            // gradient disc show through there.
            p = p.subtracted(cut);
            break;
        }
        case 3:  // lightning bolt
            p.moveTo(72, 20);
            p.lineTo(38, 70);
            p.lineTo(60, 70);
            p.lineTo(52, 108);
            p.lineTo(90, 52);
            p.lineTo(67, 52);
            p.closeSubpath();
            break;
        case 4:  // music note
            p.addEllipse(QPointF(50, 90), 15, 11);
            p.addRect(60, 30, 7, 60);
            p.moveTo(60, 30);
            p.lineTo(92, 24);
            p.lineTo(92, 40);
            p.lineTo(67, 46);
            p.closeSubpath();
            break;
        default: {  // flower: five petals round a centre
            for (int i = 0; i < 5; ++i) {
                const double a = -M_PI / 2 + i * 2 * M_PI / 5;
                p.addEllipse(c + QPointF(24 * std::cos(a), 24 * std::sin(a)), 17, 17);
            }
            QPainterPath centre;
            centre.addEllipse(c, 12, 12);
            p = p.subtracted(centre);
            break;
        }
    }
    return p;
}

QString drawPreset(int kind, const QColor& from, const QColor& to) {
    QImage img(SIDE, SIDE, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and the corners outside the disc are not painted
    // later.
    img.fill(Qt::transparent);
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, SIDE, SIDE);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    painter.setPen(Qt::NoPen);
    painter.setBrush(g);
    painter.drawEllipse(QRectF(2, 2, SIDE - 4, SIDE - 4));
    painter.setBrush(QColor(255, 255, 255, 235));
    painter.drawPath(glyph(kind));
    painter.end();
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return QString::fromLatin1(png.toBase64());
}

// Counts the boundaries after the start, so "ab" gives 2 and an empty string 0. An emoji built
// from several code points counts once.
int graphemes(const QString& s) {
    int n = 0;
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
    while (f.toNextBoundary() != -1) ++n;
    return n;
}

}  // namespace

const QStringList& presetAvatars() {
    // A function-local static is initialised once, even if several threads make the first call
    // together. The index picks both the colours and the shape, so reordering the pairs changes
    // what an existing "p<i>" shows.
    static const QStringList presets = [] {
        const std::pair<QColor, QColor> colours[] = {
            {QColor(0xff, 0x5c, 0x9a), QColor(0xb0, 0x3a, 0xd9)},
            {QColor(0xff, 0x8a, 0x5b), QColor(0xe8, 0x3f, 0x6f)},
            {QColor(0x4f, 0x7c, 0xff), QColor(0x2b, 0x3a, 0x8f)},
            {QColor(0xff, 0xc8, 0x3d), QColor(0xf0, 0x7b, 0x1c)},
            {QColor(0x2e, 0xc4, 0xb6), QColor(0x1b, 0x6f, 0x8a)},
            {QColor(0x8b, 0xd3, 0x4f), QColor(0x2f, 0x8f, 0x4e)},
        };
        QStringList out;
        for (int i = 0; i < int(std::size(colours)); ++i)
            out << drawPreset(i, colours[i].first, colours[i].second);
        return out;
    }();
    return presets;
}

QString passwordProblem(const QString& password, bool changing) {
    const QString noun = changing ? QStringLiteral("新密码") : QStringLiteral("密码");
    // The minimum counts graphemes but the maximum counts UTF-16 units. Six emoji of two units
    // each are long enough, while 65 of them make 130 units and are too long.
    if (graphemes(password) < kPasswordMinChars)
        return QStringLiteral("%1至少 %2 位").arg(noun).arg(kPasswordMinChars);
    if (password.size() > kPasswordMaxChars)
        return QStringLiteral("%1太长，最多 %2 位").arg(noun).arg(kPasswordMaxChars);
    return {};
}

namespace {

bool unwantedInName(char32_t c) {
    const QChar::Category cat = QChar::category(c);
    // Joiners and variation selectors are part of emoji; other format
    // characters (direction overrides, invisible marks) are not allowed.
    const bool emojiPart =
        c == 0x200d || (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xe0020 && c <= 0xe007f);
    // U+2028 and U+2029 have separator categories of their own, so the category tests miss them
    // and they are named here. An ordinary line feed is already a control character.
    return cat == QChar::Other_Control || (cat == QChar::Other_Format && !emojiPart) ||
           c == 0x2028 || c == 0x2029;
}

}  // namespace

NameFault nameFault(const QString& name, int maxChars) {
    if (name.isEmpty()) return NameFault::Empty;
    // The cheap bound first: the grapheme count below walks the whole text.
    if (name.size() > qsizetype(maxChars) * kNameUnitsPerChar) return NameFault::TooLong;
    // This must come before toUcs4(), which turns a lone surrogate into a replacement character
    // that the loop would accept.
    if (!name.isValidUtf16()) return NameFault::Invalid;
    for (const char32_t c : name.toUcs4())
        if (unwantedInName(c)) return NameFault::Control;
    if (graphemes(name) > maxChars) return NameFault::TooLong;
    return NameFault::None;
}

QString tidyName(const QString& name, int maxChars) {
    const qsizetype maxUnits = qsizetype(maxChars) * kNameUnitsPerChar;
    // Look at no more than could possibly survive the cut.
    const QString head = name.trimmed().left(maxUnits + 2);
    QString clean;
    for (qsizetype i = 0; i < head.size(); ++i) {
        const QChar ch = head[i];
        char32_t c = ch.unicode();
        // Joins a surrogate pair so that the filter judges the whole code point. A half without
        // its partner, including one split off by the cut above, is dropped.
        if (ch.isHighSurrogate() && i + 1 < head.size() && head[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(ch, head[i + 1]);
            ++i;
        } else if (ch.isSurrogate()) {
            continue;
        }
        if (!unwantedInName(c)) clean += QString::fromUcs4(&c, 1);
    }
    // Boundaries are sought only after filtering, because removing a character can change how its
    // neighbours group.
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, clean);
    qsizetype end = 0;
    int chars = 0;
    // `end` keeps the last boundary within both limits. With maxChars 2, "abc" sets it to 1 and
    // then 2, and boundary 3 stops the loop, leaving "ab".
    for (qsizetype next = f.toNextBoundary(); next != -1 && chars < maxChars && next <= maxUnits;
         next = f.toNextBoundary(), ++chars)
        end = next;
    // Trimmed again because the cut may end on a space, or a dropped character may have shielded
    // one. The result is empty if nothing survived.
    return clean.left(end).trimmed();
}

std::optional<QString> checkNick(const QString& nick, QString* why) {
    const QString n = nick.trimmed();
    auto refuse = [why](const QString& msg) -> std::optional<QString> {
        if (why) *why = msg;
        return std::nullopt;
    };
    switch (nameFault(n, kNickMaxChars)) {
        case NameFault::None:
            return n;
        case NameFault::Empty:
            return refuse(QStringLiteral("昵称不能为空"));
        case NameFault::Invalid:
            return refuse(QStringLiteral("昵称含有无效字符"));
        case NameFault::Control:
            return refuse(QStringLiteral("昵称不能含有控制字符或换行"));
        case NameFault::TooLong:
            break;
    }
    return refuse(QStringLiteral("昵称最多 %1 个字").arg(kNickMaxChars));
}

std::optional<QString> checkAvatar(const QString& b64, QString* why) {
    auto refuse = [why](const QString& msg) -> std::optional<QString> {
        if (why) *why = msg;
        return std::nullopt;
    };
    // Base64 grows by 4/3; refuse oversize text before decoding it.
    if (b64.size() > (kAvatarMaxBytes + 2) / 3 * 4)
        return refuse(QStringLiteral("头像太大，最多 256 KB"));
    const auto decoded =
        QByteArray::fromBase64Encoding(b64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return refuse(QStringLiteral("头像数据不是有效的 base64"));
    const QByteArray& png = decoded.decoded;
    // The text bound rounds up to whole groups of four, so slightly too much can get past it: a
    // limit of 262144 bytes allows 349528 characters, which can hold 262146 bytes.
    if (png.size() > kAvatarMaxBytes) return refuse(QStringLiteral("头像太大，最多 256 KB"));
    QBuffer buf;
    buf.setData(png);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, "png");
    // Takes the dimensions from the PNG header. The condition below tests them first, so read()
    // unpacks the pixels only when both sides are within the limit.
    const QSize size = reader.size();
    // A small file can still unpack to a huge bitmap: look before decoding.
    if (!png.startsWith("\x89PNG\r\n\x1a\n") || !size.isValid() || size.width() > kAvatarMaxSide ||
        size.height() > kAvatarMaxSide || reader.read().isNull())
        return refuse(QStringLiteral("头像不是有效的 PNG 图片"));
    // Encodes the uploaded bytes again, not the decoded image, which served only as a check.
    return QString::fromLatin1(png.toBase64());
}

std::optional<int> presetIndex(const QString& p) {
    if (p.size() < 2 || p.size() > 4 || p[0] != u'p') return std::nullopt;
    bool ok = false;
    const int i = p.mid(1).toInt(&ok);
    // toInt() also accepts a sign, so "p+1" would pass as 1 without this loop. Leading zeros are
    // allowed: "p05" gives 5.
    for (const QChar ch : p.mid(1))
        if (ch < u'0' || ch > u'9') return std::nullopt;
    if (!ok || i < 0 || i >= presetAvatars().size()) return std::nullopt;
    return i;
}

}  // namespace pls
