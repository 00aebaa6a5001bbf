// Relay load: the real service on loopback with R full rooms, every member a
// real TLS WebSocket client in this process (plain OpenSSL on one epoll
// thread, so the clients take as little of the shared cores as they can).
// Seated members send one 20 ms frame of 24-bit 48 kHz audio each; every
// receiver measures how long each copy took through the relay. Prints
// throughput, latency percentiles, the service's CPU use and this process's
// own CPU use (the clients pay TLS for every copy too, on the same machine,
// which a reader should weigh).
//
// With --search, for each relay thread count given (--threads 1,2), the
// number of rooms is raised until the relay no longer carries them with p99
// under 5 ms, and a summary gives for each count: rooms carried, forwarded
// frames a second, encrypted bytes the service wrote per second of its own
// CPU time, and that as a share of this machine's AES-128-GCM speed
// (measured by `openssl speed` in the same run) - the cost floor of any TLS
// relay.

#include <sys/resource.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "ServiceFixture.h"
#include "ws_pool.h"

namespace {

constexpr qint64 kPeriodNs = 20'000'000;                        // one frame every 20 ms
constexpr int kFrameSamples = 960;                              // 20 ms at 48 kHz
constexpr int kBytesPerSample = 6;                              // stereo, 24-bit
constexpr int kOutBytes = 2 + kFrameSamples * kBytesPerSample;  // 5,762
constexpr int kInBytes = kOutBytes + 2;                         // sender id prepended
constexpr int kMaxSeats = 9;
// Where our marks sit inside the sample bytes of an outbound frame.
constexpr int kStampAt = 2;             // int64 send time, ns
constexpr int kSeqAt = 10;              // uint32 sequence number
constexpr int kSenderAt = 14;           // uint16 sender index
constexpr qint64 kBinNs = 100'000'000;  // spike report granularity
constexpr qint64 kSpikeNs = 5'000'000;

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename T>
void put(std::vector<std::uint8_t>& b, int at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <typename T>
T get(const std::uint8_t* b, int at) {
    T v;
    std::memcpy(&v, b + at, sizeof v);
    return v;
}

struct Options {
    int rooms = 1;
    int members = 20;
    int senders = 9;
    double seconds = 10;
    double warmup = 2;
    QString service;
    int threads = 0;  // --relay-threads for the service; 0: the service's default
    bool quiet = false;  // one line per run instead of the full report
};

// What one run measured, for the search.
struct Result {
    bool ok = false;
    double p99Ms = 0;
    double missingShare = 0;   // copies sent in the window that never arrived
    qint64 skipped = 0;        // sends the clients were too late for
    double forwardedPerSecond = 0;
    double egressPerSecond = 0;  // bytes the service wrote to its sockets
    double serviceCpu = 0;       // cores
    double serviceSystemShare = 0;  // of its CPU time, in the kernel
    double clientCpu = 0;        // cores
    double machineBusy = 0;      // cores
};

struct ProcTimes {
    bool ok = false;
    qint64 ticks = 0;   // utime + stime, all threads
    qint64 system = 0;  // stime
};

ProcTimes readProcTimes(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray s = f.readAll();
    // The command name is in parentheses and may hold spaces; count from after it.
    const int close = s.lastIndexOf(')');
    if (close < 0) return {};
    const QList<QByteArray> fields = s.mid(close + 2).split(' ');
    if (fields.size() < 13) return {};
    return {true, fields[11].toLongLong() + fields[12].toLongLong(), fields[12].toLongLong()};
}

// Bytes the process has passed to write() and friends: for the service,
// almost all of it is TLS records to its members.
qint64 readWrittenBytes(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/io").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("wchar:")) return line.mid(6).trimmed().toLongLong();
    return -1;
}

// Busy and total ticks of the whole machine, to show what else ran meanwhile.
struct MachineTimes {
    qint64 busy = 0, total = 0;
};
MachineTimes readMachineTimes() {
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QList<QByteArray> fields = f.readLine().simplified().split(' ');
    if (fields.size() < 8 || fields[0] != "cpu") return {};
    MachineTimes t;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    for (int i = 1; i < fields.size() && i <= 8; ++i) {
        const qint64 v = fields[i].toLongLong();
        t.total += v;
        if (i != 4 && i != 5) t.busy += v;
    }
    return t;
}

double selfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The fixture keeps its QProcess to itself, so the service is found as our
// live child running the service binary.
qint64 findServicePid(const QString& binary) {
    const QString want = QFileInfo(binary).canonicalFilePath();
    qint64 best = 0;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool isPid = false;
        const qint64 pid = e.toLongLong(&isPid);
        if (!isPid) continue;
        QFile f("/proc/" + e + "/stat");
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray s = f.readAll();
        const int close = s.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = s.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields[0] == "Z" || fields[1].toLongLong() != getpid()) continue;
        if (QFileInfo("/proc/" + e + "/exe").canonicalFilePath() != want) continue;
        best = std::max(best, pid);
    }
    return best;
}

