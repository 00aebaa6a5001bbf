#pragma once

// Runs the real service as a child process on a free loopback port with a
// private data folder, and talks to it with real TLS WebSocket and HTTPS
// clients that trust only the service's own CA.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>
#include <QWebSocket>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>

namespace pltest {

// Processes events until pred() holds or ms pass; returns pred().
inline bool waitUntil(const std::function<bool()>& pred, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// A process's resident memory in KiB (VmRSS), or -1 when it is gone.
inline qint64 residentKb(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

inline QString serviceBinary() {
    return qEnvironmentVariable("PL_SERVICE_BIN");
}

class ServiceProcess {
public:
    explicit ServiceProcess(QStringList extraArgs = {}) : extra_(std::move(extraArgs)) {}
    ~ServiceProcess() { stop(); }

    QString dataDir() const { return dir_.path(); }
    // Keeps the service's accounts in this database (--db) instead of the
    // data folder, for the administration commands too.
    void useDatabase(const QString& url) { db_ = url; }

    // Runs `parlune-service --data DIR <args>` to completion (administration).
    int admin(const QStringList& args, const QByteArray& input = {}, QString* output = nullptr) {
        const QString out = dir_.filePath("admin.out");
        const pid_t pid = spawn(QStringList{"--data", dir_.path()} + dbArgs() + args, input, out);
        const int rc = pid > 0 ? reap(pid, 30000) : -1;
        if (output) *output = readFile(out);
        return rc;
    }

    bool addUser(const QString& name, const QString& password, const QString& quotaGb = "10") {
        return admin({"user", "add", name, "--password-stdin", "--quota-gb", quotaGb},
                     password.toUtf8() + "\n") == 0;
    }

    // port 0: any free port (a restart passes the previous port).
    bool start(quint16 port = 0) {
        const QString out = dir_.filePath("service.out");
        QFile::remove(out);
        pid_ = spawn(QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--data",
                                 dir_.path()} +
                         dbArgs() + extra_,
                     {}, out);
        if (pid_ <= 0) return false;
        port_ = 0;
        const bool up = waitUntil(
            [&] {
                for (const QString& line : readFile(out).split('\n')) {
                    if (line.startsWith("parlune-service listening on https://"))
                        port_ = line.section(':', -1).trimmed().toUShort();
                    if (line.startsWith("CA certificate: "))
                        caFile_ = line.mid(16).section(' ', 0, 0);
                }
                return port_ != 0 && !caFile_.isEmpty();
            },
            20000);
        if (!up) return false;
        QFile f(caFile_);
        f.open(QIODevice::ReadOnly);
        tls_ = QSslConfiguration::defaultConfiguration();
        tls_.setCaCertificates(QSslCertificate::fromData(f.readAll()));
        return true;
    }

    // SIGTERM and wait: true when the service shut down cleanly.
    bool stop() {
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGTERM);
        const int rc = reap(pid_, 15000);
        pid_ = 0;
        if (rc != 0)
            fprintf(stderr, "service did not stop cleanly (%d):\n%s\n", rc,
                    readFile(dir_.filePath("service.err")).right(4000).toUtf8().constData());
        return rc == 0;
    }

    // Ends the service abruptly, as a crash or a pulled cable would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap(pid_, 5000);
        pid_ = 0;
    }

    quint16 port() const { return port_; }
    // The running service's process id (0 when stopped), for signals and /proc.
    pid_t pid() const { return pid_; }
    const QString& caFile() const { return caFile_; }
    const QSslConfiguration& tls() const { return tls_; }
    QString base() const { return QStringLiteral("https://localhost:%1").arg(port_); }
    QUrl wsUrl(const QString& query) const {
        return QUrl(QStringLiteral("wss://localhost:%1/ws?%2").arg(port_).arg(query));
    }

    // One HTTPS request; returns (status, body).
    std::pair<int, QByteArray> http(const QByteArray& method, const QString& url,
                                    const QByteArray& body = {}) {
        QNetworkRequest req{QUrl(url)};
        req.setSslConfiguration(tls_);
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* r = nam_.sendCustomRequest(req, method, body);
        waitUntil([&] { return r->isFinished(); }, 15000);
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray data = r->readAll();
        r->deleteLater();
        return {status, data};
    }

    QJsonObject login(const QString& user, const QString& password) {
        const auto [status, body] =
            http("POST", base() + "/morvex/api/login",
                 QJsonDocument(QJsonObject{{"username", user}, {"password", password}}).toJson());
        return QJsonDocument::fromJson(body).object();
    }

    // The service's counters (forwarded, rejected, slow_dropped, rooms, connections).
    QJsonObject status() {
        return QJsonDocument::fromJson(http("GET", base() + "/status").second).object();
    }
    // Waits until counter `name` reaches `value`.
    bool waitCounter(const char* name, double value, int ms = 5000) {
        return waitUntil([&] { return status().value(name).toDouble() >= value; }, ms);
    }

private:
    QStringList dbArgs() const { return db_.isEmpty() ? QStringList() : QStringList{"--db", db_}; }

