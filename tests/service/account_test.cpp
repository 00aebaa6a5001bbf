// The account socket's profile, redeem and password requests and the
// registration page, against the real service on loopback.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QRandomGenerator>
#include <memory>

#include "ServiceFixture.h"

using pltest::ServiceProcess;
using pltest::WsClient;

namespace {

// Quotas come back as byte counts, so 10 * GB stands for 10737418240. JSON numbers are doubles and
// the totals expected below are exactly representable, so comparing them needs no tolerance.
constexpr double GB = 1073741824.0;

QString u8(const char* s) {
    return QString::fromUtf8(s);
}

// Encodes the image to PNG in memory through a QBuffer that writes into the byte array, then to
// base64 text without line breaks, the form in which the avatar requests carry an image.
QString pngB64(const QImage& img) {
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return QString::fromLatin1(png.toBase64());
}

// One service process serves the whole suite, so whatever a test changes stays changed for the
// tests after it. Tests therefore keep mostly to their own accounts. Alice is the exception: the
// presets test expects her quota to be 10 GB and the redeem test raises it to 15 GB, so the
// presets test has to run first, as it does in declaration order.
class Account : public ::testing::Test {
protected:
    // Accounts are added before the service starts. Each password is "pw-" plus the name, which
    // token() relies on. A failed ASSERT leaves this function at once, so the service is not
    // started with accounts missing.
    static void SetUpTestSuite() {
        svc = new ServiceProcess({"--signup-gb", "2"});
        for (const char* name : {"alice", "bob", "carol", "dave"})
            ASSERT_TRUE(svc->addUser(name, QString("pw-%1").arg(name)));
        ASSERT_TRUE(svc->start());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }

    // Logs in and returns the session token. An empty pw means the password pattern set up for the
    // suite. A failed login is recorded with EXPECT, because ASSERT can't be used in a function
    // that returns a value, so the caller goes on with an empty token.
    QString token(const QString& user, const QString& pw = {}) {
        const QString t =
            svc->login(user, pw.isEmpty() ? "pw-" + user : pw).value("token").toString();
        EXPECT_FALSE(t.isEmpty()) << user.toStdString();
        return t;
    }
    std::unique_ptr<WsClient> socket() {
        auto c = std::make_unique<WsClient>(svc->tls());
        EXPECT_TRUE(c->open(svc->wsUrl("auth=1"))) << c->error().toStdString();
        return c;
    }
    // One request on a fresh socket, its one reply.
    QJsonObject ask(const QJsonObject& request) {
        auto c = socket();
        c->send(request);
        return c->next(10000);
    }

    // A form post encoded as a browser does it; returns (status, page).
    std::pair<int, QString> postForm(const QString& path,
                                     const QList<std::pair<QString, QString>>& fields) {
        QByteArray body;
        for (const auto& [k, v] : fields) {
            if (!body.isEmpty()) body += '&';
            // The space is exempted from percent-encoding so that it can be turned into '+'
            // afterwards. A '+' in the value has by then become %2B, so the two can't be confused:
            // "secret 1&2" goes out as "secret+1%262". Keys are sent as they are and must need no
            // encoding.
            body += k.toUtf8() + '=' + QUrl::toPercentEncoding(v, " ").replace(' ', '+');
        }
        QNetworkRequest req{QUrl(svc->base() + path)};
        req.setSslConfiguration(svc->tls());
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        QNetworkReply* r = nam.post(req, body);
        pltest::waitUntil([&] { return r->isFinished(); }, 15000);
        // A request without an HTTP answer, for example one still running after 15 seconds, has no
        // status attribute and gives 0, which matches no expected status. For 4xx answers the body
        // is still readable, and the tests look for the message there.
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString page = QString::fromUtf8(r->readAll());
        r->deleteLater();
        return {status, page};
    }

    static ServiceProcess* svc;
    QNetworkAccessManager nam;
};

ServiceProcess* Account::svc = nullptr;

}  // namespace

