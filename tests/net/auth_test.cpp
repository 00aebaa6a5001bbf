// The account client against the real service, and against scripted peers
// for the answers the real service never gives.

#include "Auth.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>

#include "Certs.h"
#include "ServiceFixture.h"

using namespace pl;
using pltest::ServiceProcess;
using pltest::waitUntil;

namespace {

// A gigabyte here is 1024 * 1024 * 1024 bytes. Multiples such as 10 * GB = 10737418240 are whole
// numbers that a double holds exactly, so the quota checks can use EXPECT_EQ without a tolerance.
constexpr double GB = 1073741824.0;

// One outcome, whichever callback reported it.
struct Event {
    QString kind;  // "result", "redeem", "chpw" or "aux"
    bool ok = false;
    // Only onResult supplies user and token; events from the other three callbacks leave them
    // empty. Quota and used come from onResult and onRedeem, and reply from onAux alone.
    QString msg, user, token;
    double quota = 0, used = 0;
    QJsonObject reply;
    QString op;  // Auth::op() during the callback
    bool onMain = false;
};

// Gathers the outcomes of one Auth in order of arrival, so a test can check which callback fired
// as well as what it said. The installed callbacks keep the address of this object and of the
// Auth, so neither may be moved or copied elsewhere once attach has run.
struct Events {
    void attach(Auth& a) {
        // Fills in what the four lists below leave blank. op() has to be read here, during the
        // callback, because afterwards it names the latest request instead of the one being
        // answered. Each callback keeps its own copy of this lambda, which is local to attach.
        auto add = [this, &a](Event e) {
            e.op = a.op();
            e.onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            list.push_back(std::move(e));
        };
        a.onResult = [add](bool ok, const QString& msg, const QString& user, const QString& token,
                           double quota, double used) {
            // The values are matched to the fields of Event by position, so a field added to or
            // moved within Event means changing all four of these lists. The last two, op and
            // onMain, are placeholders that add overwrites.
            add({"result", ok, msg, user, token, quota, used, {}, {}, false});
        };
        a.onRedeem = [add](bool ok, const QString& msg, double quota, double used) {
            add({"redeem", ok, msg, {}, {}, quota, used, {}, {}, false});
        };
        a.onChpw = [add](bool ok, const QString& msg) {
            add({"chpw", ok, msg, {}, {}, 0, 0, {}, {}, false});
        };
        a.onAux = [add](bool ok, const QString& msg, const QJsonObject& reply) {
            add({"aux", ok, msg, {}, {}, 0, 0, reply, {}, false});
        };
    }
    // Met by n or more outcomes, not exactly n. A test that must rule out a surplus outcome checks
    // list.size() afterwards, or sends one more request and looks at what came before its answer.
    bool waitFor(std::size_t n, int ms = 10000) {
        return waitUntil([&] { return list.size() >= n; }, ms);
    }
    std::vector<Event> list;
};

// Gives one line per outcome, such as "result ok [] u=a tk=b 5/2 op=me". Tests compare these lines
// whole, so a change of format breaks their expected strings. Empty fields still show their label,
// which makes an unexpected user or token visible.
QString describe(const Event& e) {
    return QStringLiteral("%1 %2 [%3] u=%4 tk=%5 %6/%7 op=%8")
        .arg(e.kind, e.ok ? "ok" : "no", e.msg, e.user, e.token)
        .arg(e.quota)
        .arg(e.used)
        .arg(e.op);
}

// A loopback port nobody listens on.
quint16 closedPort() {
    // Listening on port 0 makes the system pick a free port. The number is read before s goes out
    // of scope and stops listening, so a later connection to it finds nobody.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// The variable belongs to the whole process and outlives the test that set it, so a test sets it
// before its Auth sends anything. Setting it before the Auth is constructed is not required: the
// fixture's auth member already exists when SetUp gets here.
void useHost(quint16 port) {
    qputenv("PL_HOST", QStringLiteral("localhost:%1").arg(port).toUtf8());
}

class AuthService : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so the tests can
    // rely on a running service and a usable token.
    void SetUp() override {
        ASSERT_TRUE(svc.addUser("alice", "pw-alice"));
        ASSERT_TRUE(svc.start());
        qputenv("PL_CA", svc.caFile().toUtf8());
        useHost(svc.port());
        // This token is fetched without the Auth under test, so requests that need one can be
        // checked independently of vantreLogin.
        token = svc.login("alice", "pw-alice").value("token").toString();
        ASSERT_FALSE(token.isEmpty());
        events.attach(auth);
    }
    ServiceProcess svc;
    QString token;
    Auth auth;
    Events events;
};

}  // namespace

