#include "AbuseSuite.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QJsonObject>
#include <cstdio>

namespace abuse {

namespace {

// Every account the attacks use; each attack has its own so one attack's
// throttles do not decide another's outcome.
const char* const kAccounts[] = {"ctlowner",  "churnowner", "slowowner",
                                 "junkowner", "flooder",    "burstee"};

// Thousands of sockets are held at once, on both sides; the service is
// started from here and inherits the raised limit.
void raiseFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

void AbuseSuite::SetUpTestSuite() {
    raiseFileLimit();
    QStringList args;
    // Limits a self-hoster would set go here, so the run measures the
    // service as deployed, e.g. "--max-connections", "N", "--max-per-address", "N".
    service_ = std::make_unique<pltest::ServiceProcess>(args);
    for (const char* user : kAccounts)
        ASSERT_TRUE(service_->addUser(user, kPassword, "1000")) << user;
    ASSERT_TRUE(service_->start());
    for (const char* user : kAccounts) {
        const QJsonObject r = service_->login(user, kPassword);
        ASSERT_TRUE(r.value("ok").toBool()) << user;
        tokens_.insert(user, r.value("token").toString());
    }
    control_ = std::make_unique<ControlRoom>(
        tls(),
        service_->wsUrl(pltest::joinQuery("control", "ctl-pw", {}, "ctlowner", token("ctlowner"),
                                          "ctl-owner-dev")),
        service_->wsUrl(pltest::joinQuery("control", "ctl-pw", QStringLiteral("听众"))));
    ASSERT_TRUE(control_->begin(20000)) << "the control room's audio never arrived";
    ASSERT_EQ(control_->ownerSeat(), 0);
    ASSERT_GE(control_->guestSeat(), 1);
    ASSERT_LE(control_->guestSeat(), 8);
    rss_ = std::make_unique<RssWatch>(service_->pid());
    // The attacks run on this thread. Started after the service, the control
    // room and the sampler (which keep their priority), it yields to them when
    // the cores are short, so the attacker's own load is not measured as the
    // service's stall; the service still gets every connection it is sent.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

void AbuseSuite::TearDownTestSuite() {
    if (rss_)
        printf("[abuse] whole run: service peak RSS %lld MB\n",
               static_cast<long long>(rss_->peakMb()));
    rss_.reset();
    control_.reset();
    if (service_) service_->stop();
    service_.reset();
}

void AbuseSuite::SetUp() {
    ASSERT_TRUE(control_ && rss_) << "the suite did not start";
}

QString AbuseSuite::token(const QString& user) {
    return tokens_.value(user);
}

void AbuseSuite::pump(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(
            QEventLoop::AllEvents, static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        QThread::usleep(200);
    }
}

std::unique_ptr<RawPeer> AbuseSuite::joinRoom(const QHostAddress& source, const QString& query,
                                              int ms) {
    auto peer = std::make_unique<RawPeer>(tls(), source, port());
    bool welcomed = false;
    peer->onMessage = [&welcomed](int opcode, const QByteArray& m) {
        if (opcode == 1 && m.contains(R"("t":"welcome")")) welcomed = true;
    };
    peer->startWebSocket(joinPath(query));
    pltest::waitUntil([&] { return welcomed || peer->closed(); }, ms);
    peer->onMessage = nullptr;
    if (!welcomed) return nullptr;
    peer->keepAlive(5000);
    return peer;
}

void AbuseSuite::begin(const char* name) {
    name_ = name;
    control_->resetWindow();
    rss_->resetWindow();
    clock_.start();
}

void AbuseSuite::end(const Counts& counts) {
    const double attackSeconds = clock_.elapsed() / 1000.0;
    // A stall or a memory peak that comes just after the attack counts too.
    pump(2000);
    const bool answers = !service().status().isEmpty();
    const ControlRoom::Figures f = control_->figures();
    QString line = QStringLiteral("[abuse] %1:").arg(name_);
    for (const auto& [key, value] : counts) line += QStringLiteral(" %1=%2").arg(key).arg(value);
    line += QStringLiteral(
                " | control room: max gap %1 ms (sender late %6 ms), %2 frames | "
                "service RSS: peak %3 MB, now %4 MB | %5 s")
                .arg(f.maxGapMs)
                .arg(f.frames)
                .arg(rss_->windowPeakMb())
                .arg(rss_->nowMb())
                .arg(attackSeconds, 0, 'f', 1)
                .arg(f.senderLateMs);
    printf("%s\n", line.toUtf8().constData());
    fflush(stdout);

    EXPECT_TRUE(f.connected) << "the control room lost its connection";
    EXPECT_LE(f.maxGapMs, kMaxGapMs) << "the control room's audio stalled";
    EXPECT_LT(rss_->windowPeakMb(), kMaxRssMb) << "the service's memory grew without bound";
    EXPECT_TRUE(answers) << "the service no longer answers /status";
}

// The same figures with no attack: if these fail, the machine itself is too
// busy for the attacks' figures to mean anything.
TEST_F(AbuseSuite, QuietBaseline) {
    begin("quiet baseline");
    pump(3000);
    end({});
}

}  // namespace abuse
