// Members' pictures from the network: decoded to the size they are drawn at,
// and refused undecoded when their header claims an enormous picture.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QtEndian>
#include <array>

#include "Images.h"

namespace pl {
namespace {

QString pngText(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return QString::fromLatin1(png.toBase64());
}

QImage filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG that is all header: it claims a size and carries no pixels.
QString claimedPng(quint32 w, quint32 h) {
    QByteArray ihdr("IHDR");
    std::array<uchar, 4> be{};
    qToBigEndian(w, be.data());
    ihdr.append(reinterpret_cast<const char*>(be.data()), 4);
    qToBigEndian(h, be.data());
    ihdr.append(reinterpret_cast<const char*>(be.data()), 4);
    ihdr.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    qToBigEndian(quint32(13), be.data());
    png.append(reinterpret_cast<const char*>(be.data()), 4);
    png.append(ihdr);
    qToBigEndian(crc32(ihdr), be.data());
    png.append(reinterpret_cast<const char*>(be.data()), 4);
    return QString::fromLatin1(png.toBase64());
}

TEST(AvatarImage, DecodedToTheDrawnSizeAndNoLarger) {
    const struct {
        int w, h;
        QSize want;
    } cases[] = {
        {64, 64, {64, 64}},  // small pictures keep their size
        {128, 128, {128, 128}}, {1024, 1024, {128, 128}},
        {1024, 256, {128, 32}},                       // the aspect ratio stays
        {48, 2048, {3, 128}},   {2048, 1, {128, 1}},  // never scaled to nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const auto image = decodeAvatar(pngText(filled(c.w, c.h, QColor(0, 200, 0))), 128);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), c.want);
        EXPECT_EQ(image->pixelColor(0, 0), QColor(0, 200, 0));
    }
}

TEST(AvatarImage, HugeBrokenOrEmptyPicturesAreRefused) {
    // Thousands of pixels a side in a few kilobytes: one bit per pixel, all zero.
    QImage vast(5000, 5000, QImage::Format_Mono);
    vast.fill(0);
    const QString vastText = pngText(vast);
    EXPECT_LT(vastText.size(), 200 * 1024);
    const QString wholeText = pngText(filled(8, 8, Qt::red));
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"5000 x 5000 in a small file", vastText},
        {"just over the side limit", pngText(filled(kMaxAvatarSourceSide + 1, 4, Qt::red))},
        {"a header claiming 100000 x 100000", claimedPng(100000, 100000)},
        {"a header and no pixels", claimedPng(16, 16)},
        {"empty", ""},
        {"not base64", "@@@@"},
        {"base64 of no picture", QString::fromLatin1(QByteArray("hello, world").toBase64())},
        {"cut short", wholeText.left(24)},
    };
    for (const auto& c : cases) EXPECT_FALSE(decodeAvatar(c.text, 128)) << c.what;
    EXPECT_TRUE(decodeAvatar(wholeText, 128));
    EXPECT_FALSE(decodeAvatar(wholeText, 0));
}

}  // namespace
}  // namespace pl