TEST_F(AuthService, LoginBringsTheAccountTokenAndQuotaThroughTheAccountSocket) {
    // The service trims the typed name; the socket must be given its spelling.
    auth.vantreLogin(" alice ", "pw-alice");
    ASSERT_TRUE(events.waitFor(1));
    const Event& e = events.list[0];
    EXPECT_TRUE(e.ok) << describe(e).toStdString();
    EXPECT_EQ(e.msg, "");
    EXPECT_EQ(e.user, "alice");
    EXPECT_FALSE(e.token.isEmpty());
    EXPECT_NE(e.token, token);  // a login of its own
    EXPECT_EQ(e.quota, 10 * GB);
    EXPECT_EQ(e.used, 0);
    // A login has two stages: the password goes out over HTTPS under the op "login", then the
    // token it earned goes to the account socket under "sso". Success is therefore reported by the
    // second stage, while a refused password still shows "login".
    EXPECT_EQ(e.op, "sso");
    EXPECT_TRUE(e.onMain);
    // last keeps the whole latest reply, so it also offers fields that onResult has no parameter
    // for, such as nick.
    EXPECT_EQ(auth.last.value("u").toString(), "alice");
    EXPECT_TRUE(auth.last.contains("nick"));

    // The token it brought is one the service honours.
    auth.me(e.token);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_TRUE(events.list[1].ok);
    EXPECT_EQ(events.list[1].user, "alice");
    // One outcome for the login and one for me(): the HTTPS stage must not report a success of its
    // own before the socket has answered.
    EXPECT_EQ(events.list.size(), 2u);
}

TEST_F(AuthService, LoginFailuresCarryTheirTexts) {
    struct Case {
        const char* what;
        QString user, pass;
        bool reachable;
        QString msg;  // exact text, or the prefix when the cause follows
        bool prefixOnly;
    };
    const Case cases[] = {
        {"wrong password", "alice", "nope", true, "账号或密码不对", false},
        {"unknown account", "bob", "pw-alice", true, "账号或密码不对", false},
        {"service unreachable", "alice", "pw-alice", false, "连不上统一账号服务：", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each row, since the unreachable row would otherwise leave its dead port
        // behind for whatever runs next.
        useHost(c.reachable ? svc.port() : closedPort());
        // A new Auth for each row, so that hasSocket() below speaks of this login only and not of
        // an earlier one.
        Auth a;
        Events ev;
        ev.attach(a);
        a.vantreLogin(c.user, c.pass);
        ASSERT_TRUE(ev.waitFor(1, 20000));
        const Event& e = ev.list[0];
        EXPECT_FALSE(e.ok);
        if (c.prefixOnly) {
            EXPECT_TRUE(e.msg.startsWith(c.msg)) << e.msg.toStdString();
            EXPECT_GT(e.msg.size(), c.msg.size()) << "the cause is missing";
        } else {
            EXPECT_EQ(e.msg, c.msg);
        }
        EXPECT_EQ(e.user, "");
        EXPECT_EQ(e.token, "");
        EXPECT_EQ(e.quota, 0);
        EXPECT_EQ(e.op, "login");
        EXPECT_FALSE(a.hasSocket()) << "a refused login must not open the account socket";
    }
}

TEST_F(AuthService, EveryRequestReachesItsCallbackWithTheServiceAnswer) {
    ASSERT_EQ(svc.admin({"code", "add", "GIFT5", "--gb", "5"}), 0);
    struct Case {
        const char* what;
        std::function<void()> send;
        QString kind;
        bool ok;
    };
    // The rows run one after another against the same account, and their order matters. GIFT5 must
    // be redeemed once before the second try can be refused, and the wrong old password is tried
    // while "pw-alice" is still the current one. The password change comes last because the checks
    // after the loop look at its reply in auth.last.
    const Case cases[] = {
        {"me, good token", [&] { auth.me(token); }, "result", true},
        {"me, bad token", [&] { auth.me("not-a-token"); }, "result", false},
        {"presets", [&] { auth.presets(token); }, "aux", true},
        {"avatar from preset 1", [&] { auth.setAv(token, 1); }, "aux", true},
        {"avatar from a missing preset", [&] { auth.setAv(token, 99); }, "aux", false},
        {"nickname", [&] { auth.setNick(token, QStringLiteral("小艾")); }, "aux", true},
        {"blank nickname", [&] { auth.setNick(token, "   "); }, "aux", false},
        {"redeem", [&] { auth.redeem(token, "GIFT5"); }, "redeem", true},
        {"redeem twice", [&] { auth.redeem(token, "GIFT5"); }, "redeem", false},
        {"redeem unknown", [&] { auth.redeem(token, "NOSUCH"); }, "redeem", false},
        {"password, wrong old", [&] { auth.chpw(token, "wrong", "pw-alice-2"); }, "chpw", false},
        {"password", [&] { auth.chpw(token, "pw-alice", "pw-alice-2"); }, "chpw", true},
    };
    std::map<QString, Event> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counting from here ties the next outcome to this row alone. The size check after the
        // wait then catches a request that reports twice.
        const std::size_t before = events.list.size();
        c.send();
        ASSERT_TRUE(events.waitFor(before + 1, 20000));
        const Event& e = events.list.back();
        EXPECT_EQ(events.list.size(), before + 1);
        EXPECT_EQ(e.kind, c.kind) << describe(e).toStdString();
        EXPECT_EQ(e.ok, c.ok) << describe(e).toStdString();
        EXPECT_TRUE(e.onMain);
        if (!e.ok) {
            EXPECT_FALSE(e.msg.isEmpty());
        }
        // Stored as a copy, because e refers into the vector and the next row's outcome may make
        // it reallocate.
        seen[c.what] = e;
    }
    EXPECT_EQ(seen["me, bad token"].msg, QStringLiteral("登录已失效，请重新登录"));
    EXPECT_EQ(seen["me, good token"].quota, 10 * GB);
    // The service's own success texts come through for redeem and "done".
    EXPECT_TRUE(seen["redeem"].msg.startsWith(QStringLiteral("兑换成功")))
        << seen["redeem"].msg.toStdString();
    // The 10 GB a new account starts with plus the 5 GB of the code.
    EXPECT_EQ(seen["redeem"].quota, 15 * GB);
    // A refusal reports a quota of 0 and not the 15 GB the account really has, so a caller must
    // not take the numbers of a failed redeem as the balance.
    EXPECT_EQ(seen["redeem twice"].quota, 0);
    EXPECT_FALSE(seen["password"].msg.isEmpty());
    const QJsonArray presets = seen["presets"].reply.value("presets").toArray();
    ASSERT_GE(presets.size(), 2);
    // Preset numbers count from zero: setAv(token, 1) yields the second entry of the list. That is
    // why at least two presets are required above.
    EXPECT_EQ(seen["avatar from preset 1"].reply.value("avb64"), presets[1]);
    EXPECT_EQ(seen["nickname"].reply.value("nick").toString(), QStringLiteral("小艾"));
    EXPECT_EQ(auth.last.value("t").toString(), "done");  // the password reply

    // The new password is the one that logs in now.
    auth.vantreLogin("alice", "pw-alice-2");
    // Twelve rows left twelve outcomes, so this login is the thirteenth.
    ASSERT_TRUE(events.waitFor(std::size(cases) + 1, 20000));
    EXPECT_TRUE(events.list.back().ok) << describe(events.list.back()).toStdString();
    // The nickname was set over an earlier request and comes back with a new login, which shows
    // that the service stored it.
    EXPECT_EQ(auth.last.value("nick").toString(), QStringLiteral("小艾"));
}

