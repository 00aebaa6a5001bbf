#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace pl {

// The client's entry of the version manifest served at GET /api/ver:
//   {"mac": {"ver", "url", "sha256", "notes"}, "min": {"mac": oldest allowed}}
// Every value is optional; a missing one or one of another type reads as "".
struct Manifest {
    QString ver;
    QString url;
    QString sha256;  // lower-cased
    QString notes;
    QString min;
};

// Empty when the body is not a JSON object (the check then ends silently).
std::optional<Manifest> parseManifest(const QByteArray& body);

// The log line of one check: "update check: cur=7.37 remote=7.41 min=7.40".
QString checkLogLine(const QString& current, const Manifest& m);

struct Offer {
    enum Kind { None, Optional, Forced };
    Kind kind = None;
    QString ver;
    QString url;
    QString sha256;
    QString notes;
};

// What a check does for a client of version current: a client older than
// "min" must update (to "ver", or to "min" when no "ver" is given); otherwise
// an older client is offered "ver"; otherwise nothing changes.
Offer decideOffer(const Manifest& m, const QString& current);

// The update bar's texts for an offer that is not None.
QString offerLabel(const Offer& offer);
QString offerButton(const Offer& offer);

}  // namespace pl
