// What shorter send frames cost: one sender (the real Sender and Relay) talks
// through the real service on loopback to one listener, at each frame length
// in turn, in real time. Prints per frame length the bytes a second on the
// wire per sender (frame, WebSocket, TLS and TCP/IP headers) and the CPU time
// per second of audio of the send thread, the transport thread and the
// service. The machine's other work shows in the CPU figures: compare runs.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QHostInfo>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "FrameCodec.h"
#include "Relay.h"
#include "RoomProtocol.h"
#include "Sender.h"
#include "ServiceFixture.h"

namespace {

constexpr int kRate = 48000;
constexpr int kCallbackFrames = 480;  // the capture hands over 10 ms at a time
constexpr double kWarmupS = 1.5;

// Bytes around one message of `n` bytes on the wire: the WebSocket frame
// header (masked from a client), a TLS 1.3 record (header, tag, type) and
// one IPv4 TCP segment with timestamps.
double overhead(std::size_t n, bool masked) {
    const double ws = 2 + (n >= 65536 ? 8 : n >= 126 ? 2 : 0) + (masked ? 4 : 0);
    return ws + (5 + 16 + 1) + (20 + 32);
}

// CPU seconds of one of this process's threads, by name; -1 when not found.
double threadCpu(const char* name) {
    const long tick = sysconf(_SC_CLK_TCK);
    for (const QString& tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + tid + "/comm");
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name) continue;
        QFile stat("/proc/self/task/" + tid + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) return -1;
        const QByteArray s = stat.readAll();
        const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
        return f.size() > 12 ? double(f[11].toLongLong() + f[12].toLongLong()) / double(tick) : -1;
    }
    return -1;
}

double processCpu(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray s = stat.readAll();
    const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
    return f.size() > 12 ? double(f[11].toLongLong() + f[12].toLongLong()) / sysconf(_SC_CLK_TCK)
                         : -1;
}

double threadClock() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Figures {
    double framesPerSecond = 0, wireUp = 0, wireDown = 0, payload = 0;
    double sendMs = 0, transportMs = 0, serviceMs = 0;
    long sent = 0, received = 0;
};

Figures measure(pltest::ServiceProcess& svc, const QString& token, int fps, double seconds) {
    const QString room = QStringLiteral("cost%1").arg(fps);
    pl::Relay relay;
    std::atomic<bool> welcomed{false};
    relay.onJSON = [&](const QJsonObject& m) {
        if (pl::messageType(m) == QLatin1String("welcome")) welcomed = true;
    };
    relay.open(pl::joinUrl({QStringLiteral("localhost:%1").arg(svc.port()), room, "pw", "Sender",
                            "alice", token, pl::deviceTag(QHostInfo::localHostName())}));
    if (!pltest::waitUntil([&] { return welcomed.load(); }, 10000)) return {};
    pltest::WsClient ear(svc.tls());
    if (!ear.open(svc.wsUrl(pltest::joinQuery(room, "pw", "ear")))) return {};
    ear.nextOf("welcome");

    pl::Sender sender;
    sender.configure(pl::kFmtI24, 1, fps);
    sender.setCaptureRate(kRate);
    std::atomic<long> sent{0};
    std::atomic<long long> up{0}, payload{0};
    std::atomic<bool> measuring{false};
    sender.setPacketSink([&](pl::Sender::Packet p) {
        relay.send(p.data(), p.size());
        if (!measuring) return;
        sent++;
        payload += static_cast<long long>(p.size());
        up += static_cast<long long>(std::lround(double(p.size()) + overhead(p.size(), true)));
    });

    std::atomic<bool> stop{false};
    double feedCpu = 0;
    // One second of the tone, made beforehand: the send thread's figure is
    // the sender's work alone.
    std::vector<float> tone(kRate);
    for (int i = 0; i < kRate; ++i) tone[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * i / kRate));
    std::thread feed([&] {
        pthread_setname_np(pthread_self(), "feed");
        long n = 0;
        auto next = std::chrono::steady_clock::now();
        const long warm = std::lround(kWarmupS * kRate / kCallbackFrames);
        double started = 0;
        for (long cb = 0; !stop; ++cb) {
            if (cb == warm) {
                started = threadClock();
                measuring = true;
            }
            const float* at = tone.data() + n;
            sender.ingest(at, at, kCallbackFrames);
            n = (n + kCallbackFrames) % kRate;
            next += std::chrono::microseconds(1'000'000 * kCallbackFrames / kRate);
            std::this_thread::sleep_until(next);
        }
        feedCpu = threadClock() - started;
    });

    long received = 0;
    long long down = 0;
    const auto drain = [&] {
        while (ear.pendingBinaries()) {
            const QByteArray b = ear.nextBinary(0);
            if (!measuring) continue;
            ++received;
            down += std::lround(double(b.size()) + overhead(std::size_t(b.size()), false));
        }
    };
    pltest::waitUntil([&] { drain(); return measuring.load(); }, 10000);
    const double relay0 = threadCpu("relay"), svc0 = processCpu(svc.pid());
    pltest::waitUntil([&] { drain(); return false; }, int(seconds * 1000));
    const double relay1 = threadCpu("relay"), svc1 = processCpu(svc.pid());
    measuring = false;
    stop = true;
    feed.join();
    pltest::waitUntil([&] { drain(); return false; }, 200);
    sender.setPacketSink(nullptr);
    relay.close();

    Figures f;
    f.sent = sent;
    f.received = received;
    f.framesPerSecond = double(sent) / seconds;
    f.payload = double(payload) / seconds;
    f.wireUp = double(up) / seconds;
    f.wireDown = double(down) / seconds;
    f.sendMs = 1000 * feedCpu / seconds;
    f.transportMs = 1000 * (relay1 - relay0) / seconds;
    f.serviceMs = 1000 * (svc1 - svc0) / seconds;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    qputenv("PL_SERVICE_BIN", PL_SERVICE_BIN);
    pltest::ServiceProcess svc({"--max-rooms-per-account", "50"});  // a room per frame length
    if (!svc.addUser("alice", "secret1") || !svc.start()) return std::puts("service failed"), 1;
    qputenv("PL_CA", svc.caFile().toUtf8());
    const QString token = svc.login("alice", "secret1").value("token").toString();

    std::printf("one sender, one listener, 24-bit stereo at 48 kHz, %.0f s per frame length\n",
                seconds);
    std::printf("wire bytes: frame + WebSocket header + TLS 1.3 record (22) + IPv4/TCP (52) per message\n");
    std::printf("CPU: ms of CPU per second of audio (send thread = Sender + hand-over to the\n"
                "transport; transport = the connection's thread; service = the whole service\n"
                "process forwarding to one listener)\n\n");
    std::printf("%8s %9s %11s %12s %14s %9s %10s %9s %10s\n", "frame", "frames/s", "payload B/s",
                "wire up B/s", "wire down B/s", "send ms", "transport", "service", "delivered");
    for (const int fps : {50, 100, 200, 400}) {
        const Figures f = measure(svc, token, fps, seconds);
        if (f.sent == 0) {
            std::printf("%6.1f ms  no call\n", 1000.0 / fps);
            return 1;
        }
        std::printf("%6.1f ms %9.1f %11.0f %12.0f %14.0f %9.2f %10.2f %9.2f %5ld/%ld\n",
                    1000.0 / fps, f.framesPerSecond, f.payload, f.wireUp, f.wireDown, f.sendMs,
                    f.transportMs, f.serviceMs, f.received, f.sent);
        std::fflush(stdout);
    }
    return 0;
}