TEST_F(AuthService, RequestsInFlightTogetherGetTheirOwnReplies) {
    auth.presets(token);
    auth.me("not-a-token");
    auth.redeem(token, "NOSUCH");
    auth.me(token);
    auth.chpw(token, "wrong", "pw-alice-2");
    // Nothing has been answered yet, because no events have been processed since the first call.
    // The list keeps the order of sending and may hold the same name twice, so a reply is matched
    // by its place in the queue and not by its name.
    EXPECT_EQ(auth.pendingRequests(), (QStringList{"presets", "me", "redeem", "me", "chpw"}));
    ASSERT_TRUE(events.waitFor(5, 20000));
    QStringList got;
    // The + operators bind before <<, so each event adds a single string such as "result no me".
    // Good and bad requests are mixed so that a reply matched to the wrong request shows up as a
    // wrong word.
    for (const Event& e : events.list) got << e.kind + (e.ok ? " ok " : " no ") + e.op;
    EXPECT_EQ(got, (QStringList{"aux ok presets", "result no me", "redeem no redeem",
                                "result ok me", "chpw no chpw"}));
    EXPECT_TRUE(events.list[0].reply.value("presets").isArray());
    EXPECT_EQ(events.list[3].user, "alice");
    EXPECT_TRUE(auth.pendingRequests().isEmpty());
    EXPECT_EQ(auth.op(), "chpw");  // outside a callback: the latest request
}

TEST_F(AuthService, TheSocketIsReopenedAfterTheServiceRestarts) {
    auth.me(token);
    ASSERT_TRUE(events.waitFor(1));
    ASSERT_TRUE(events.list[0].ok);
    ASSERT_TRUE(auth.hasSocket());

    // The service has to come back on the same port, since PL_HOST still names it and is not set
    // again.
    const quint16 port = svc.port();
    ASSERT_TRUE(svc.stop());
    // The client learns of the lost connection only while events are processed. Sending before
    // that could put the next request on the dead socket.
    ASSERT_TRUE(waitUntil([&] { return !auth.hasSocket(); }, 10000));
    EXPECT_EQ(events.list.size(), 1u) << "an idle socket's end is nobody's failure";

    ASSERT_TRUE(svc.start(port));
    // The token from before the restart is used again on purpose: the same Auth must open a new
    // socket without a new login.
    auth.me(token);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_TRUE(events.list[1].ok) << describe(events.list[1]).toStdString();
    EXPECT_EQ(events.list[1].user, "alice");
    EXPECT_TRUE(auth.hasSocket());
}

