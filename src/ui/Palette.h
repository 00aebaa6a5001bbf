#pragma once

#include <QColor>

// The client's colour set (sRGB, opaque). Each accessor builds its colour
// once and returns the same object afterwards.
namespace pl {

const QColor& BG();     // window background
const QColor& CARD();   // raised panels
const QColor& FIELD();  // input fields
const QColor& LINE();   // borders and separators
const QColor& TXT();    // primary text
const QColor& DIM();    // secondary text
const QColor& PINK();   // accent
const QColor& VIOL();   // second accent
const QColor& OKC();    // success / connected
const QColor& ERR();    // errors
const QColor& IDLE();   // idle / inactive state

}  // namespace pl