TEST_F(Account, PresetsAreDistinctSquarePngsAndDoubleAsValidation) {
    const QString t = token("alice");
    const QJsonObject ok = ask({{"t", "presets"}, {"token", t}});
    EXPECT_EQ(ok.value("t"), "ok");
    EXPECT_EQ(ok.value("u"), "alice");
    EXPECT_EQ(ok.value("token").toString(), t);
    EXPECT_DOUBLE_EQ(ok.value("quota").toDouble(), 10 * GB);
    const QJsonArray presets = ok.value("presets").toArray();
    ASSERT_GE(presets.size(), 4);
    QSet<QString> seen;
    for (const QJsonValue& v : presets) {
        const QString b64 = v.toString();
        // Strict decoding makes stray characters fail the test; the default mode would skip them
        // silently.
        const auto raw =
            QByteArray::fromBase64Encoding(b64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        ASSERT_TRUE(raw);
        EXPECT_TRUE(raw.decoded.startsWith("\x89PNG"));
        const QImage img = QImage::fromData(raw.decoded, "PNG");
        EXPECT_EQ(img.size(), QSize(128, 128));
        // Not a blank square: the centre (glyph) differs from the corner.
        EXPECT_NE(img.pixel(64, 64), img.pixel(0, 0));
        seen.insert(b64);
    }
    // The set drops duplicates, so equal sizes mean that no two presets are the same image.
    EXPECT_EQ(seen.size(), presets.size());

    // A bad token still gets the list, but as an error: the client reads
    // the reply as a failed validation when it routes it that way.
    const QJsonObject bad = ask({{"t", "presets"}, {"token", "00"}});
    EXPECT_EQ(bad.value("t"), "error");
    EXPECT_EQ(bad.value("msg").toString(), u8("登录已失效，请重新登录"));
    EXPECT_EQ(bad.value("presets").toArray(), presets);
    EXPECT_FALSE(bad.contains("token"));
}

TEST_F(Account, NicknamesAreOneToTwelveCharacters) {
    const QString t = token("bob");
    const QString family = u8("👨‍👩‍👧");  // one character of five code points
    // The limit counts characters as a reader sees them. Twelve family emoji are 60 code points
    // and still pass, and so do twelve decomposed "é" of two code points each, which must come
    // back without being recomposed. Outer spaces are trimmed before the emptiness check, so "   "
    // is refused as empty. U+202E, which reverses text direction, is refused like a line break.
    struct Case {
        QString nick;
        QString stored;  // empty: refused with msg
        QString msg;
    } cases[] = {
        {u8("  小明  "), u8("小明"), {}},
        {u8("一二三四五六七八九十一二"), u8("一二三四五六七八九十一二"), {}},
        {u8("一二三四五六七八九十一二三"), {}, u8("昵称最多 12 个字")},
        {family.repeated(12), family.repeated(12), {}},
        {family.repeated(13), {}, u8("昵称最多 12 个字")},
        {u8("é").normalized(QString::NormalizationForm_D).repeated(12),
         u8("é").normalized(QString::NormalizationForm_D).repeated(12),
         {}},
        {"x", "x", {}},
        {"   ", {}, u8("昵称不能为空")},
        {"", {}, u8("昵称不能为空")},
        {"a\nb", {}, u8("昵称不能含有控制字符或换行")},
        {u8("a\u202eb"), {}, u8("昵称不能含有控制字符或换行")},
    };
    auto c = socket();
    QString current = "bob";  // what "me" reports before any change
    for (const Case& k : cases) {
        SCOPED_TRACE(k.nick.toStdString());
        c->send({{"t", "setnick"}, {"token", t}, {"nick", k.nick}});
        const QJsonObject r = c->next();
        if (k.stored.isEmpty()) {
            EXPECT_EQ(r.value("t"), "error");
            EXPECT_EQ(r.value("msg").toString(), k.msg);
        } else {
            EXPECT_EQ(r.value("t"), "ok");
            EXPECT_EQ(r.value("nick").toString(), k.stored);
            EXPECT_EQ(r.value("token").toString(), t);
            current = k.stored;
        }
        // Reading the profile back after every case shows that a refusal leaves the last accepted
        // nickname in place: after the thirteen-character attempt it is still the twelve-character
        // one.
        c->send({{"t", "me"}, {"token", t}});
        EXPECT_EQ(c->next().value("nick").toString(), current == "bob" ? "" : current);
    }
}

TEST_F(Account, AvatarsAreCheckedPngsOrPresets) {
    const QString t = token("carol");
    const QJsonArray presets = ask({{"t", "presets"}, {"token", t}}).value("presets").toArray();
    ASSERT_GE(presets.size(), 3);

    QImage small(128, 128, QImage::Format_ARGB32);
    small.fill(QColor(10, 200, 30));
    const QString good = pngB64(small);
    QImage noise(400, 400, QImage::Format_RGB32);  // random pixels do not compress
    auto* rng = QRandomGenerator::global();
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, rng->generate());
    const QString huge = pngB64(noise);
    // Guards the premise of the size case: 400 x 400 pixels at three bytes each are 480000 bytes
    // of noise, well over the limit of 262144.
    ASSERT_GT(QByteArray::fromBase64(huge.toLatin1()).size(), 256 * 1024);
    QImage wide(5000, 4, QImage::Format_RGB32);  // small file, too many pixels
    // A single colour keeps the file far below 256 KB, so this image gets past the size limit and
    // has to be refused for its dimensions.
    wide.fill(Qt::black);
    QByteArray jpeg;
    {
        QBuffer b(&jpeg);
        b.open(QIODevice::WriteOnly);
        small.convertToFormat(QImage::Format_RGB32).save(&b, "JPEG");
    }
    // Sixty bytes keep the PNG signature and header but not the complete pixel data, so a check of
    // the first bytes alone would accept this.
    const QByteArray truncated = QByteArray::fromBase64(good.toLatin1()).left(60);

    // Presets are named "p" plus a zero-based index, so "p2" is presets[2] and "p" plus the list
    // size is the first name out of range. "p-1", "2" and "p1x" show that the whole name must
    // match. The avatar is expected back as exactly the base64 that was sent.
    struct Case {
        QJsonObject fields;
        QString avatar;  // empty: refused with msg
        QString msg;
    } cases[] = {
        {{{"img", good}}, good, {}},
        {{{"p", "p2"}}, presets[2].toString(), {}},
        {{{"img", "not base64!"}}, {}, u8("头像数据不是有效的 base64")},
        {{{"img", huge}}, {}, u8("头像太大，最多 256 KB")},
        {{{"img", pngB64(wide)}}, {}, u8("头像不是有效的 PNG 图片")},
        {{{"img", QString::fromLatin1(jpeg.toBase64())}}, {}, u8("头像不是有效的 PNG 图片")},
        {{{"img", QString::fromLatin1(truncated.toBase64())}}, {}, u8("头像不是有效的 PNG 图片")},
        {{{"p", QString("p%1").arg(presets.size())}}, {}, u8("没有这个预设头像")},
        {{{"p", "p-1"}}, {}, u8("没有这个预设头像")},
        {{{"p", "2"}}, {}, u8("没有这个预设头像")},
        {{{"p", "p1x"}}, {}, u8("没有这个预设头像")},
        {{}, {}, u8("请选择头像")},
        {{{"p", "p0"}}, presets[0].toString(), {}},
    };
    auto c = socket();
    QString current;
    for (const Case& k : cases) {
        QJsonObject request = k.fields;
        request["t"] = "setav";
        request["token"] = t;
        // The trace is cut to 80 bytes because the request may hold several hundred kilobytes of
        // base64.
        SCOPED_TRACE(QJsonDocument(request).toJson(QJsonDocument::Compact).left(80).toStdString());
        c->send(request);
        const QJsonObject r = c->next();
        if (k.avatar.isEmpty()) {
            EXPECT_EQ(r.value("t"), "error");
            EXPECT_EQ(r.value("msg").toString(), k.msg);
        } else {
            EXPECT_EQ(r.value("t"), "ok");
            EXPECT_EQ(r.value("avb64").toString(), k.avatar);
            current = k.avatar;
        }
        c->send({{"t", "me"}, {"token", t}});
        EXPECT_EQ(c->next().value("avb64").toString(), current);  // refusals change nothing
    }
}