TEST(AuthUnreachable, ASocketFailureIsReportedOnceThroughTheNewestRequest) {
    useHost(closedPort());
    Auth auth;
    Events events;
    events.attach(auth);
    auth.presets("t");
    auth.me("t");
    auth.redeem("t", "c");
    // Three requests wait on one socket, and its failure produces one outcome, not three. It goes
    // to the callback of the newest request, here redeem; presets and me are dropped without a
    // report.
    ASSERT_TRUE(events.waitFor(1));
    // A later request fails on a socket of its own; a duplicate report of the
    // first failure would have come before it.
    auth.chpw("t", "old-pw", "new-pw");
    ASSERT_TRUE(events.waitFor(2));
    auth.me("t");
    ASSERT_TRUE(events.waitFor(3));
    ASSERT_EQ(events.list.size(), 3u);
    const QString prefix = QStringLiteral("连不上账号服务：");
    // One entry for each failed socket: redeem was the newest of the first three requests, then
    // chpw and me failed alone. A failed me arrives through onResult, hence "result".
    const QString kinds[] = {"redeem", "chpw", "result"};
    for (int i = 0; i < 3; ++i) {
        const Event& e = events.list[static_cast<std::size_t>(i)];
        SCOPED_TRACE(describe(e).toStdString());
        EXPECT_EQ(e.kind, kinds[i]);
        EXPECT_FALSE(e.ok);
        EXPECT_TRUE(e.msg.startsWith(prefix));
        EXPECT_GT(e.msg.size(), prefix.size());
        EXPECT_EQ(e.quota, 0);
        EXPECT_TRUE(e.onMain);
    }
    EXPECT_EQ(events.list[0].op, "redeem");
    EXPECT_TRUE(auth.pendingRequests().isEmpty());
    EXPECT_FALSE(auth.hasSocket());
}

// --- scripted peers ------------------------------------------------------------

namespace {

// Certificates of a throw-away CA, which the client is told to trust.
class FakeTls {
public:
    // Any step that fails returns early with ok still false, so a test must check ok before it
    // uses tls.
    FakeTls() {
        QString err;
        const auto certs = pls::ensureLocalCertificates(dir_.path(), {}, &err);
        if (!certs) return;
        QFile cf(certs->serverCert), kf(certs->serverKey);
        if (!cf.open(QIODevice::ReadOnly) || !kf.open(QIODevice::ReadOnly)) return;
        tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromData(cf.readAll()));
        // QSslKey does not detect the algorithm; it is told here, and must match the kind of key
        // that ensureLocalCertificates writes, or the key comes out null and handshakes fail.
        tls.setPrivateKey(QSslKey(kf.readAll(), QSsl::Ec));
        qputenv("PL_CA", certs->caCert.toUtf8());
        ok = true;
    }
    bool ok = false;
    QSslConfiguration tls;

private:
    // Holds the CA file that PL_CA points to and deletes it on destruction, so the FakeTls must
    // live as long as a client may still connect.
    QTemporaryDir dir_;
};

// An HTTPS peer that records each request and answers a POST with a canned
// status and body, anything else (the socket's upgrade) with 404.
class LoginPeer {
public:
    struct Request {
        QByteArray method, path, body;
        QMap<QByteArray, QByteArray> headers;  // names in lower case
    };

    explicit LoginPeer(const QSslConfiguration& tls) {
        server_.setSslConfiguration(tls);
        server_.listen(QHostAddress::LocalHost, 0);
        // QSslServer announces a connection this way once the TLS handshake is done, so serve()
        // deals with plain HTTP text.
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) serve(s);
        });
    }
    quint16 port() const { return server_.serverPort(); }

    // Both are read at the moment a request is complete, so a test can change them between two
    // logins on the same peer.
    int status = 200;
    QByteArray body;
    std::vector<Request> requests;

private:
    void serve(QTcpSocket* s) {
        s->setParent(&server_);
        // A request may arrive in several pieces. The buffer is shared with the lambda so that it
        // lasts from one readyRead to the next, and it is parsed from the start each time until
        // the request is whole.
        auto buf = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
            buf->append(s->readAll());
            const qsizetype end = buf->indexOf("\r\n\r\n");
            if (end < 0) return;
            Request r;
            // Lines end in "\r\n"; splitting at '\n' leaves the '\r' at the end, which the
            // trimmed() calls remove.
            const QList<QByteArray> lines = buf->left(end).split('\n');
            const QList<QByteArray> first = lines[0].trimmed().split(' ');
            r.method = first.value(0);
            r.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    r.headers[lines[i].left(colon).trimmed().toLower()] =
                        lines[i].mid(colon + 1).trimmed();
            }
            // A request without this header, such as the socket's upgrade, gives an empty value
            // that converts to 0 and is complete at the end of its headers.
            const qsizetype length = r.headers.value("content-length").toLongLong();
            // The 4 is the blank line's "\r\n\r\n". With end = 100 and length = 20 the request is
            // whole at 124 bytes; with fewer, the next readyRead tries again.
            if (buf->size() < end + 4 + length) return;
            r.body = buf->mid(end + 4, length);
            // Decided before the request is moved into the list, because r.method is no longer
            // usable after that.
            const bool login = r.method == "POST";
            requests.push_back(std::move(r));
            const QByteArray out = login ? body : QByteArray("no");
            s->write(QByteArray("HTTP/1.1 ") + QByteArray::number(login ? status : 404) +
                     " X\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                     "Content-Length: " + QByteArray::number(out.size()) + "\r\n\r\n" + out);
            // Closes only after the queued answer has been written, whereas an abort would discard
            // it. Each request thus needs a connection of its own, as "Connection: close"
            // announces.
            s->disconnectFromHost();
            buf->clear();
        });
    }

    QSslServer server_;
};

