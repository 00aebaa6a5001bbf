#pragma once

// One service runs through every attack, as it would in real life; a control
// room talks on it from 127.0.0.1 the whole time, and each attack comes from
// other loopback addresses. Every attack is a measuring window: the control
// room's longest silence and the service's peak memory must stay within
// bounds while it runs and for a moment after.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <memory>
#include <utility>
#include <vector>

#include "ControlRoom.h"
#include "RawPeer.h"
#include "RssWatch.h"
#include "ServiceFixture.h"

namespace abuse {

// What a member of the control room may go without audio, and what the
// service may hold in memory, at any time during the run.
constexpr qint64 kMaxGapMs = 200;
constexpr qint64 kMaxRssMb = 300;

constexpr char kPassword[] = "abuse-pass-1";

using Counts = std::vector<std::pair<const char*, qint64>>;

class AbuseSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Opens a measuring window named after the attack.
    void begin(const char* name);
    // Lets the service settle, prints the attack's figures and checks the
    // control room's gap, the memory peak and that /status still answers.
    void end(const Counts& counts);

    static pltest::ServiceProcess& service() { return *service_; }
    static const QSslConfiguration& tls() { return service_->tls(); }
    static quint16 port() { return service_->port(); }
    // Source address `n` of attack group `group` (never 127.0.0.1).
    static QHostAddress attacker(int group, int n) {
        return QHostAddress(QStringLiteral("127.0.%1.%2").arg(group).arg(1 + n % 250));
    }
    // A token for one of the accounts made at start.
    static QString token(const QString& user);

    // Runs the event loop for `ms`.
    static void pump(int ms);
    // A WebSocket member joined to `room` from `source`, or null when the
    // welcome did not come.
    static std::unique_ptr<RawPeer> joinRoom(const QHostAddress& source, const QString& query,
                                             int ms = 15000);
    static QString joinPath(const QString& query) { return "/ws?" + query; }

private:
    static inline std::unique_ptr<pltest::ServiceProcess> service_;
    static inline std::unique_ptr<ControlRoom> control_;
    static inline std::unique_ptr<RssWatch> rss_;
    static inline QHash<QString, QString> tokens_;
    const char* name_ = "";
    QElapsedTimer clock_;
};

}  // namespace abuse
