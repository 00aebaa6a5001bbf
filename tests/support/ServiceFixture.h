#pragma once

// Runs the real service as a child process on a free loopback port with a
// private data folder, and talks to it with real TLS WebSocket and HTTPS
// clients that trust only the service's own CA.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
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

inline QString serviceBinary() {
    return qEnvironmentVariable("PL_SERVICE_BIN");
}

class ServiceProcess {
public:
    explicit ServiceProcess(QStringList extraArgs = {}) : extra_(std::move(extraArgs)) {}
    ~ServiceProcess() { stop(); }

    QString dataDir() const { return dir_.path(); }

    // Runs `parlune-service --data DIR <args>` to completion (administration).
    int admin(const QStringList& args, const QByteArray& input = {}, QString* output = nullptr) {
        QProcess p;
        p.start(serviceBinary(), QStringList{"--data", dir_.path()} + args);
        p.waitForStarted();
        p.write(input);
        p.closeWriteChannel();
        p.waitForFinished(30000);
        if (output) *output = QString::fromUtf8(p.readAllStandardOutput());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    bool addUser(const QString& name, const QString& password, const QString& quotaGb = "10") {
        return admin({"user", "add", name, "--password-stdin", "--quota-gb", quotaGb},
                     password.toUtf8() + "\n") == 0;
    }

    // port 0: any free port (a restart passes the previous port).
    bool start(quint16 port = 0) {
        proc_ = std::make_unique<QProcess>();
        proc_->setProcessChannelMode(QProcess::SeparateChannels);
        proc_->start(serviceBinary(),
                     QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--data",
                                 dir_.path()} +
                         extra_);
        if (!proc_->waitForStarted(10000)) return false;
        port_ = 0;
        const bool up = waitUntil(
            [&] {
                while (proc_->canReadLine()) {
                    const QString line = QString::fromUtf8(proc_->readLine()).trimmed();
                    if (line.startsWith("parlune-service listening on https://"))
                        port_ = line.section(':', -1).toUShort();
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
        if (!proc_) return true;
        proc_->terminate();
        const bool ok = proc_->waitForFinished(15000) &&
                        proc_->exitStatus() == QProcess::NormalExit && proc_->exitCode() == 0;
        if (!ok) {
            fprintf(stderr, "service did not stop cleanly:\n%s\n",
                    proc_->readAllStandardError().right(4000).constData());
            proc_->kill();
            proc_->waitForFinished(5000);
        }
        proc_.reset();
        return ok;
    }

    // Ends the service abruptly, as a crash or a pulled cable would.
    void kill() {
        if (!proc_) return;
        proc_->kill();
        proc_->waitForFinished(5000);
        proc_.reset();
    }

    quint16 port() const { return port_; }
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
    QStringList extra_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> proc_;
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

    bool open(const QUrl& url, int ms = 10000) {
        ws_.open(url);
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
