/*
 * Turns the JSON of the version manifest into an update decision and the texts shown for it.
 * parseManifest reads the strings, decideOffer compares them with the running version through
 * vcmp, and offerLabel and offerButton word the result. No state is kept between calls.
 */
#include "Manifest.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "Version.h"

namespace pl {
namespace {

// Must match the key the service publishes the client's entry under.
const QString PLATFORM = QStringLiteral("mac");

// Wrong types read as "" rather than as a number's text.
QString text(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

}  // namespace

std::optional<Manifest> parseManifest(const QByteArray& body) {
    if (body.isEmpty()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject root = doc.object();
    // A missing platform entry becomes an empty object and its fields empty strings, so the parse
    // still succeeds; decideOffer then has no version to compare and returns None.
    const QJsonObject entry = root.value(PLATFORM).toObject();
    Manifest m;
    m.ver = text(entry, QStringLiteral("ver"));
    m.url = text(entry, QStringLiteral("url"));
    m.sha256 = text(entry, QStringLiteral("sha256")).toLower();
    m.notes = text(entry, QStringLiteral("notes"));
    m.min = text(root.value(QStringLiteral("min")).toObject(), PLATFORM);
    return m;
}

QString checkLogLine(const QString& current, const Manifest& m) {
    return QStringLiteral("update check: cur=") + current + QStringLiteral(" remote=") + m.ver +
           QStringLiteral(" min=") + m.min;
}

// With min 7.40 and ver 7.41, a client at 7.37 is forced to 7.41, one at 7.40 is offered 7.41 and
// one at 7.41 gets None. The minimum is tested first, since a client below it is usually below ver
// as well.
Offer decideOffer(const Manifest& m, const QString& current) {
    Offer o;
    if (!m.min.isEmpty() && vcmp(current, m.min) < 0) {
        o.kind = Offer::Forced;
        o.ver = m.ver.isEmpty() ? m.min : m.ver;
    } else if (!m.ver.isEmpty() && vcmp(current, m.ver) < 0) {
        o.kind = Offer::Optional;
        o.ver = m.ver;
    } else {
        // An offer of kind None carries no version, address, digest or notes.
        return o;
    }
    o.url = m.url;
    o.sha256 = m.sha256;
    o.notes = m.notes;
    return o;
}

// The notes appear only in the optional text. The kind None is not caught here and would get that
// text with an empty version, so callers test the kind first.
QString offerLabel(const Offer& offer) {
    if (offer.kind == Offer::Forced)
        return QStringLiteral("当前版本过低，请更新到 v") + offer.ver +
               QStringLiteral(" 后继续使用");
    QString label = QStringLiteral("发现新版本 v") + offer.ver;
    if (!offer.notes.isEmpty()) label += QStringLiteral(" · ") + offer.notes;
    return label;
}

QString offerButton(const Offer& offer) {
    return offer.kind == Offer::Forced ? QStringLiteral("立即更新") : QStringLiteral("更新");
}

}  // namespace pl
