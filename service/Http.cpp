/*
 * Turns the head of one HTTP/1.x request into an HttpRequest, finds its handler and turns the
 * answer back into bytes. parseRequestHead leaves the body and the peer empty for its caller to
 * fill in before Router::dispatch passes the request on. Handlers build their answer with json,
 * html or text, and serializeHead writes the head from it. The only lasting state is the router's
 * two tables, which on and onPrefix fill and dispatch only reads.
 */
#include "Http.h"

#include <algorithm>

#include <QFile>
#include <QUrl>

namespace pls {

namespace {

// A code not listed, such as 401, goes out with the phrase "Status", so the status line keeps its
// three parts; clients act on the number.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

bool isTrusted(const QHostAddress& a, const QList<QHostAddress>& trusted) {
    return std::any_of(trusted.cbegin(), trusted.cend(), [&a](const QHostAddress& t) {
        return t.isEqual(a, QHostAddress::TolerantConversion);
    });
}

}  // namespace

QHostAddress forwardedClient(const QHostAddress& peer, const QByteArray& forwardedFor,
                             const QList<QHostAddress>& trustedProxies) {
    if (!isTrusted(peer, trustedProxies)) return peer;
    const QList<QByteArray> hops = forwardedFor.split(',');
    for (auto hop = hops.crbegin(); hop != hops.crend(); ++hop) {
        QByteArray text = hop->trimmed();
        if (text.startsWith('[') && text.endsWith(']')) text = text.mid(1, text.size() - 2);
        const QHostAddress a(QString::fromLatin1(text));
        // A missing or garbled entry: the proxy is all we know.
        if (a.isNull()) return peer;
        if (!isTrusted(a, trustedProxies)) return a;
    }
    return peer;
}

// The whole value must be "websocket", in any case; a list of several protocols does not match.
bool HttpRequest::wantsWebSocket() const {
    return header("upgrade").trimmed().toLower() == "websocket";
}

HttpResponse HttpResponse::json(const QByteArray& body, int status) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    return r;
}

HttpResponse HttpResponse::html(const QString& body, int status) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = body.toUtf8();
    return r;
}

HttpResponse HttpResponse::text(int status, const QByteArray& body) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = body;
    return r;
}

QByteArray HttpResponse::serializeHead() const {
    // The length must equal the bytes sent after the head. For a file it is the size at this
    // moment, so the file must not change while it is streamed.
    const qint64 length = file ? file->size() : body.size();
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n";
    // Extra headers are added after the fixed ones and do not replace them: a Content-Type belongs
    // in contentType, or it would be sent twice.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        out += it.key() + ": " + it.value() + "\r\n";
    out += "\r\n";
    return out;
}

QByteArray HttpResponse::serialize() const {
    return file ? serializeHead() : serializeHead() + body;
}

QString htmlPage(const QString& title, const QString& body) {
    return QStringLiteral(
               "<!doctype html><html lang=\"zh\"><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width\"><title>%1</title>"
               "<body style=\"font-family:sans-serif;background:#0f0a18;color:#f3edf9;"
               "padding:2em\"><h2>%1</h2>%2</body></html>")
        .arg(title.toHtmlEscaped(), body);
}

QUrlQuery formFields(const QByteArray& body) {
    QByteArray b = body;
    // This must come before percent-decoding: "a+b%2Bc" becomes "a b%2Bc" here and reads as "a
    // b+c" once decoded. The other way round, the encoded plus would turn into a space too.
    b.replace('+', ' ');
    return QUrlQuery(QString::fromUtf8(b));
}

std::optional<HttpRequest> parseRequestHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) return std::nullopt;
    const QList<QByteArray> first = lines[0].trimmed().split(' ');
    // Exactly one space between the parts: a doubled space yields an empty fourth part and is
    // refused.
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) return std::nullopt;
    const QByteArray& target = first[1];
    if (!target.startsWith('/')) return std::nullopt;

    HttpRequest req;
    req.method = first[0];
    const int q = target.indexOf('?');
    // Split at the "?" before decoding, so that a %3F inside the path stays part of the path
    // instead of starting a query.
    const QByteArray rawPath = q < 0 ? target : target.left(q);
    req.path = QUrl::fromPercentEncoding(rawPath);
    if (q >= 0) req.query = QUrlQuery(QString::fromUtf8(target.mid(q + 1)));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) continue;
        const int colon = line.indexOf(':');
        // Refuses a line without a colon as well as one with an empty name.
        if (colon <= 0) return std::nullopt;
        // Names are lowered because header() looks them up as given; a repeated name keeps its
        // last value.
        req.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return req;
}

void Router::on(const QByteArray& method, const QString& path, HttpHandler h) {
    exact_.insert(QString::fromLatin1(method) + ' ' + path, std::move(h));
}

void Router::onPrefix(const QByteArray& method, const QString& prefix, HttpHandler h) {
    prefixes_.append({QString::fromLatin1(method) + ' ' + prefix, std::move(h)});
}

// The method is part of the key, so a known path with the wrong method ends in the 404 as well.
// Exact routes win over prefixes, and prefixes are tried in the order they were added, so a longer
// one must be registered before a shorter one that covers it. A bare prefix with no argument after
// it does not match.
void Router::dispatch(const HttpRequest& req, const HttpReply& reply) const {
    const QString key = QString::fromLatin1(req.method) + ' ' + req.path;
    if (auto it = exact_.find(key); it != exact_.end()) return it.value()(req, reply);
    for (const auto& [prefix, h] : prefixes_)
        if (key.startsWith(prefix) && key.size() > prefix.size()) return h(req, reply);
    reply(HttpResponse::json(R"({"ok":false,"msg":"not found"})", 404));
}

}  // namespace pls