double percentile(const std::vector<qint64>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto n = static_cast<double>(sorted.size());
    const auto i = static_cast<std::size_t>(std::max(1.0, std::ceil(q * n))) - 1;
    return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1e6;
}

struct Member {
    int conn = -1;  // in the pool
    int room = 0;
    bool owner = false;
    bool welcomed = false;
    bool closed = false;
    int seat = -1;
    // Sending side (seated members chosen as senders).
    bool sender = false;
    int senderIndex = -1;
    qint64 nextDueNs = 0;
    quint32 seq = 0;
    std::vector<std::uint8_t> frame;
    // Receiving side: the last sequence number seen from each sender.
    std::vector<qint64> lastSeq;
};

class Load : private WsPool::Handler {
public:
    explicit Load(const Options& o) : opt_(o) {}

    int run() {
        qputenv("PL_SERVICE_BIN", opt_.service.toUtf8());
        // Every member comes from this one address: lift the per-address limit.
        QStringList args{"--max-per-address", "1000000"};
        if (opt_.threads > 0) args << "--relay-threads" << QString::number(opt_.threads);
        svc_ = std::make_unique<pltest::ServiceProcess>(args);
        std::fprintf(stderr, "setting up %d room(s) of %d members...\n", opt_.rooms, opt_.members);
        for (int r = 0; r < opt_.rooms; ++r)
            if (!svc_->addUser(ownerName(r), ownerPassword(r), "1000"))
                return fail("could not add the room owners");
        if (!svc_->start()) return fail("the service did not start");
        servicePid_ = findServicePid(opt_.service);
        if (servicePid_ == 0) std::fprintf(stderr, "warning: service pid not found\n");
        pool_ = std::make_unique<WsPool>(static_cast<WsPool::Handler&>(*this),
                                         svc_->caFile().toStdString(), "localhost", svc_->port());
        if (!pool_->ok()) {
            std::fprintf(stderr, "relay_load: %s\n", pool_->error().c_str());
            return fail("no WebSocket clients");
        }

        std::vector<QString> tokens;
        for (int r = 0; r < opt_.rooms; ++r) {
            tokens.push_back(svc_->login(ownerName(r), ownerPassword(r)).value("token").toString());
            if (tokens.back().isEmpty()) return fail("an owner could not log in");
        }
        if (!joinAll(tokens)) {
            // Too many to even let in: as good as not carried.
            if (!pool_->error().empty())
                std::fprintf(stderr, "relay_load: last client error: %s\n", pool_->error().c_str());
            shutDown();
            return fail("not every member got into its room");
        }
        pickSenders();
        statusBefore_ = svc_->status();

        runLoad();
        report();
        shutDown();
        return 0;
    }

    const Result& result() const { return result_; }

private:
    void shutDown() {
        if (pool_) {
            for (auto& m : members_) pool_->close(m->conn);
            pump(
                [&] {
                    return std::all_of(members_.begin(), members_.end(),
                                       [](const auto& m) { return m->closed; });
                },
                3000);
            if (!pool_->cipher().empty() && !opt_.quiet)
                std::fprintf(stderr, "clients' TLS: %s\n", pool_->cipher().c_str());
            pool_.reset();
        }
        members_.clear();
        const bool clean = svc_->stop();  // SIGTERM, then wait
        if (!clean) std::fprintf(stderr, "warning: the service did not shut down cleanly\n");
        svc_.reset();  // removes the data folder
    }