    // posix_spawn rather than QProcess: the child runs no code of ours before
    // exec, which keeps ThreadSanitizer's view of this process intact.
    pid_t spawn(const QStringList& args, const QByteArray& input, const QString& outFile) {
        // setpriv ends the service with this process, even if a test crashes.
        const QByteArray bin = "/usr/bin/setpriv";
        std::vector<QByteArray> store{bin, "--pdeathsig", "TERM", QFile::encodeName(serviceBinary())};
        for (const QString& a : args) store.push_back(a.toUtf8());
        std::vector<char*> argv;
        for (QByteArray& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2];
        if (::pipe(in) != 0) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        const QByteArray out = QFile::encodeName(outFile);
        const QByteArray err = QFile::encodeName(dir_.filePath("service.err"));
        posix_spawn_file_actions_addopen(&fa, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, bin.constData(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        if (!input.isEmpty()) [[maybe_unused]]
            auto n = ::write(in[1], input.constData(), input.size());
        ::close(in[1]);
        return rc == 0 ? pid : -1;
    }

    // Exit code, or -1 after a signal or a time-out (the child is then killed).
    static int reap(pid_t pid, int ms) {
        int status = 0;
        const bool done = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms);
        if (!done) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static QString readFile(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QStringList extra_;
    QString db_;
    QTemporaryDir dir_;
    pid_t pid_ = 0;
    quint16 port_ = 0;
    QString caFile_;
    QSslConfiguration tls_;
    QNetworkAccessManager nam_;
};

// A WebSocket client that queues what it receives.
class WsClient {
public:
    explicit WsClient(const QSslConfiguration& tls) {
        ws_.setSslConfiguration(tls);
        hook();
    }

    bool open(const QUrl& url, int ms = 10000) { return open(QNetworkRequest(url), ms); }
    bool open(const QNetworkRequest& request, int ms = 10000) {
        ws_.open(request);
        // A refused join connects, gets its answer and is closed at once.
        return waitUntil([&] { return connected_ || closed_; }, ms) && connected_;
    }
    void send(const QJsonObject& o) {
        ws_.sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    }
    void sendText(const QString& t) { ws_.sendTextMessage(t); }
    void sendBinary(const QByteArray& b) { ws_.sendBinaryMessage(b); }
    void close() { ws_.close(); }

    // Next text message (in order), or an empty object after ms.
    QJsonObject next(int ms = 5000) {
        waitUntil([&] { return !texts_.empty(); }, ms);
        if (texts_.empty()) return {};
        QJsonObject o = texts_.front();
        texts_.pop_front();
        return o;
    }
    // Skips messages until one of type t arrives.
    QJsonObject nextOf(const QString& t, int ms = 5000) {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            QJsonObject o = next(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
            if (o.value("t").toString() == t) return o;
        }
        return {};
    }
    QByteArray nextBinary(int ms = 5000) {
        waitUntil([&] { return !binaries_.empty(); }, ms);
        if (binaries_.empty()) return {};
        QByteArray b = binaries_.front();
        binaries_.pop_front();
        return b;
    }
    bool waitClosed(int ms = 5000) {
        return waitUntil([&] { return closed_; }, ms);
    }
    bool isClosed() const { return closed_; }
    std::size_t pendingBinaries() const { return binaries_.size(); }
    std::size_t pendingTexts() const { return texts_.size(); }

private:
    void hook() {
        QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString& t) {
            texts_.push_back(QJsonDocument::fromJson(t.toUtf8()).object());
        });
        QObject::connect(&ws_, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& b) { binaries_.push_back(b); });
        QObject::connect(&ws_, &QWebSocket::connected, [this] { connected_ = true; });
        QObject::connect(&ws_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                         [this](QAbstractSocket::SocketError) { error_ = ws_.errorString(); });
        QObject::connect(&ws_, &QWebSocket::disconnected, [this] { closed_ = true; });
    }

    QWebSocket ws_;
    std::deque<QJsonObject> texts_;
    std::deque<QByteArray> binaries_;
    bool connected_ = false;
    bool closed_ = false;
    QString error_;

public:
    const QString& error() const { return error_; }
};

// Query of a join URL with the eight parameters the client sends.
inline QString joinQuery(const QString& room, const QString& pw, const QString& name = {},
                         const QString& uid = {}, const QString& token = {},
                         const QString& dev = "mac-test", int cap = 20) {
    QUrlQuery q;
    q.addQueryItem("room", room);
    q.addQueryItem("pw", pw);
    q.addQueryItem("name", name);
    q.addQueryItem("dev", dev);
    q.addQueryItem("v", "3");
    q.addQueryItem("cap", QString::number(cap));
    q.addQueryItem("uid", uid);
    q.addQueryItem("token", token);
    return q.toString(QUrl::FullyEncoded);
}

}  // namespace pltest
