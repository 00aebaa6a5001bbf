/*
 * Defines the colour accessors through one macro; each holds a function-local static, built on
 * first call, so static initialisation order in other files does not matter.
 */
#include "Palette.h"

namespace pl {

#define PL_COLOUR(name, r, g, b)                                 \
    const QColor& name() {                                       \
        static const QColor c = QColor::fromRgbF(r, g, b, 1.0f); \
        return c;                                                \
    }

// Channels are fractions of full intensity: 0.059 is about 15 of 255.
PL_COLOUR(BG, 0.059f, 0.039f, 0.094f)
PL_COLOUR(CARD, 0.106f, 0.075f, 0.153f)
PL_COLOUR(FIELD, 0.078f, 0.063f, 0.125f)
PL_COLOUR(LINE, 0.192f, 0.137f, 0.247f)
PL_COLOUR(TXT, 0.953f, 0.929f, 0.976f)
PL_COLOUR(DIM, 0.659f, 0.604f, 0.722f)
PL_COLOUR(PINK, 1.0f, 0.373f, 0.62f)
PL_COLOUR(VIOL, 0.545f, 0.361f, 1.0f)
PL_COLOUR(OKC, 0.22f, 0.851f, 0.588f)
PL_COLOUR(ERR, 1.0f, 0.478f, 0.522f)
PL_COLOUR(IDLE, 0.431f, 0.392f, 0.471f)

#undef PL_COLOUR

}  // namespace pl
