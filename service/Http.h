#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QString>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <optional>

class QFile;

namespace pls {

// Size limits for what a client may send before we give up on it.
inline constexpr int kMaxHeadBytes = 16 * 1024;
inline constexpr qint64 kMaxBodyBytes = 1024 * 1024;

struct HttpRequest {
    QByteArray method;
    QString path;  // decoded path, without the query
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QHostAddress peer;

    QByteArray header(const char* name) const { return headers.value(QByteArray(name)); }
    bool wantsWebSocket() const;
};

// The client a request comes from. Only a proxy we trust may speak for
// another address: from one, the right-most X-Forwarded-For entry that is not
// itself a trusted proxy (what our own proxy saw; entries further left are
// whatever the client wrote). Anyone else is who the socket says.
QHostAddress forwardedClient(const QHostAddress& peer, const QByteArray& forwardedFor,
                             const QList<QHostAddress>& trustedProxies);

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;
    // When set, the body is this open file, streamed from disk in place of
    // `body` (large downloads never sit in memory whole).
    std::shared_ptr<QFile> file;

    static HttpResponse json(const QByteArray& body, int status = 200);
    static HttpResponse html(const QString& body, int status = 200);
    static HttpResponse text(int status, const QByteArray& body);
    // Status line and headers, blank line included.
    QByteArray serializeHead() const;
    // The whole reply; for a file reply only its head.
    QByteArray serialize() const;
};

// A small page in the service's look; `body` is HTML, the title is escaped.
QString htmlPage(const QString& title, const QString& body);

// The fields of an application/x-www-form-urlencoded body ("+" is a space).
QUrlQuery formFields(const QByteArray& body);

// Parses the request line and headers (everything before the blank line).
// Returns nullopt for anything that is not a well-formed HTTP/1.x request.
std::optional<HttpRequest> parseRequestHead(const QByteArray& head);

// Answers a request, now or later, exactly once.
using HttpReply = std::function<void(const HttpResponse&)>;
using HttpHandler = std::function<void(const HttpRequest&, const HttpReply&)>;

// Method + exact path routes, and path-prefix routes for paths that carry an
// argument (such as /i/CODE).
class Router {
public:
    void on(const QByteArray& method, const QString& path, HttpHandler h);
    void onPrefix(const QByteArray& method, const QString& prefix, HttpHandler h);
    void dispatch(const HttpRequest& req, const HttpReply& reply) const;

private:
    QMap<QString, HttpHandler> exact_;
    QList<std::pair<QString, HttpHandler>> prefixes_;
};

}  // namespace pls