// A WebSocket peer that records each request and lets the test answer.
class SocketPeer {
public:
    explicit SocketPeer(const QSslConfiguration& tls)
        : server_("peer", QWebSocketServer::SecureMode) {
        server_.setSslConfiguration(tls);
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            QWebSocket* ws = server_.nextPendingConnection();
            ws->setParent(&server_);
            ++connections;
            QObject::connect(ws, &QWebSocket::textMessageReceived, [this, ws](const QString& t) {
                const QJsonObject o = QJsonDocument::fromJson(t.toUtf8()).object();
                // Recorded before it is answered, so by the time a test sees the reply the request
                // is in the list. A message that is no JSON object is recorded as an empty one.
                requests.push_back(o);
                if (answer) answer(*ws, o);
            });
        });
    }
    quint16 port() const { return server_.serverPort(); }

    // Looked up for each message, so a test can swap it while a connection stays open. While it is
    // unset the peer records requests and stays silent.
    std::function<void(QWebSocket&, const QJsonObject&)> answer;
    std::vector<QJsonObject> requests;
    int connections = 0;

private:
    QWebSocketServer server_;
};

// Text that does not parse gives an empty object and no error, so a slip in an expected string
// shows up as a comparison with {}.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

}  // namespace

TEST(AuthScripted, LoginPostsJsonWithOriginAndReadsOnlyTheBody) {
    FakeTls tls;
    ASSERT_TRUE(tls.ok);
    LoginPeer peer(tls.tls);
    useHost(peer.port());
    // Not the same text as for an unreachable login service, which begins with "连不上统一账号服务：". The
    // two prefixes tell the stages apart.
    const QString connectFail = QStringLiteral("连不上账号服务：");
    struct Case {
        int status;
        QByteArray body;
        QString msg;  // exact, or the prefix for a socket failure
    };
    // The body decides and the HTTP status does not: the 500 row still shows the body's own msg.
    // Only a JSON true counts as ok, so the string "true" is a refusal. A body that is no JSON
    // object gets the text for a broken answer, and an accepted login needs a token that is a
    // non-empty string.
    const Case cases[] = {
        {200, R"({"ok":false,"msg":"账号已冻结"})", "账号已冻结"},
        {200, R"({"ok":false})", "账号或密码不对"},
        {200, R"({"ok":"true","token":"T"})", "账号或密码不对"},
        {500, R"({"ok":false,"msg":"稍后再来"})", "稍后再来"},
        {200, "", "统一账号服务返回异常，稍后再试"},
        {502, "<html>bad gateway</html>", "统一账号服务返回异常，稍后再试"},
        {200, "[true]", "统一账号服务返回异常，稍后再试"},
        {200, R"({"ok":true,"token":""})", "登录成功但没拿到令牌，稍后再试"},
        {200, R"({"ok":true,"token":5})", "登录成功但没拿到令牌，稍后再试"},
        // Accepted: the token goes to the account socket, which this peer refuses.
        {200, R"({"ok":true,"token":"T","username":"Bob"})", connectFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        peer.requests.clear();
        peer.status = c.status;
        peer.body = c.body;
        Auth auth;
        Events events;
        events.attach(auth);
        auth.vantreLogin("alice", "secret pw");
        ASSERT_TRUE(events.waitFor(1));
        const Event& e = events.list[0];
        EXPECT_EQ(e.kind, "result");
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.token, "");
        const bool accepted = c.msg == connectFail;
        if (accepted) {
            EXPECT_TRUE(e.msg.startsWith(connectFail)) << e.msg.toStdString();
            EXPECT_EQ(e.op, "sso");
        } else {
            EXPECT_EQ(e.msg, c.msg);
            EXPECT_EQ(e.op, "login");
        }

        // A refused login leaves only its POST. An accepted one adds the GET that asks for the
        // socket upgrade.
        ASSERT_EQ(peer.requests.size(), accepted ? 2u : 1u) << "the socket opens only with a token";
        const LoginPeer::Request& r = peer.requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/morvex/api/login");
        EXPECT_EQ(r.headers.value("content-type"), "application/json");
        // The origin carries the port as well, since the service is not on the default HTTPS port.
        EXPECT_EQ(r.headers.value("origin"),
                  QStringLiteral("https://localhost:%1").arg(peer.port()));
        // Compared as parsed objects, so key order and spacing do not matter, but an extra or
        // missing key does.
        EXPECT_EQ(QJsonDocument::fromJson(r.body).object(),
                  (QJsonObject{{"username", "alice"}, {"password", "secret pw"}}));
        if (accepted) {
            EXPECT_EQ(peer.requests[1].path, "/ws?auth=1");
        }
    }
}