TEST_F(Account, RedeemCodesCreditOncePerAccountWithinTheirUses) {
    ASSERT_EQ(svc->admin({"code", "add", "Spring-2024", "--gb", "5", "--uses", "2"}), 0);
    // Without --uses a code is good for one redemption, as the 1/1 in the listing below confirms.
    ASSERT_EQ(svc->admin({"code", "add", "HALFGB", "--gb", "0.5"}), 0);
    const QString alice = token("alice"), bob = token("bob"), dave = token("dave");
    const double base = 10 * GB;
    // The rows build on each other. Alice takes the first of two uses, and her second try is
    // refused while one use is still left, so the reason is the repeat. Bob takes the last use,
    // which leaves none for dave. Codes match regardless of case and outer spaces. In the last row
    // HALFGB is already used up, yet the login message is expected, so the token is checked before
    // the code.
    struct Case {
        QString token, code;
        double quota;  // after the request; 0: refused with msg
        QString msg;
    } cases[] = {
        {alice, " spring-2024 ", base + 5 * GB, u8("兑换成功：+5 GB")},
        {alice, "SPRING-2024", 0, u8("这个兑换码你已经兑换过了")},
        {bob, "Spring-2024", base + 5 * GB, u8("兑换成功：+5 GB")},
        {dave, "Spring-2024", 0, u8("这个兑换码已被用完")},
        {dave, "NOPE-0000", 0, u8("兑换码不存在，请检查后再试")},
        {dave, "", 0, u8("兑换码不存在，请检查后再试")},
        {dave, "halfgb", base + 0.5 * GB, u8("兑换成功：+0.5 GB")},
        {"", "HALFGB", 0, u8("登录已失效，请重新登录")},
    };
    auto c = socket();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code.toStdString());
        c->send({{"t", "redeem"}, {"token", k.token}, {"code", k.code}});
        const QJsonObject r = c->next();
        EXPECT_EQ(r.value("msg").toString(), k.msg);
        if (k.quota > 0) {
            EXPECT_EQ(r.value("t"), "ok");
            EXPECT_DOUBLE_EQ(r.value("quota").toDouble(), k.quota);
            EXPECT_EQ(r.value("token").toString(), k.token);
        } else {
            EXPECT_EQ(r.value("t"), "error");
        }
    }
    // Refusals credited nothing.
    c->send({{"t", "me"}, {"token", alice}});
    EXPECT_DOUBLE_EQ(c->next().value("quota").toDouble(), base + 5 * GB);

    QString listing;
    ASSERT_EQ(svc->admin({"code", "list"}, {}, &listing), 0);
    // The columns are the code in upper case, its size in GB with two decimals, and uses taken out
    // of uses allowed, separated by tabs.
    EXPECT_TRUE(listing.contains("SPRING-2024\t5.00\t2/2")) << listing.toStdString();
    EXPECT_TRUE(listing.contains("HALFGB\t0.50\t1/1")) << listing.toStdString();
}