    static QString ownerName(int r) { return QStringLiteral("owner%1").arg(r); }
    static QString ownerPassword(int r) { return QStringLiteral("load-pw-%1").arg(r); }
    static QString roomName(int r) { return QStringLiteral("load-%1").arg(r); }

    int fail(const char* what) {
        std::fprintf(stderr, "relay_load: %s\n", what);
        return 1;
    }

    // Joins with the query the app's own client sends.
    void addMember(int room, bool owner, const QString& query) {
        members_.push_back(std::make_unique<Member>());
        Member& m = *members_.back();
        m.room = room;
        m.owner = owner;
        m.conn = pool_->open("/ws?" + query.toStdString(), static_cast<int>(members_.size() - 1));
        if (m.conn < 0) m.closed = true;
    }

    // Only the welcome matters here: it tells the seat.
    void onText(int tag, std::string_view text) override {
        Member& m = *members_[static_cast<std::size_t>(tag)];
        if (m.welcomed) return;
        const QJsonObject o =
            QJsonDocument::fromJson(
                QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())))
                .object();
        if (o.value("t").toString() != "welcome") return;
        m.welcomed = true;
        m.seat = o.value("seat").toInt(-1);
    }
    void onBinary(int tag, const std::uint8_t* data, std::size_t size) override {
        onFrame(*members_[static_cast<std::size_t>(tag)], data, size);
    }
    void onClosed(int tag) override { members_[static_cast<std::size_t>(tag)]->closed = true; }

    // Runs the clients until pred() holds or ms pass; returns pred().
    bool pump(const std::function<bool()>& pred, int ms) {
        const qint64 deadline = nowNs() + qint64{ms} * 1'000'000;
        while (!pred()) {
            const qint64 left = deadline - nowNs();
            if (left <= 0) return false;
            pool_->poll(std::min<qint64>(left, 20'000'000));
        }
        return true;
    }

    // Owners first (each creates its room and takes seat 0), then all guests at once.
    bool joinAll(const std::vector<QString>& tokens) {
        for (int r = 0; r < opt_.rooms; ++r) {
            addMember(r, true,
                      pltest::joinQuery(roomName(r), "pw", "owner", ownerName(r), tokens[r],
                                        "load-owner"));
        }
        if (!pump([&] { return allSettled(); }, 30000) || !allWelcomed()) return false;
        int opened = 0;
        for (int r = 0; r < opt_.rooms; ++r)
            for (int g = 1; g < opt_.members; ++g) {
                // The service paces new connections from an address that already
                // holds several: open in batches it lets through.
                if (++opened % 50 == 0) pump([] { return false; }, 250);
                addMember(r, false,
                          pltest::joinQuery(roomName(r), "pw", QStringLiteral("guest%1").arg(g), {},
                                            {}, QStringLiteral("load-%1").arg(g)));
            }
        return pump([&] { return allSettled(); }, 60000) && allWelcomed();
    }
    bool allSettled() const {
        return std::all_of(members_.begin(), members_.end(),
                           [](const auto& m) { return m->welcomed || m->closed; });
    }
    bool allWelcomed() const {
        return std::all_of(members_.begin(), members_.end(),
                           [](const auto& m) { return m->welcomed && !m->closed; });
    }

    // The owner and the lowest-seated guests, up to `senders` per room,
    // staggered evenly across the 20 ms period so sends don't bunch up.
    void pickSenders() {
        std::vector<Member*> chosen;
        for (int r = 0; r < opt_.rooms; ++r) {
            std::vector<Member*> seated;
            for (auto& m : members_)
                if (m->room == r && m->seat >= 0) seated.push_back(m.get());
            std::sort(seated.begin(), seated.end(),
                      [](const Member* a, const Member* b) { return a->seat < b->seat; });
            if (static_cast<int>(seated.size()) > opt_.senders) seated.resize(opt_.senders);
            chosen.insert(chosen.end(), seated.begin(), seated.end());
        }
        // Interleave rooms so one room's senders are not all adjacent in time.
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const Member* a, const Member* b) { return a->seat < b->seat; });
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            Member& m = *chosen[i];
            m.sender = true;
            m.senderIndex = static_cast<int>(i);
            m.frame.assign(kOutBytes, 0);
            m.frame[0] = 1;  // 24-bit samples
            m.frame[1] = 1;  // 48 kHz
            senders_.push_back(&m);
        }
        for (auto& m : members_) m->lastSeq.assign(senders_.size(), -1);
    }

    void runLoad() {
        const qint64 n = static_cast<qint64>(senders_.size());
        const qint64 start = nowNs() + 100'000'000;
        for (qint64 i = 0; i < n; ++i) senders_[i]->nextDueNs = start + i * kPeriodNs / n;
        windowStart_ = start + static_cast<qint64>(opt_.warmup * 1e9);
        windowEnd_ = windowStart_ + static_cast<qint64>(opt_.seconds * 1e9);
        const auto expected = static_cast<std::size_t>(static_cast<double>(n) * (opt_.members - 1) *
                                                       50 * opt_.seconds * 1.05);
        latencies_.reserve(expected);
        bins_.assign(static_cast<std::size_t>(std::ceil(opt_.seconds * 1e9 / kBinNs)) + 1, 0);

        nextSendNs_ = start;

        // Non-senders would otherwise look idle to the service in long runs.
        constexpr qint64 kKeepAliveNs = 10'000'000'000;
        qint64 nextKeepAlive = nowNs() + kKeepAliveNs;
        // Run until the window is over, then give late copies a second to arrive.
        const qint64 stopAt = windowEnd_ + 1'000'000'000;
        bool begun = false, ended = false;
        for (;;) {
            qint64 now = nowNs();
            if (now >= nextSendNs_) {
                tick();
                now = nowNs();
            }
            if (!begun && now >= windowStart_) {
                sample(begin_);
                begun = true;
            }
            if (!ended && now >= windowEnd_) {
                sample(end_);
                ended = true;
            }
            if (now >= nextKeepAlive) {
                for (auto& m : members_)
                    if (!m->sender) pool_->sendText(m->conn, R"({"t":"ping"})");
                nextKeepAlive += kKeepAliveNs;
            }
            if (now >= stopAt) break;
            qint64 wake = std::min({nextSendNs_, nextKeepAlive, stopAt});
            if (!begun) wake = std::min(wake, windowStart_);
            if (!ended) wake = std::min(wake, windowEnd_);
            // Nanosecond waits: a sender's stamp is taken when it is due, not
            // at the next whole millisecond.
            pool_->poll(wake - nowNs());
        }
    }

    void tick() {
        qint64 now = nowNs();
        qint64 next = windowEnd_;
        for (Member* m : senders_) {
            while (m->nextDueNs <= now && m->nextDueNs < windowEnd_) {
                // Far behind schedule: skip rather than burst, and count it.
                if (now - m->nextDueNs > 5 * kPeriodNs) {
                    if (m->nextDueNs >= windowStart_) ++skipped_;
                } else if (!m->closed) {
                    const qint64 stamp = nowNs();
                    put<qint64>(m->frame, kStampAt, stamp);
                    put<quint32>(m->frame, kSeqAt, m->seq++);
                    put<quint16>(m->frame, kSenderAt, static_cast<quint16>(m->senderIndex));
                    pool_->sendBinary(m->conn, m->frame.data(), m->frame.size());
                    if (stamp >= windowStart_ && stamp < windowEnd_) {
                        ++sentInWindow_;
                        expectedInWindow_ += opt_.members - 1;
                    }
                }
                m->nextDueNs += kPeriodNs;
                now = nowNs();
            }
            if (m->nextDueNs < windowEnd_) next = std::min(next, m->nextDueNs);
        }
        nextSendNs_ = next < windowEnd_ ? next : std::numeric_limits<qint64>::max();
    }

    void onFrame(Member& to, const std::uint8_t* b, std::size_t size) {
        const qint64 now = nowNs();
        const std::size_t from = size == std::size_t{kInBytes} ? get<quint16>(b, 2 + kSenderAt) : 0;
        if (size != std::size_t{kInBytes} || from >= to.lastSeq.size()) {
            ++malformed_;
            return;
        }
        // Sequence numbers advance only on real sends, so a gap is a copy lost
        // on the way (for instance dropped for a slow receiver).
        const qint64 seq = get<quint32>(b, 2 + kSeqAt);
        qint64& last = to.lastSeq[from];
        if (last >= 0 && seq > last + 1) seqGaps_ += seq - last - 1;
        if (seq <= last) ++outOfOrder_;
        last = std::max(last, seq);
        // Marks sit two bytes later than where we put them: the sender id leads.
        const auto stamp = get<qint64>(b, 2 + kStampAt);
        if (stamp < windowStart_ || stamp >= windowEnd_) return;
        const qint64 latency = now - stamp;
        latencies_.push_back(latency);
        auto& bin = bins_[static_cast<std::size_t>((stamp - windowStart_) / kBinNs)];
        bin = std::max(bin, latency);
    }

    struct Sample {
        qint64 at = 0;
        ProcTimes service;
        qint64 written = -1;
        double self = 0;
        MachineTimes machine;
    };
    void sample(Sample& s) {
        s.at = nowNs();
        if (servicePid_) {
            s.service = readProcTimes(servicePid_);
            s.written = readWrittenBytes(servicePid_);
        }
        s.self = selfCpuSeconds();
        s.machine = readMachineTimes();
    }

    void report() {
        const QJsonObject after = svc_->status();
        std::sort(latencies_.begin(), latencies_.end());
        const double wall = static_cast<double>(end_.at - begin_.at) / 1e9;
        const double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
        const double serviceCpu =
            begin_.service.ok && end_.service.ok && wall > 0
                ? 100.0 * static_cast<double>(end_.service.ticks - begin_.service.ticks) / tck /
                      wall
                : -1;
        const double selfCpu = wall > 0 ? 100.0 * (end_.self - begin_.self) / wall : -1;
        const double machineBusy =
            wall > 0
                ? 100.0 * static_cast<double>(end_.machine.busy - begin_.machine.busy) / tck / wall
                : -1;
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        const double expectedRate =
            static_cast<double>(senders_.size()) * (opt_.members - 1) * 50.0;
        const auto received = static_cast<qint64>(latencies_.size());
        qint64 over5 = 0;
        for (auto it = latencies_.rbegin(); it != latencies_.rend() && *it > kSpikeNs; ++it)
            ++over5;
        QString spikes;
        int spikeBins = 0;
        for (std::size_t i = 0; i < bins_.size(); ++i)
            if (bins_[i] > kSpikeNs) {
                if (++spikeBins <= 12)
                    spikes += QStringLiteral(" %1s(%2ms)")
                                  .arg(static_cast<double>(i) * kBinNs / 1e9, 0, 'f', 1)
                                  .arg(static_cast<double>(bins_[i]) / 1e6, 0, 'f', 1);
            }
        if (spikeBins > 12) spikes += QStringLiteral(" ...");
        auto counter = [&](const char* k) {
            return static_cast<qint64>(after.value(k).toDouble());
        };
        auto delta = [&](const char* k) {
            return counter(k) - static_cast<qint64>(statusBefore_.value(k).toDouble());
        };

        Result& r = result_;
        r.ok = true;
        r.p99Ms = percentile(latencies_, 0.99);
        r.missingShare = expectedInWindow_ > 0 ? static_cast<double>(expectedInWindow_ - received) /
                                                     static_cast<double>(expectedInWindow_)
                                               : 1;
        r.skipped = skipped_;
        r.forwardedPerSecond = static_cast<double>(received) / wall;
        r.egressPerSecond = begin_.written >= 0 && end_.written >= 0
                                ? static_cast<double>(end_.written - begin_.written) / wall
                                : -1;
        r.serviceCpu = serviceCpu / 100.0;
        r.serviceSystemShare =
            end_.service.ticks > begin_.service.ticks
                ? static_cast<double>(end_.service.system - begin_.service.system) /
                      static_cast<double>(end_.service.ticks - begin_.service.ticks)
                : 0;
        r.clientCpu = selfCpu / 100.0;
        r.machineBusy = machineBusy / 100.0;
        if (opt_.quiet) {
            std::printf(
                "  rooms %4d: p99 %7.2f ms, missing %5.2f %%, late sends %lld, %9.0f frames/s, "
                "service %.2f cores (%.0f %% kernel), clients %.2f cores, %.0f MB/CPU-s\n",
                opt_.rooms, r.p99Ms, 100 * r.missingShare, static_cast<long long>(r.skipped),
                r.forwardedPerSecond, r.serviceCpu, 100 * r.serviceSystemShare, r.clientCpu,
                r.serviceCpu > 0 ? r.egressPerSecond / r.serviceCpu / 1e6 : 0.0);
            std::fflush(stdout);
            return;
        }

        std::printf("\n== relay_load ==\n");
        std::printf("rooms                    %d\n", opt_.rooms);
        std::printf("members per room         %d\n", opt_.members);
        std::printf("senders per room         %d\n", opt_.senders);
        std::printf("measured seconds         %.2f (after %.1f s warm-up)\n", wall, opt_.warmup);
        std::printf("expected frames/s        %.0f  (rooms x senders x (members-1) x 50)\n",
                    expectedRate);
        std::printf(
            "received frames/s        %.1f  (%lld of %lld copies sent in the window; "
            "%lld missing)\n",
            static_cast<double>(received) / opt_.seconds, static_cast<long long>(received),
            static_cast<long long>(expectedInWindow_),
            static_cast<long long>(expectedInWindow_ - received));
        std::printf("sent frames/s            %.1f  (late sends skipped in the window: %lld)\n",
                    static_cast<double>(sentInWindow_) / opt_.seconds,
                    static_cast<long long>(skipped_));
        std::printf("latency ms p50/p95/p99   %.3f / %.3f / %.3f\n", percentile(latencies_, 0.50),
                    percentile(latencies_, 0.95), percentile(latencies_, 0.99));
        std::printf("latency ms max           %.3f  (%lld copies over 5 ms)\n",
                    latencies_.empty() ? 0.0 : static_cast<double>(latencies_.back()) / 1e6,
                    static_cast<long long>(over5));
        std::printf("100 ms bins over 5 ms    %d%s\n", spikeBins,
                    spikeBins ? (QStringLiteral("  at") + spikes).toUtf8().constData() : "");
        if (serviceCpu >= 0)
            std::printf("service CPU              %.1f %% of one core  (%.1f %% per room)\n",
                        serviceCpu, serviceCpu / opt_.rooms);
        else
            std::printf("service CPU              unknown\n");
        std::printf(
            "client CPU (this process) %.1f %% of one core  (%zu TLS clients, one thread)\n",
            selfCpu, members_.size());
        // Anything else busy on the machine skews every figure above.
        std::printf("machine busy             %.1f %% of one core, %ld cores  (others: %.1f %%)\n",
                    machineBusy, cores,
                    machineBusy - std::max(0.0, serviceCpu) - std::max(0.0, selfCpu));
        std::printf("service forwarded        %lld total, %lld during this run\n",
                    static_cast<long long>(counter("forwarded")),
                    static_cast<long long>(delta("forwarded")));
        std::printf("sequence gaps / reorders %lld / %lld  (whole run, as receivers saw them)\n",
                    static_cast<long long>(seqGaps_), static_cast<long long>(outOfOrder_));
        std::printf("slow_dropped             %lld\n",
                    static_cast<long long>(counter("slow_dropped")));
        std::printf("rejected                 %lld\n", static_cast<long long>(counter("rejected")));
        std::printf("connections / rooms      %lld / %lld\n",
                    static_cast<long long>(counter("connections")),
                    static_cast<long long>(counter("rooms")));
        if (malformed_) std::printf("malformed copies         %lld\n", malformed_);
        if (r.egressPerSecond >= 0 && r.serviceCpu > 0)
            std::printf("service egress           %.1f MB/s written, %.1f MB per service CPU-second "
                        "(%.0f %% of it in the kernel)\n",
                        r.egressPerSecond / 1e6, r.egressPerSecond / r.serviceCpu / 1e6,
                        100 * r.serviceSystemShare);
        std::fflush(stdout);
    }

    Options opt_;
    std::unique_ptr<pltest::ServiceProcess> svc_;
    qint64 servicePid_ = 0;
    std::vector<std::unique_ptr<Member>> members_;
    std::vector<Member*> senders_;
    std::unique_ptr<WsPool> pool_;
    qint64 nextSendNs_ = 0;
    qint64 windowStart_ = 0, windowEnd_ = 0;
    qint64 sentInWindow_ = 0, expectedInWindow_ = 0, skipped_ = 0;
    long long malformed_ = 0;
    qint64 seqGaps_ = 0, outOfOrder_ = 0;
    std::vector<qint64> latencies_;
    std::vector<qint64> bins_;  // worst latency per 100 ms of send time
    Sample begin_, end_;
    QJsonObject statusBefore_;
    Result result_;
};

