#include "AccountNames.h"

#include <QChar>
#include <QList>

namespace pls {

namespace {

// Letters and symbols that render as nothing or as a blank though their
// category says otherwise.
bool looksBlank(char32_t c) {
    switch (c) {
        case 0x115F:  // Hangul choseong filler
        case 0x1160:  // Hangul jungseong filler
        case 0x3164:  // Hangul filler
        case 0xFFA0:  // half-width Hangul filler
        case 0x2800:  // blank Braille pattern
        case 0x034F:  // combining grapheme joiner
        case 0x17B4:  // Khmer inherent vowels, not shown
        case 0x17B5:
        case 0x1D159:  // musical null notehead
            return true;
        default:
            break;
    }
    return (c >= 0x180B && c <= 0x180F) ||    // Mongolian selectors and vowel separator
           (c >= 0xFE00 && c <= 0xFE0F) ||    // variation selectors
           (c >= 0xE0100 && c <= 0xE01EF) ||  // supplementary variation selectors
           (c >= 0xE0000 && c <= 0xE0FFF);    // tags and the rest of the ignorable plane
}

bool invisible(char32_t c) {
    if (QChar::isSpace(c) || looksBlank(c)) return true;
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
            return true;
        default:
            return false;
    }
}

bool isMark(char32_t c) {
    const QChar::Category cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining ||
           cat == QChar::Mark_Enclosing;
}

bool anyInvisible(const QString& s) {
    const QList<uint> points = s.toUcs4();
    if (!points.isEmpty() && isMark(points.first())) return true;
    for (uint c : points)
        if (invisible(c)) return true;
    return false;
}

}  // namespace

QString accountNameKey(const QString& name) {
    // Folding can undo a composition, so normalise again afterwards.
    return name.normalized(QString::NormalizationForm_KC)
        .toCaseFolded()
        .normalized(QString::NormalizationForm_KC);
}

bool hasInvisibleCharacters(const QString& name) {
    // The key too: compatibility mapping turns some visible characters into
    // a space and a bare mark (U+00A8 becomes U+0020 U+0308).
    return anyInvisible(name) || anyInvisible(accountNameKey(name));
}

bool mixesLookAlikeScripts(const QString& name) {
    bool latin = false, greek = false, cyrillic = false;
    for (uint c : accountNameKey(name).toUcs4()) {
        if (!QChar::isLetter(c)) continue;
        switch (QChar::script(c)) {
            case QChar::Script_Latin:
                latin = true;
                break;
            case QChar::Script_Greek:
                greek = true;
                break;
            case QChar::Script_Cyrillic:
                cyrillic = true;
                break;
            default:
                break;
        }
    }
    return int(latin) + int(greek) + int(cyrillic) > 1;
}

}  // namespace pls