TEST_F(Account, WrongRedeemCodesAreThrottled) {
    ASSERT_EQ(svc->admin({"code", "add", "LATE-CODE", "--gb", "1"}), 0);
    // A separate account takes the wrong guesses, so the throttling they cause doesn't fall on an
    // account that other tests redeem with.
    ASSERT_TRUE(svc->addUser("erin", "pw-erin"));
    const QString t = token("erin");
    auto c = socket();
    for (int i = 0; i < 5; ++i) {
        c->send({{"t", "redeem"}, {"token", t}, {"code", QString("GUESS-%1").arg(i)}});
        EXPECT_EQ(c->next().value("t"), "error");
    }
    // This code exists and is unused, so after five wrong guesses only the throttle can be the
    // reason for refusing it.
    c->send({{"t", "redeem"}, {"token", t}, {"code", "LATE-CODE"}});
    const QJsonObject r = c->next();
    EXPECT_EQ(r.value("t"), "error");
    EXPECT_TRUE(r.value("msg").toString().startsWith(u8("尝试太频繁")))
        << r.value("msg").toString().toStdString();
}

TEST_F(Account, PasswordChangeChecksTheOldOneAndEndsOtherSessions) {
    ASSERT_TRUE(svc->addUser("frank", "pw-frank"));
    // Two logins give two sessions of one account: one changes the password, the other has to be
    // ended by it.
    const QString here = token("frank"), elsewhere = token("frank");
    auto c = socket();
    // The accepted change must stay last, since the rows before it need "pw-frank" to be the
    // current password. The lengths sit at the limits: five characters are too few and six are
    // enough, while 129 are too many.
    struct Case {
        QString oldPw, newPw;
        QString t, msg;
    } cases[] = {
        {"wrong-pw", "new-secret", "error", u8("原密码不对")},
        {"pw-frank", "12345", "error", u8("新密码至少 6 位")},
        {"pw-frank", "", "error", u8("原密码和新密码都要填")},
        {"pw-frank", QString(129, u'x'), "error", u8("新密码太长，最多 128 位")},
        {"pw-frank", u8("密码六个字啊"), "done", u8("密码已修改，其他设备需要重新登录")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.newPw.toStdString());
        c->send({{"t", "chpw"}, {"token", here}, {"old", k.oldPw}, {"new", k.newPw}});
        // The next request waits for the (slow) password check: replies stay in order.
        c->send({{"t", "me"}, {"token", here}});
        const QJsonObject r = c->next(15000);
        EXPECT_EQ(r.value("t").toString(), k.t);
        EXPECT_EQ(r.value("msg").toString(), k.msg);
        // After the last row this also shows that the session that changed the password stays
        // logged in.
        EXPECT_EQ(c->next(15000).value("t"), "ok");
    }
    c->send({{"t", "me"}, {"token", elsewhere}});
    EXPECT_EQ(c->next().value("msg").toString(), u8("登录已失效，请重新登录"));
    EXPECT_EQ(svc->login("frank", "pw-frank").value("ok"), false);
    EXPECT_EQ(svc->login("frank", u8("密码六个字啊")).value("ok"), true);
}