// The machine's AES-128-GCM speed in bytes a second on 16 KiB blocks, one
// core, as `openssl speed` measures it; 0 when it cannot be run.
double aesGcmBytesPerSecond() {
    QProcess p;
    p.start(QStringLiteral("openssl"), {"speed", "-evp", "aes-128-gcm", "-bytes", "16384",
                                        "-seconds", "3"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return 0;
    // The last line: "AES-128-GCM  1234567.89k" (thousands of bytes a second).
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QList<QByteArray> f = it->simplified().split(' ');
        if (f.size() >= 2 && f.front().toLower() == "aes-128-gcm" && f.back().endsWith('k')) {
            bool ok = false;
            const double k = f.back().chopped(1).toDouble(&ok);
            return ok ? k * 1000 : 0;
        }
    }
    return 0;
}

bool carried(const Result& r) {
    // Every copy on time and (nearly) every copy there, with the clients
    // keeping their own schedule.
    return r.ok && r.p99Ms < 5.0 && r.missingShare < 0.01 && r.skipped == 0;
}

// Rooms carried at p99 < 5 ms: doubles until a run fails, then halves the gap
// to within an eighth. Returns the best run.
std::pair<int, Result> searchRooms(Options o, int maxRooms) {
    std::pair<int, Result> best{0, {}};
    int lo = 0, hi = 0;  // lo carried, hi not (0: none found yet)
    auto attempt = [&](int rooms) {
        o.rooms = rooms;
        Load load(o);
        const bool ok = load.run() == 0 && carried(load.result());
        if (ok && rooms > best.first) best = {rooms, load.result()};
        return ok;
    };
    for (int rooms = 1; rooms <= maxRooms; rooms *= 2) {
        if (!attempt(rooms)) {
            hi = rooms;
            break;
        }
        lo = rooms;
    }
    if (hi == 0) return best;
    while (hi - lo > std::max(1, lo / 8)) {
        const int mid = (lo + hi) / 2;
        (attempt(mid) ? lo : hi) = mid;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(
        "Loads the relay with full rooms and prints throughput, forward latency and CPU.");
    p.addHelpOption();
    const QCommandLineOption rooms("rooms", "Rooms (default 1).", "R", "1");
    const QCommandLineOption members("members", "Members per room, 2..20 (default 20).", "N", "20");
    const QCommandLineOption senders("senders", "Senders per room, 1..9 (default 9).", "N", "9");
    const QCommandLineOption seconds("seconds", "Measured seconds (default 10; 5 per search run).",
                                     "S", "10");
    const QCommandLineOption warmup("warmup", "Unmeasured seconds first (default 2).", "S", "2");
    const QCommandLineOption service("service", "The service binary.", "PATH", PL_SERVICE_BIN);
    const QCommandLineOption threads(
        "threads",
        "Relay thread counts, comma-separated (default 1 and the core count); 0 leaves the "
        "service's default (for a build without --relay-threads).",
        "LIST", QStringLiteral("1,%1").arg(QThread::idealThreadCount()));
    const QCommandLineOption search(
        "search", "For each thread count, find the rooms carried at p99 < 5 ms and summarize.");
    const QCommandLineOption maxRooms("max-rooms", "Upper bound of the search (default 512).", "R",
                                      "512");
    p.addOptions({rooms, members, senders, seconds, warmup, service, threads, search, maxRooms});
    p.process(app);

    Options o;
    o.rooms = std::max(1, p.value(rooms).toInt());
    o.members = std::clamp(p.value(members).toInt(), 2, 20);
    o.senders = std::clamp(p.value(senders).toInt(), 1, std::min(kMaxSeats, o.members));
    o.seconds = std::max(1.0, p.value(seconds).toDouble());
    if (p.isSet(search) && !p.isSet(seconds)) o.seconds = 5;
    o.warmup = std::max(0.0, p.value(warmup).toDouble());
    o.service = p.value(service);
    if (!QFileInfo(o.service).isExecutable()) {
        std::fprintf(stderr, "relay_load: no service binary at %s\n", qPrintable(o.service));
        return 1;
    }
    std::vector<int> counts;
    for (const QString& t : p.value(threads).split(',', Qt::SkipEmptyParts))
        counts.push_back(std::max(0, t.trimmed().toInt()));
    if (counts.empty()) counts.push_back(0);

    if (!p.isSet(search)) {
        int rc = 0;
        for (int t : counts) {
            o.threads = t;
            std::printf("\n-- relay threads: %s --", t > 0 ? qPrintable(QString::number(t))
                                                         : "service default");
            rc |= Load(o).run();
        }
        return rc;
    }

    // Measured first, while nothing else of ours runs.
    const double aes = aesGcmBytesPerSecond();
    std::printf("AES-128-GCM, one core, 16 KiB blocks (openssl speed): %.0f MB/s\n", aes / 1e6);
    std::printf("rooms of %d members, %d senders each; clients in this process (one thread) on "
                "the same %ld cores, paying TLS too\n",
                o.members, o.senders, sysconf(_SC_NPROCESSORS_ONLN));
    o.quiet = true;
    struct Row {
        int threads, rooms;
        Result r;
    };
    std::vector<Row> rows;
    for (int t : counts) {
        o.threads = t;
        std::printf("relay threads %s:\n", t > 0 ? qPrintable(QString::number(t)) : "default");
        const auto [carriedRooms, r] = searchRooms(o, std::max(1, p.value(maxRooms).toInt()));
        rows.push_back({t, carriedRooms, r});
    }
    std::printf("\n== relay_load summary (service CPU from /proc/<pid>/stat; egress = bytes the "
                "service wrote to its sockets, from /proc/<pid>/io) ==\n");
    std::printf("%-8s %6s %12s %12s %14s %10s %10s\n", "threads", "rooms", "frames/s",
                "service CPU", "egress MB/CPU-s", "of AES-GCM", "p99 ms");
    for (const Row& row : rows) {
        const double perCpu =
            row.r.serviceCpu > 0 ? row.r.egressPerSecond / row.r.serviceCpu : 0;
        std::printf("%-8s %6d %12.0f %11.2fc %14.1f %9.1f%% %10.2f\n",
                    row.threads > 0 ? qPrintable(QString::number(row.threads)) : "default",
                    row.rooms, row.r.forwardedPerSecond, row.r.serviceCpu, perCpu / 1e6,
                    aes > 0 ? 100 * perCpu / aes : 0.0, row.r.p99Ms);
    }
    if (rows.size() >= 2 && rows.front().rooms > 0)
        std::printf("rooms, last count against the first: %.2fx\n",
                    double(rows.back().rooms) / rows.front().rooms);
    std::fflush(stdout);
    return 0;
}
