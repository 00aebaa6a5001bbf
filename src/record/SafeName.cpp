#include "Recorder.h"

#include <array>
#include <cstdint>

namespace pl {

namespace {

constexpr std::size_t kMaxNameBytes = 48;

// Code points that are punctuation, symbols, emoji or invisible rather than
// letters or digits: they become '_' like ASCII punctuation does.
struct Range {
    char32_t first, last;
};
constexpr std::array<Range, 20> kNotLetters{{
    {0x0080, 0x00BF},    // C1 controls, Latin-1 punctuation and signs
    {0x00D7, 0x00D7},    // ×
    {0x00F7, 0x00F7},    // ÷
    {0x2000, 0x2BFF},    // spaces, punctuation, arrows, math, box drawing, symbols
    {0x2E00, 0x2E7F},    // supplemental punctuation
    {0x3000, 0x303F},    // CJK punctuation
    {0xD800, 0xDFFF},    // surrogates (never valid UTF-8; kept for safety)
    {0xE000, 0xF8FF},    // private use
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFE10, 0xFE1F},    // vertical forms
    {0xFE30, 0xFE6F},    // CJK compatibility and small forms
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFF00, 0xFF0F},    // full-width punctuation
    {0xFF1A, 0xFF20},
    {0xFF3B, 0xFF40},
    {0xFF5B, 0xFF65},
    {0xFFF0, 0xFFFF},    // specials
    {0x1F000, 0x1FAFF},  // emoji, playing cards, pictographs
    {0xE0000, 0xE007F},  // tags
    {0xF0000, 0x10FFFF}, // private use planes
}};

bool letterLike(char32_t c) {
    for (const Range& r : kNotLetters)
        if (c >= r.first && c <= r.last) return false;
    return true;
}

// Length of the valid UTF-8 sequence at s[i] (2..4) and its code point, or 0
// when the bytes there are not one (stray continuation, overlong, truncated).
std::size_t decode(const std::string& s, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t len = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool asciiKept(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == '-' || c == '_';
}

}  // namespace

std::string Recorder::safeName(const std::string& name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = 1;
        bool keep = false;
        if (c < 0x80) {
            keep = asciiKept(c);
        } else {
            char32_t cp = 0;
            if (const std::size_t n = decode(name, i, cp)) {
                len = n;
                keep = letterLike(cp);
            }
        }
        const std::size_t add = keep ? len : 1;
        if (out.size() + add > kMaxNameBytes) break;  // cut between characters
        if (keep)
            out.append(name, i, len);
        else
            out += '_';
        i += len;
    }
    return out.empty() ? "member" : out;
}

}  // namespace pl
