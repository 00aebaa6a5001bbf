// parlune-service: relay rooms, login and account socket on one TLS port, and
// the administrator's command line (`parlune-service user …`).

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTextStream>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

#include "Admin.h"
#include "Service.h"
#include "Store.h"
#include "StoreDb.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// SIGTERM and SIGINT end the event loop, so shutdown runs on the main thread.
void quitOnSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &c, 1);
        app.quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

QString defaultDataDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/parlune-service");
}

bool parseListen(const QString& hostPort, QHostAddress* address, quint16* port) {
    const int colon = hostPort.lastIndexOf(':');
    if (colon <= 0) return false;
    QString host = hostPort.left(colon);
    if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint p = hostPort.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535) return false;
    if (host == QLatin1String("localhost")) host = QStringLiteral("127.0.0.1");
    if (!address->setAddress(host)) return false;
    *port = static_cast<quint16>(p);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The service watches thousands of sockets at once, and each turn of the
    // event loop polls them all: Qt's own dispatcher does that with far less
    // work per turn than the glib one, which keeps room audio on time while
    // many connections come and go.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("parlune-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Relay rooms, login and account service for ParluneVoice.\n"
        "Administration: parlune-service [--data DIR] [--db URL] user add NAME --password-stdin "
        "[--quota-gb N] | user list | user quota NAME GB | code add CODE --gb N [--uses K] | "
        "code list | release VERSION --archive FILE --notes TEXT [--min VERSION]"));
    parser.addHelpOption();
    const QCommandLineOption listen("listen", "Address and port to serve on.", "HOST:PORT",
                                    "127.0.0.1:8443");
    const QCommandLineOption data("data", "Data folder (database, certificates).", "DIR",
                                  defaultDataDir());
    const QCommandLineOption db(
        "db",
        "Shared PostgreSQL database for accounts, traffic and rooms, "
        "postgresql://USER[:PASS]@HOST[:PORT]/DBNAME (without a password in it, libpq's "
        "PGPASSWORD or ~/.pgpass supply one). Default: SQLite in the data folder.",
        "URL");
    const QCommandLineOption cert("cert", "Server certificate chain (PEM).", "FILE");
    const QCommandLineOption key("key", "Server private key (PEM).", "FILE");
    const QCommandLineOption publicHost("public-host", "Host[:port] that links point to.", "HOST");
    // Shorter timings for tests; the defaults are what clients expect.
    const QCommandLineOption ownerGrace("owner-grace-ms", "How long a room waits for its owner.",
                                        "MS", "30000");
    const QCommandLineOption idle("idle-ms", "Silence after which a connection is closed.", "MS",
                                  "45000");
    const QCommandLineOption signupGb("signup-gb", "Quota of accounts made on /register.", "GB",
                                      "1");
    const QCommandLineOption orderTtl("order-ttl-s", "Seconds until an unpaid order expires.", "S",
                                      "900");
    const QCommandLineOption tokenDays(
        "token-days", "Days after which a sign-in token that is not used expires.", "DAYS", "30");
    const QCommandLineOption accountIdle(
        "account-idle-s", "Seconds without a request after which an account socket is closed.", "S",
        "300");
    const QCommandLineOption maxRooms("max-rooms-per-account",
                                      "Open rooms one account may own at once.", "N", "3");
    const QCommandLineOption maxConnections("max-connections", "Connections open at once, in all.",
                                            "N", "4096");
    const QCommandLineOption maxPerAddress(
        "max-per-address", "Connections open at once from one address (IPv6: one /64).", "N", "64");
    const QCommandLineOption deadline(
        "deadline-ms",
        "Time for each step of a connection (TLS handshake, request head, WebSocket upgrade); a "
        "stalled reply is cut after three times this.",
        "MS", "10000");
    const QCommandLineOption relayThreads(
        "relay-threads", "Threads the relay rooms are spread over (default: one per core).", "N",
        QString::number(QThread::idealThreadCount()));
    const QCommandLineOption trustedProxy(
        "trusted-proxy",
        "Address of a proxy in front of the service (repeatable): its X-Forwarded-For names the "
        "client for sign-in throttles, and it has no per-address connection limit.",
        "ADDR");
    parser.addOptions({listen, data, db, cert, key, publicHost, ownerGrace, idle, signupGb,
                       orderTtl, tokenDays, accountIdle, maxRooms, maxConnections, maxPerAddress,
                       deadline, relayThreads, trustedProxy});
    // Administration words and their own options pass through untouched.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.process(app);

    QTextStream out(stdout), err(stderr), in(stdin);
    const QString dataDir = parser.value(data);
    const bool existed = QDir(dataDir).exists();
    if (!QDir().mkpath(dataDir)) {
        err << "cannot create data folder " << dataDir << "\n";
        return 1;
    }
    // It holds the accounts and the CA key: private when we make it.
    if (!existed) ::chmod(QFile::encodeName(dataDir).constData(), 0700);

    const QString dbUrl = parser.value(db);
    if (parser.isSet(db)) {
        QString why;
        if (!pls::sql::DbUrl::parse(dbUrl, &why)) {
            err << "bad --db value: " << why << "\n";
            return 2;
        }
    }

    const QStringList words = parser.positionalArguments();
    if (!words.isEmpty()) {
        pls::Store store(dataDir, dbUrl);
        if (!store.ok()) {
            err << "storage: " << store.error() << "\n";
            return 1;
        }
        return pls::runAdmin(words, store, dataDir, in, out, err);
    }

    pls::ServiceOptions options;
    if (!parseListen(parser.value(listen), &options.address, &options.port)) {
        err << "bad --listen value (want HOST:PORT): " << parser.value(listen) << "\n";
        return 2;
    }
    if (parser.isSet(cert) != parser.isSet(key)) {
        err << "--cert and --key go together\n";
        return 2;
    }
    options.dataDir = dataDir;
    options.dbUrl = dbUrl;
    options.certFile = parser.value(cert);
    options.keyFile = parser.value(key);
    options.publicHost = parser.value(publicHost);
    options.ownerGraceMs = std::max(0, parser.value(ownerGrace).toInt());
    options.idleMs = std::max(100, parser.value(idle).toInt());
    bool signupOk = false;
    options.signupGb = parser.value(signupGb).toDouble(&signupOk);
    if (!signupOk || !(options.signupGb >= 0 && options.signupGb < 1e9)) {
        err << "bad --signup-gb value: " << parser.value(signupGb) << "\n";
        return 2;
    }

    options.orderTtlSeconds = parser.value(orderTtl).toLongLong();
    if (options.orderTtlSeconds < 1) {
        err << "bad --order-ttl-s value: " << parser.value(orderTtl) << "\n";
        return 2;
    }

    // Whole-number options within [lo, hi]; false (after saying why) otherwise.
    auto intOption = [&](const QCommandLineOption& o, int lo, int hi, int* value) {
        bool numeric = false;
        *value = parser.value(o).toInt(&numeric);
        if (numeric && *value >= lo && *value <= hi) return true;
        err << "bad --" << o.names().constFirst() << " value (" << lo << " to " << hi
            << "): " << parser.value(o) << "\n";
        return false;
    };
    if (!intOption(tokenDays, 1, 3650, &options.tokenDays) ||
        !intOption(accountIdle, 1, 86400, &options.accountIdleSeconds) ||
        !intOption(maxRooms, 1, 100000, &options.maxRoomsPerAccount) ||
        !intOption(maxConnections, 1, 1000000, &options.maxConnections) ||
        !intOption(maxPerAddress, 1, 1000000, &options.maxPerAddress) ||
        !intOption(deadline, 100, 3600000, &options.deadlineMs) ||
        !intOption(relayThreads, 1, 256, &options.relayThreads))
        return 2;
    for (const QString& text : parser.values(trustedProxy)) {
        const QHostAddress proxy(text);
        if (proxy.isNull()) {
            err << "bad --trusted-proxy address: " << text << "\n";
            return 2;
        }
        options.trustedProxies << proxy;
    }

    pls::Service service(options);
    if (!service.start()) {
        err << "parlune-service: " << service.error() << "\n";
        return 1;
    }
    const QString shown = options.address.protocol() == QAbstractSocket::IPv6Protocol
                              ? '[' + options.address.toString() + ']'
                              : options.address.toString();
    out << "parlune-service listening on https://" << shown << ':' << service.port() << "\n";
    out << "data folder: " << dataDir << "\n";
    // Never the password: logs and terminals are read by others.
    if (!dbUrl.isEmpty()) out << "database: " << pls::sql::DbUrl::masked(dbUrl) << "\n";
    if (!service.caFile().isEmpty())
        out << "CA certificate: " << service.caFile()
            << " (clients trust it with PL_CA=<path> or the pl_ca setting)\n";
    out.flush();

    quitOnSignals(app);
    const int rc = app.exec();
    service.stop();
    QThreadPool::globalInstance()->waitForDone();
    // Sockets whose goodbye was still under way.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    out << "parlune-service stopped\n";
    return rc;
}
