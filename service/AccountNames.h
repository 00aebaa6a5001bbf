#pragma once

#include <QString>

namespace pls {

// Account names are compared by a key, not as typed: compatibility
// normalisation then case folding, so "Mallory", "MALLORY", the full-width
// "Ｍａｌｌｏｒｙ" and the composed and decomposed spellings of "José" are
// one name.
QString accountNameKey(const QString& name);

// True when some character of the name cannot be seen or looks like a blank
// (spaces, controls, format and zero-width characters, the Hangul fillers,
// the blank Braille pattern, variation selectors, unassigned code points),
// or when the name starts with a combining mark. Such names could pose as
// another account or as no name at all.
bool hasInvisibleCharacters(const QString& name);

// True when the letters come from more than one of the Latin, Greek and
// Cyrillic alphabets, whose look-alike letters normalisation does not fold
// ("pаypal" with a Cyrillic а). Other mixes (Han with Latin, say) are fine.
bool mixesLookAlikeScripts(const QString& name);

}  // namespace pls
