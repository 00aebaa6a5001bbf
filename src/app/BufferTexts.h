#pragma once

#include <QString>
#include <cstdint>

#include "Mixer.h"

namespace pl {

// A member's receive buffer as its seat's tip shows it:
// "缓冲 12 ms · 目标 10 ms · 断续 0 次 · 补偿 0 ms".
QString bufferTipText(const Mixer::BufferFigures& b);

// The same for the self-check log line, with whose buffer it is:
// "#3 缓冲12/目标10ms 断续0 补偿0ms".
QString bufferLogText(int64_t member, const Mixer::BufferFigures& b);

}  // namespace pl