TEST(AuthScripted, RequestsCarryTheirKeysAndShareOneSocket) {
    FakeTls tls;
    ASSERT_TRUE(tls.ok);
    SocketPeer peer(tls.tls);
    useHost(peer.port());
    peer.answer = [](QWebSocket& ws, const QJsonObject&) { ws.sendTextMessage(R"({"t":"ok"})"); };
    Auth auth;
    Events events;
    events.attach(auth);
    // All sent at once, before the socket has opened.
    auth.me("tk");
    auth.presets("tk");
    auth.redeem("tk", "CODE-1");
    auth.chpw("tk", "old pw", "new pw");
    auth.setNick("tk", QStringLiteral("小艾"));
    // setAv has two forms: a string is sent as image data under "img", and a number as a preset
    // under "p" with the letter put before it, so 12 becomes "p12".
    auth.setAv("tk", QStringLiteral("iVBORw0KGgo="));
    auth.setAv("tk", 12);
    // Zero is an ordinary preset number and must not be taken for "no preset".
    auth.setAv("tk", 0);
    ASSERT_TRUE(events.waitFor(8));
    const std::vector<QJsonObject> expected = {
        json(R"({"t":"me","token":"tk"})"),
        json(R"({"t":"presets","token":"tk"})"),
        json(R"({"t":"redeem","token":"tk","code":"CODE-1"})"),
        json(R"({"t":"chpw","token":"tk","old":"old pw","new":"new pw"})"),
        json(R"({"t":"setnick","token":"tk","nick":"小艾"})"),
        json(R"({"t":"setav","token":"tk","img":"iVBORw0KGgo="})"),
        json(R"({"t":"setav","token":"tk","p":"p12"})"),
        json(R"({"t":"setav","token":"tk","p":"p0"})"),
    };
    // Compares the order too: requests made before the socket opened must go out in the order of
    // the calls.
    EXPECT_EQ(peer.requests, expected);
    EXPECT_EQ(peer.connections, 1);
}

