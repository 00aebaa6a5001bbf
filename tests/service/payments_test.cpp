// The plan list a service sells and the QR codes it draws.

#include "Payments.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "QrRead.h"

namespace {

// Checks that loadPlans gives the built-in plans when the folder has no plans.json, accepts or
// refuses a file as a whole, and names a plan that has no name, then that qrPng draws a code which
// reads back to its text. Each plan case gets a temporary folder of its own, so no file is left
// for the next one. plansWith() writes the JSON there and returns the folder, because loadPlans
// takes a folder and not a file.
QString plansWith(const QTemporaryDir& dir, const QByteArray& json) {
    QFile f(QDir(dir.path()).filePath("plans.json"));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    // The file is closed when f goes out of scope on return, so the bytes are on disk before
    // loadPlans opens it.
    f.write(json);
    return dir.path();
}

}  // namespace

TEST(Plans, BuiltInWithoutAFile) {
    QTemporaryDir dir;
    QString err;
    const auto plans = pls::loadPlans(dir.path(), &err);
    ASSERT_TRUE(plans);
    QStringList seen;
    for (const pls::Plan& p : *plans)
        seen << QString("%1 %2 %3 %4").arg(p.id).arg(p.gb).arg(p.price, p.name);
    EXPECT_EQ(seen, QStringList({"g1 1 2.00 1 GB", "g5 5 10.00 5 GB", "g10 10 20.00 10 GB",
                                 "g20 20 40.00 20 GB", "g50 50 100.00 50 GB"}));
}

TEST(Plans, FileIsCheckedWhole) {
    struct Case {
        QByteArray json;
        QString err;  // empty: accepted
    } cases[] = {
        {R"([{"id":"trial","gb":2,"price":"0.50"}])", ""},
        {R"({"plans":[{"id":"a","gb":3,"price":"6.00","name":"三 GB"},{"id":"b","gb":1000000,"price":"9999999.99"}]})",
         ""},
        {"not json", "plans.json: "},
        {"[]", "plans.json: no plans"},
        {R"({"plans":{}})", "plans.json: no plans"},
        {R"([{"id":"bad id","gb":1,"price":"1.00"}])", "plans.json: plan 1: id"},
        {R"([{"id":"a","gb":1,"price":"1.00"},{"id":"a","gb":2,"price":"2.00"}])",
         "plans.json: plan 2: duplicate id a"},
        {R"([{"id":"a","gb":0,"price":"1.00"}])", "plans.json: plan 1: gb"},
        {R"([{"id":"a","gb":1.5,"price":"1.00"}])", "plans.json: plan 1: gb"},
        {R"([{"id":"a","gb":"5","price":"1.00"}])", "plans.json: plan 1: gb"},
        {R"([{"id":"a","gb":1,"price":"10"}])", "plans.json: plan 1: price"},
        {R"([{"id":"a","gb":1,"price":10.5}])", "plans.json: plan 1: price"},
        {R"([{"id":"a","gb":1,"price":"1.00","name":""}])", "plans.json: plan 1: name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        QTemporaryDir dir;
        QString err;
        const auto plans = pls::loadPlans(plansWith(dir, c.json), &err);
        EXPECT_EQ(bool(plans), c.err.isEmpty());
        // Errors are compared by their start, since invalid JSON adds the parser's own words after
        // "plans.json: ". Plans are counted from 1, so a repeated id in the second entry is
        // reported as plan 2.
        EXPECT_TRUE(c.err.isEmpty() ? err.isEmpty() : err.startsWith(c.err)) << err.toStdString();
        if (plans) {
            EXPECT_FALSE(plans->isEmpty());
        }
    }
    QTemporaryDir dir;
    const auto named = pls::loadPlans(
        plansWith(
            dir,
            R"([{"id":"x","gb":3,"price":"6.00"},{"id":"y","gb":1,"price":"1.00","name":"体验"}])"),
        nullptr);
    // Both halves must hold before the indexing below. This call also passes null for the error
    // text, so a caller may do without it.
    ASSERT_TRUE(named && named->size() == 2);
    EXPECT_EQ((*named)[0].name, "3 GB");  // a name is made when none is given
    EXPECT_EQ((*named)[1].name, QString::fromUtf8("体验"));
}

TEST(Qr, PngScansBackToTheText) {
    for (const QByteArray& text :
         {QByteArray("https://127.0.0.1:8443/pay/confirm?id=0123456789abcdef0123456789abcdef"),
          QByteArray("x"),
          QByteArray("https://voice.example.org/pay/confirm?id=") + QByteArray(32, 'f')}) {
        SCOPED_TRACE(text.toStdString());
        const QByteArray png = pls::qrPng(text);
        // The hex escape ends at P, which is not a hex digit, so the literal is the four bytes
        // that begin a PNG signature.
        ASSERT_TRUE(png.startsWith("\x89PNG"));
        const QImage img = QImage::fromData(png, "PNG");
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(img.width(), img.height());
        EXPECT_EQ(pltest::readQr(img), QStringList{QString::fromLatin1(text)});
    }
}
