/*
 * Builds the service from its options, wires the HTTP routes and WebSocket paths, and takes it all
 * down again. start() goes from storage to certificates, plans, routes and listener and makes the
 * relay last; a step that fails sets error_ and returns false. Connections enter through front_:
 * plain requests are answered by the handlers in router_, a WebSocket goes to a relay room's door
 * or to accounts_. The other parts are built on store_, so it has to outlive them, and stop()
 * leaves it in place.
 */
#include "Service.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>

#include "Accounts.h"
#include "Certs.h"
#include "Front.h"
#include "Payments.h"
#include "Relay.h"
#include "Releases.h"
#include "RoomRules.h"
#include "Store.h"

namespace pls {

namespace {

// publicHost is taken as it stands. Otherwise the listen address is used, with a wildcard address
// turned into localhost, since a link cannot point at a wildcard. IPv6 needs brackets to set the
// address apart from the port: ::1 on 8443 gives [::1]:8443. Port 443 is the https default and is
// left out.
QString hostForLinks(const ServiceOptions& o, quint16 port) {
    if (!o.publicHost.isEmpty()) return o.publicHost;
    const bool anyAddress = o.address == QHostAddress::Any || o.address == QHostAddress::AnyIPv4 ||
                            o.address == QHostAddress::AnyIPv6;
    QString host = anyAddress ? QStringLiteral("localhost") : o.address.toString();
    if (o.address.protocol() == QAbstractSocket::IPv6Protocol && !anyAddress)
        host = '[' + host + ']';
    return port == 443 ? host : host + ':' + QString::number(port);
}

// The same suites with AES-128-GCM first (on TLS 1.2 only with forward
// secrecy): the relay encrypts every copy it sends, and AES-128-GCM takes
// about 60 % of AES-256-GCM's time. The service's order wins the
// negotiation; a client that offers neither gets what it offers.
QList<QSslCipher> preferFastCiphers(QList<QSslCipher> ciphers) {
    // A stable partition keeps the given order inside both groups, so the preferred suites only
    // move ahead of the rest.
    std::stable_partition(ciphers.begin(), ciphers.end(), [](const QSslCipher& c) {
        const QString name = c.name();
        return name == QLatin1String("TLS_AES_128_GCM_SHA256") ||
               (name.startsWith(QLatin1String("ECDHE-")) &&
                name.contains(QLatin1String("AES128-GCM")));
    });
    return ciphers;
}

}  // namespace

Service::Service(ServiceOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

Service::~Service() {
    stop();
}

bool Service::start() {
    store_ = std::make_unique<Store>(options_.dataDir, options_.dbUrl);
    if (!store_->ok()) {
        error_ = "storage: " + store_->error();
        return false;
    }
    // Set before pruneTokens(), which reads it to decide what has expired; 30 days become
    // 2,592,000 seconds.
    store_->tokenTtlSeconds = qint64(options_.tokenDays) * 24 * 3600;
    store_->pruneTokens();

    QString certFile = options_.certFile, keyFile = options_.keyFile;
    if (certFile.isEmpty()) {
        QString err;
        QStringList names;
        // The certificate names the host without its port: example.org:8443 gives example.org.
        if (!options_.publicHost.isEmpty()) names << options_.publicHost.section(':', 0, 0);
        const std::optional<CertPaths> paths =
            ensureLocalCertificates(options_.dataDir, names, &err);
        if (!paths) {
            error_ = "certificates: " + err;
            return false;
        }
        certFile = paths->serverCert;
        keyFile = paths->serverKey;
        // Set only on this path, so caFile() stays empty when the options bring their own
        // certificate.
        caFile_ = paths->caCert;
    }
    QFile cf(certFile), kf(keyFile);
    if (!cf.open(QIODevice::ReadOnly) || !kf.open(QIODevice::ReadOnly)) {
        // The key file is tried only once the certificate file is open, so an open cf means that
        // the key was the one that failed.
        error_ = "cannot read " + (cf.isOpen() ? keyFile : certFile);
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(cf.readAll(), QSsl::Pem);
    const QByteArray keyPem = kf.readAll();
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    // QSslKey has to be told the algorithm and is null when the PEM does not fit it, so EC is
    // tried first and RSA second.
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        error_ = "certificate or key unreadable";
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients need no certificate
    tls.setCiphers(preferFastCiphers(tls.ciphers()));

    QString plansError;
    std::optional<QList<Plan>> plans = loadPlans(options_.dataDir, &plansError);
    if (!plans) {
        error_ = plansError;
        return false;
    }
    payments_ = std::make_unique<Payments>(*store_, std::move(*plans), options_.orderTtlSeconds);
    payments_->registerRoutes(router_);
    // Not a reason to refuse service: the release can be published again.
    if (QString err; !importFileRelease(*store_, options_.dataDir, &err))
        qWarning("release not taken into storage: %s", qUtf8Printable(err));
    releases_ = std::make_unique<Releases>(*store_, options_.dataDir, options_.dbUrl);
    releases_->registerRoutes(router_);

    accounts_ = std::make_unique<Accounts>(*store_);
    accounts_->signupQuotaBytes = options_.signupGb * BYTES_PER_GB;
    accounts_->idleMs = options_.accountIdleSeconds * 1000;
    accounts_->registerRoutes(router_);
    // The three methods share one handler, which looks at the method itself to decide whether a
    // use is spent.
    for (const char* method : {"GET", "HEAD", "POST"})
        router_.onPrefix(method, "/i/", [this](const HttpRequest& r, const HttpReply& reply) {
            invitePage(r, reply);
        });
    // For monitoring: counts only, nothing about who is where.
    router_.on("GET", "/status", [this](const HttpRequest&, const HttpReply& reply) {
        const RelayStats st = relay_->stats();
        // Rooms and members on each relay thread, to see how rooms spread.
        QJsonArray threads;
        for (const RelayStats& t : relay_->threadStats())
            threads.append(QJsonObject{{"rooms", t.rooms}, {"members", t.members}});
        // connections: open now; _refused and _cut: totals since start
        // (turned away at the door, cut for missing a deadline).
        const QJsonObject counts{{"rooms", st.rooms},
                                 {"members", st.members},
                                 {"relay_threads", threads},
                                 {"connections", front_->openConnections()},
                                 {"connections_refused", front_->refusedConnections()},
                                 {"connections_cut", front_->cutConnections()},
                                 {"room_joins", st.joins},
                                 {"forwarded", st.forwarded},
                                 {"rejected", st.rejected},
                                 {"slow_dropped", st.slowDropped},
                                 {"rate_dropped", st.rateDropped},
                                 {"password_throttled", st.passwordThrottled},
                                 {"db_reconnects", store_->reconnects()}};
        reply(HttpResponse::json(QJsonDocument(counts).toJson(QJsonDocument::Compact)));
    });

    FrontLimits limits;
    limits.maxConnections = options_.maxConnections;
    limits.maxPerAddress = options_.maxPerAddress;
    limits.deadlineMs = options_.deadlineMs;
    limits.trustedProxies = options_.trustedProxies;
    // Gets the sockets that the upgrade route below did not claim. Each one not handed to
    // accounts_ has to be disposed of here, hence deleteLater() after close().
    front_ = std::make_unique<Front>(tls, router_, [this](QWebSocket* ws) {
        const QUrlQuery q(ws->requestUrl());
        if (ws->requestUrl().path() != QLatin1String("/ws")) {
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated);
            ws->deleteLater();
        } else if (q.queryItemValue("auth") == QLatin1String("1")) {
            accounts_->accept(ws);
        } else {
            // Room connections go to their room's thread before this.
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated);
            ws->deleteLater();
        }
    }, limits);
    // A null door leaves the connection to the handler above. relay_ is null until the end of
    // start() and again once stop() has reset it, hence the check.
    front_->setUpgradeRoute([this](const HttpRequest& req) -> WebSocketDoor* {
        if (!relay_ || req.path != QLatin1String("/ws") ||
            req.query.queryItemValue("auth") == QLatin1String("1"))
            return nullptr;
        return relay_->doorFor(readJoinRequest(req.query).room);
    });
    if (!front_->listen(options_.address, options_.port)) {
        error_ = "listen: " + front_->errorString();
        return false;
    }
    RelayConfig relay;
    // The port is asked of front_ after listen(), because port 0 in the options lets the system
    // choose one. This is why the public hosts and the relay are set up after the listener.
    relay.publicHost = hostForLinks(options_, front_->serverPort());
    payments_->setPublicHost(relay.publicHost);
    releases_->setPublicHost(relay.publicHost);
    relay.ownerGraceMs = options_.ownerGraceMs;
    relay.idleMs = options_.idleMs;
    relay.maxRoomsPerAccount = options_.maxRoomsPerAccount;
    // A quarter of the idle limit, held between 100 and 1000 ms: 45000 gives 11250 and so 1000,
    // 2000 gives 500, 200 gives 50 and so 100.
    relay.sweepMs = std::min(1000, std::max(100, options_.idleMs / 4));
    relay.handshakeMs = options_.deadlineMs;
    relay_ = std::make_unique<Relay>(
        *store_, relay,
        options_.relayThreads > 0 ? options_.relayThreads : QThread::idealThreadCount());
    return true;
}

// The order matters. The front closes first, then the relay goes while store_ is still there to
// take its charges. front_ is destroyed before accounts_, payments_ and releases_, since router_
// still holds the handlers these three registered. A second call finds null pointers and does
// nothing, so the destructor can call this after an explicit stop().
void Service::stop() {
    if (front_) front_->close();
    relay_.reset();  // says goodbye to every member and saves pending charges
    front_.reset();
    accounts_.reset();
    payments_.reset();
    releases_.reset();
}

// 0 before start() has made the front and again after stop().
quint16 Service::port() const {
    return front_ ? front_->serverPort() : 0;
}

// GET (and HEAD) only show what the link is for, so link previews in chat
// apps do not spend a one-use invite; the page's button (a POST) spends it
// and shows the password.
void Service::invitePage(const HttpRequest& req, const HttpReply& reply) {
    // Drops the leading /i/, so /i/abc gives abc.
    const QString code = req.path.mid(3);
    const bool spend = req.method == "POST";
    QString room, pw;
    // pw is filled only when a use is spent; peekInvite() has no parameter for it, so a GET has no
    // password to show.
    const Store::InviteUse state =
        spend ? store_->useInvite(code, &room, &pw) : store_->peekInvite(code, &room);
    HttpResponse page;
    switch (state) {
        case Store::InviteUse::Ok:
            // The two-argument arg() fills both places in one pass, so a room name that itself
            // contains %2 is not expanded again. Room and password are free text and get
            // HTML-escaped; the code becomes part of a URL and is percent-encoded.
            page = HttpResponse::html(htmlPage(
                QStringLiteral("房间邀请"),
                spend ? QStringLiteral("<p>房间：<b>%1</b></p><p>口令：<b>%2</b></p>"
                                       "<p>打开客户端，填入房间名和口令后点「开始通话」。</p>")
                            .arg(room.toHtmlEscaped(), pw.toHtmlEscaped())
                      : QStringLiteral("<p>房间：<b>%1</b></p>"
                                       "<form method=\"post\" action=\"/i/%2\">"
                                       "<button type=\"submit\">查看房间口令</button></form>"
                                       "<p>查看口令会用掉这个链接的一次使用次数。</p>")
                            .arg(room.toHtmlEscaped(),
                                 QString::fromLatin1(QUrl::toPercentEncoding(code)))));
            break;
        case Store::InviteUse::Gone:
            page =
                HttpResponse::html(htmlPage(QStringLiteral("邀请已失效"),
                                            QStringLiteral("<p>这个邀请链接已过期或已用完。</p>")),
                                   410);
            break;
        case Store::InviteUse::Unknown:
            page = HttpResponse::html(
                htmlPage(QStringLiteral("邀请不存在"), QStringLiteral("<p>没有这个邀请链接。</p>")),
                404);
            break;
    }
    if (req.method == "HEAD") page.body.clear();  // the status alone answers a HEAD
    reply(page);
}

}  // namespace pls