TEST(AuthScripted, RepliesAreRoutedByTheRequestTheyAnswer) {
    FakeTls tls;
    ASSERT_TRUE(tls.ok);
    SocketPeer peer(tls.tls);
    useHost(peer.port());
    struct Case {
        const char* request;
        QStringList frames;  // the peer's answer, in order
        QString event;       // the outcome, or empty for none
    };
    // Frames that are not JSON objects are skipped and the request keeps waiting. An object uses
    // the request up even when it reports nothing, as "pong" and a missing "t" show; otherwise
    // every later row would carry the wrong op. Replies to presets, setnick and setav go to onAux.
    // For the others, "done" goes to onChpw whatever was asked, "ok" goes to onRedeem after a
    // redeem and to onResult otherwise, and "error" goes to the request's own callback.
    const Case cases[] = {
        {"me", {"garbage{", "[1,2]", "\"text\"", R"({"t":"ok"})"}, "result ok [] u= tk= 0/0 op=me"},
        {"me",
         {R"({"t":"ok","u":"a","token":"b","quota":5,"used":2})"},
         "result ok [] u=a tk=b 5/2 op=me"},
        {"me", {R"({"t":"error"})"}, "result no [失败] u= tk= 0/0 op=me"},
        {"me", {R"({"t":"error","msg":7,"u":"a"})"}, "result no [失败] u= tk= 0/0 op=me"},
        {"me", {R"({"t":"done","msg":"好了"})"}, "chpw ok [好了] u= tk= 0/0 op=me"},
        {"me", {R"({"t":"pong","u":"x"})"}, ""},
        {"me", {R"({"u":"x"})"}, ""},
        {"redeem",
         {R"({"t":"ok","quota":3,"used":1})"},
         "redeem ok [兑换成功] u= tk= 3/1 op=redeem"},
        {"redeem",
         {R"({"t":"ok","msg":"加了 1 GB"})"},
         "redeem ok [加了 1 GB] u= tk= 0/0 op=redeem"},
        {"redeem",
         {R"({"t":"error","msg":"不对","quota":9})"},
         "redeem no [不对] u= tk= 0/0 op=redeem"},
        {"redeem", {R"({"t":"done"})"}, "chpw ok [失败] u= tk= 0/0 op=redeem"},
        {"chpw",
         {R"({"t":"ok","u":"a","token":"b","quota":1})"},
         "result ok [] u=a tk=b 1/0 op=chpw"},
        {"chpw", {R"({"t":"done","msg":"改好了"})"}, "chpw ok [改好了] u= tk= 0/0 op=chpw"},
        {"chpw", {R"({"t":"error"})"}, "chpw no [失败] u= tk= 0/0 op=chpw"},
        {"presets",
         {R"({"t":"ok","msg":"m","u":"a","presets":["x"]})"},
         "aux ok [] u= tk= 0/0 op=presets"},
        {"setnick", {R"({"t":"done","msg":"d"})"}, "aux ok [d] u= tk= 0/0 op=setnick"},
        {"setav", {R"({"t":"error"})"}, "aux no [失败] u= tk= 0/0 op=setav"},
        {"setav", {R"({"t":"error","msg":"太大"})"}, "aux no [太大] u= tk= 0/0 op=setav"},
    };
    std::size_t next = 0;
    // Answers by order of arrival: the n-th request gets the frames of the n-th row. This holds
    // because the loop below sends one request per row, in table order, over one connection.
    peer.answer = [&](QWebSocket& ws, const QJsonObject&) {
        ws.sendBinaryMessage("\x01\x02");  // never a reply
        for (const QString& f : cases[next].frames) ws.sendTextMessage(f);
        ++next;
    };
    Auth auth;
    Events events;
    events.attach(auth);
    QStringList expected;
    for (const Case& c : cases) {
        const QString r = QString::fromLatin1(c.request);
        if (r == "me") auth.me("tk");
        if (r == "redeem") auth.redeem("tk", "c");
        if (r == "chpw") auth.chpw("tk", "o", "n");
        if (r == "presets") auth.presets("tk");
        if (r == "setnick") auth.setNick("tk", "n");
        if (r == "setav") auth.setAv("tk", 1);
        // Rows without an outcome add nothing, so the expected list is shorter than the table.
        if (!c.event.isEmpty()) expected << c.event;
    }
    // Waits until each row has been served before answer is replaced below; a late request would
    // otherwise get the closing reply instead of its own frames.
    ASSERT_TRUE(waitUntil([&] { return next == std::size(cases); }));
    ASSERT_TRUE(events.waitFor(static_cast<std::size_t>(expected.size())));
    // A last request proves nothing else was on its way.
    peer.answer = [](QWebSocket& ws, const QJsonObject&) {
        ws.sendTextMessage(R"({"t":"ok","u":"end"})");
    };
    auth.me("tk");
    ASSERT_TRUE(events.waitFor(static_cast<std::size_t>(expected.size()) + 1));
    QStringList got;
    for (const Event& e : events.list) got << describe(e);
    expected << "result ok [] u=end tk= 0/0 op=me";
    EXPECT_EQ(got, expected);
    const auto presets = std::find_if(events.list.begin(), events.list.end(),
                                      [](const Event& e) { return e.op == "presets"; });
    ASSERT_NE(presets, events.list.end());
    EXPECT_EQ(presets->reply.value("presets").toArray(), QJsonArray{"x"});
    EXPECT_EQ(auth.last, json(R"({"t":"ok","u":"end"})"));
}