TEST_F(Account, RegistrationPageMakesAccounts) {
    const auto [status, page] = svc->http("GET", svc->base() + "/register");
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(page.contains("<form method=\"post\" action=\"/register\""));
    EXPECT_TRUE(page.contains("name=\"password2\""));

    // Each row gives the form fields, the expected status and a text the returned page must
    // contain. A taken name answers 409, other bad input 400. The markup name is paired with
    // differing passwords so that the form comes back with the name in it.
    struct Case {
        QString name, pw, again;
        int status;
        QString text;
    } cases[] = {
        {"alice", "secret-1", "secret-1", 409, u8("这个账号名已被占用")},
        {"", "secret-1", "secret-1", 400, u8("账号名需 1–32 个字符")},
        {"two words", "secret-1", "secret-1", 400, u8("账号名需 1–32 个字符")},
        {QString(33, u'n'), "secret-1", "secret-1", 400, u8("账号名需 1–32 个字符")},
        {"grace", "12345", "12345", 400, u8("密码至少 6 位")},
        {"grace", "secret-1", "secret-2", 400, u8("两次输入的密码不一致")},
        {"<b>x</b>", "secret-1", "secret-2", 400, "&lt;b&gt;x&lt;/b&gt;"},  // echoed escaped
        {u8("格蕾丝+1"), "secret 1&2", "secret 1&2", 200, u8("注册成功")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name.toStdString());
        const auto [st, body] = postForm(
            "/register", {{"username", k.name}, {"password", k.pw}, {"password2", k.again}});
        EXPECT_EQ(st, k.status);
        EXPECT_TRUE(body.contains(k.text)) << body.toStdString();
    }
    // Logging in by another route proves that the name's '+' and the password's space and '&' were
    // decoded from the form correctly, not just that the page reported success.
    const QJsonObject login = svc->login(u8("格蕾丝+1"), "secret 1&2");
    EXPECT_EQ(login.value("ok"), true);
    const QJsonObject me = ask({{"t", "me"}, {"token", login.value("token")}});
    // Accounts made through the page get the sign-up quota, unlike the 10 GB of those added with
    // addUser.
    EXPECT_DOUBLE_EQ(me.value("quota").toDouble(), 2 * GB);  // --signup-gb
}

TEST_F(Account, RegistrationAttemptsAreThrottledPerName) {
    // Differing passwords make these five attempts fail without creating the account. The sixth
    // form is valid, so its 429 can only come from the throttle.
    for (int i = 0; i < 5; ++i) {
        const auto [status, body] = postForm(
            "/register", {{"username", "henry"}, {"password", "secret-1"}, {"password2", "x"}});
        EXPECT_EQ(status, 400);
    }
    const auto [status, body] = postForm(
        "/register", {{"username", "henry"}, {"password", "secret-1"}, {"password2", "secret-1"}});
    EXPECT_EQ(status, 429);
    EXPECT_TRUE(body.contains(u8("尝试太频繁")));
    // The throttled attempt must not have created the account behind the error page.
    EXPECT_EQ(svc->login("henry", "secret-1").value("ok"), false);
}
