#include "BufferTexts.h"

#include <cmath>

namespace pl {

namespace {

// Whole milliseconds: the figures are averages, a fraction would only flicker.
QString ms(float v) {
    return QString::number(std::lround(std::isfinite(v) ? v : 0.0f));
}

}  // namespace

QString bufferTipText(const Mixer::BufferFigures& b) {
    return QStringLiteral("缓冲 %1 ms · 目标 %2 ms · 断续 %3 次 · 补偿 %4 ms")
        .arg(ms(b.bufferMs), ms(b.targetMs), QString::number(b.underruns), ms(b.concealedMs));
}

QString bufferLogText(int64_t member, const Mixer::BufferFigures& b) {
    return QStringLiteral("#%1 缓冲%2/目标%3ms 断续%4 补偿%5ms")
        .arg(QString::number(member), ms(b.bufferMs), ms(b.targetMs),
             QString::number(b.underruns), ms(b.concealedMs));
}

}  // namespace pl
