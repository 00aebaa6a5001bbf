#pragma once

// Reads a QR code back from an image with an independent decoder, so tests
// check what a phone would scan rather than how the code was drawn.

#include <zbar.h>

#include <QByteArray>
#include <QImage>
#include <QStringList>

namespace pltest {

// The texts of every QR code found in the image.
inline QStringList readQr(const QImage& image) {
    using namespace zbar;  // its C interface, declared in a namespace for C++
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    for (int y = 0; y < grey.height(); ++y)
        pixels.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* img = zbar_image_create();
    zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(img, unsigned(grey.width()), unsigned(grey.height()));
    zbar_image_set_data(img, pixels.constData(), unsigned(pixels.size()), nullptr);
    QStringList texts;
    if (zbar_scan_image(scanner, img) > 0)
        for (const zbar_symbol_t* s = zbar_image_first_symbol(img); s; s = zbar_symbol_next(s))
            texts << QString::fromUtf8(zbar_symbol_get_data(s),
                                       int(zbar_symbol_get_data_length(s)));
    zbar_image_destroy(img);
    zbar_image_scanner_destroy(scanner);
    return texts;
}

}  // namespace pltest