// A logout is sent like any request, and neither its answer nor a failure
// to send it reaches a callback: the caller has already forgotten the token.
TEST(AuthScripted, LogoutReportsNothing) {
    FakeTls tls;
    ASSERT_TRUE(tls.ok);
    SocketPeer peer(tls.tls);
    useHost(peer.port());
    peer.answer = [](QWebSocket& ws, const QJsonObject& req) {
        if (req.value("t") == "logout") ws.sendTextMessage(R"({"t":"done","msg":"已退出登录"})");
        if (req.value("t") == "me") ws.sendTextMessage(R"({"t":"ok","u":"after"})");
    };
    Auth auth;
    Events events;
    events.attach(auth);
    auth.logout("tk");
    auth.me("tk");
    // The logout was sent first, so its answer comes first. Once the outcome of me is here and is
    // the only one, the logout has passed in silence.
    ASSERT_TRUE(events.waitFor(1));
    ASSERT_EQ(events.list.size(), 1u);
    EXPECT_EQ(describe(events.list[0]), "result ok [] u=after tk= 0/0 op=me");
    EXPECT_EQ(peer.requests.front(), json(R"({"t":"logout","token":"tk"})"));

    // Nobody listening: the failure is not reported either.
    useHost(closedPort());
    // Needs an Auth of its own, because the first one already has an open socket and would not try
    // the closed port.
    Auth offline;
    Events none;
    none.attach(offline);
    offline.logout("tk");
    // With no callback to wait for, the emptied queue is the sign that the failure has been dealt
    // with. The extra round of events after it gives a report still queued the chance to show
    // itself.
    ASSERT_TRUE(waitUntil([&] { return offline.pendingRequests().isEmpty(); }, 15000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(none.list.empty());
}

// A reply beyond the size limit ends the socket as a failure of the request
// it answers, without holding it in memory; the next request reopens.
TEST(AuthScripted, AnOversizedReplyIsAFailure) {
    FakeTls tls;
    ASSERT_TRUE(tls.ok);
    SocketPeer peer(tls.tls);
    useHost(peer.port());
    peer.answer = [](QWebSocket& ws, const QJsonObject& req) {
        if (req.value("t") == "presets") {
            // The padding alone has kMaxReplyBytes characters of one byte each, so the JSON around
            // it takes the message past the limit.
            const QString huge =
                R"({"t":"ok","presets":[")" + QString(Auth::kMaxReplyBytes, u'A') + R"("]})";
            ws.sendTextMessage(huge);
        } else {
            ws.sendTextMessage(R"({"t":"ok","u":"small"})");
        }
    };
    Auth auth;
    Events events;
    events.attach(auth);
    auth.presets("tk");
    ASSERT_TRUE(events.waitFor(1, 30000));
    // A socket failure whose newest request is presets arrives through onResult, although a reply
    // to presets goes to onAux. Only op() tells the caller which request it was.
    EXPECT_EQ(events.list[0].kind, "result");
    EXPECT_FALSE(events.list[0].ok);
    EXPECT_TRUE(events.list[0].msg.startsWith(QStringLiteral("连不上账号服务：")))
        << events.list[0].msg.toStdString();
    EXPECT_EQ(events.list[0].op, "presets");
    auth.me("tk");
    ASSERT_TRUE(events.waitFor(2, 15000));
    EXPECT_EQ(describe(events.list[1]), "result ok [] u=small tk= 0/0 op=me");
    EXPECT_EQ(peer.connections, 2);
}

// With nothing pending for a while the client closes the socket itself, with
// no report, and opens a fresh one for the next request.
TEST(AuthScripted, AnIdleSocketIsClosedQuietly) {
    FakeTls tls;
    ASSERT_TRUE(tls.ok);
    SocketPeer peer(tls.tls);
    useHost(peer.port());
    peer.answer = [](QWebSocket& ws, const QJsonObject&) { ws.sendTextMessage(R"({"t":"ok"})"); };
    Auth auth;
    // Shortens the wait to 200 ms so that the test need not sit through the normal one.
    auth.idleCloseMs = 200;
    Events events;
    events.attach(auth);
    auth.me("tk");
    auth.presets("tk");
    ASSERT_TRUE(events.waitFor(2));
    ASSERT_TRUE(waitUntil([&] { return !auth.hasSocket(); }, 10000));
    // Two answers and nothing more: closing an idle socket must not look like a failure to the
    // caller.
    EXPECT_EQ(events.list.size(), 2u);
    auth.me("tk");
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_TRUE(events.list[2].ok);
    EXPECT_EQ(peer.connections, 2);
}

TEST(AuthScripted, AFailureWithRequestsPendingIsReportedOnceAndTheNextRequestReopens) {
    FakeTls tls;
    ASSERT_TRUE(tls.ok);
    SocketPeer peer(tls.tls);
    useHost(peer.port());
    peer.answer = [](QWebSocket& ws, const QJsonObject& req) {
        const QString t = req.value("t").toString();
        if (t == "presets") ws.sendTextMessage(R"({"t":"ok","presets":[]})");
        if (t == "chpw") {  // "me" and "chpw" stay unanswered
            ws.flush();     // the presets reply goes out first
            ws.abort();
        }
        if (t == "redeem") ws.sendTextMessage(R"({"t":"ok","quota":7})");
    };
    Auth auth;
    Events events;
    events.attach(auth);
    auth.presets("tk");
    auth.me("tk");
    auth.chpw("tk", "o", "n");
    ASSERT_TRUE(events.waitFor(2));
    // Waits for the broken socket to be given up, so that the redeem opens a second connection.
    ASSERT_TRUE(waitUntil([&] { return !auth.hasSocket(); }));
    auth.redeem("tk", "c");
    ASSERT_TRUE(events.waitFor(3));
    ASSERT_EQ(events.list.size(), 3u);
    // A request answered before the break keeps its own outcome. Of the two left waiting, only
    // chpw, the newer, is reported; me gets no callback.
    EXPECT_EQ(describe(events.list[0]), "aux ok [] u= tk= 0/0 op=presets");
    EXPECT_EQ(events.list[1].kind, "chpw");
    EXPECT_FALSE(events.list[1].ok);
    EXPECT_TRUE(events.list[1].msg.startsWith(QStringLiteral("连不上账号服务：")))
        << events.list[1].msg.toStdString();
    EXPECT_EQ(events.list[1].op, "chpw");
    // The reply has no msg and no used, so the default success text and 0 take their place.
    EXPECT_EQ(describe(events.list[2]), "redeem ok [兑换成功] u= tk= 7/0 op=redeem");
    EXPECT_EQ(peer.connections, 2);
}
