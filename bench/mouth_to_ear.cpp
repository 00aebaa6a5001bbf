// Mouth-to-ear latency of a call between two `parlune` processes on one
// PipeWire graph (run under scripts/with-pipewire): clicks are played into
// client A's microphone; a two-channel probe records what A's microphone
// delivers (left) and what client B's speaker plays (right) in one
// sample-aligned stream. Runs the call once per configuration of receive
// buffer and frame length (both clients get them in their settings file
// before launch) and prints one line each: median and 90th percentile delay,
// clicks heard, and the gaps B's receive buffer reported.

#include <QCoreApplication>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "AudioGraph.h"
#include "ClientProcess.h"

namespace {

constexpr int RATE = 48000;
constexpr int CLICKS = 24;
constexpr double SPACING_S = 1.037;  // not a multiple of the 20 ms frame
constexpr double START_THRESHOLD_MS = 40;

struct Config {
    const char* buffer;  // "pl_jb"
    double frameMs;      // "pl_frame"
};
const Config CONFIGS[] = {{"fixed", 20}, {"auto", 20}, {"auto", 5}, {"auto", 2.5}};

// 48 kHz stereo 16-bit clicks: 1 ms bursts of a 3 kHz tone.
std::string writeClicks(const std::string& path) {
    const int total = static_cast<int>((CLICKS + 1.5) * SPACING_S * RATE);
    std::vector<int16_t> pcm(2 * static_cast<size_t>(total), 0);
    for (int c = 0; c < CLICKS; ++c) {
        const int at = static_cast<int>((c + 1) * SPACING_S * RATE);
        for (int i = 0; i < 48; ++i) {
            const auto v = static_cast<int16_t>(26000 * std::sin(2 * M_PI * 3000 * i / RATE));
            pcm[2 * (at + i)] = pcm[2 * (at + i) + 1] = v;
        }
    }
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(2),
        u32(RATE), u32(RATE * 4), u16(4), u16(16), f.write("data", 4), u32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    return path;
}

// Sample positions where a channel wakes from silence.
std::vector<long> onsets(const std::vector<float>& rec, int channel, float threshold) {
    std::vector<long> out;
    long quietSince = 0;
    for (long i = 0; 2 * i + 1 < static_cast<long>(rec.size()); ++i) {
        if (std::fabs(rec[2 * i + channel]) > threshold) {
            if (i - quietSince > RATE / 3) out.push_back(i);
            quietSince = i;
        }
    }
    return out;
}

bool run(const char* cmd) {
    return std::system(cmd) == 0;
}

// Underruns B's receive buffer counted, from its last self-check line
// ("… 断续N …" per member heard); -1 when it wrote none.
int underrunsLogged(const QString& log) {
    const qsizetype at = log.lastIndexOf(QStringLiteral("自检 "));
    if (at < 0) return -1;
    const QString line = log.mid(at).section('\n', 0, 0);
    static const QRegularExpression re(QStringLiteral("断续(\\d+)"));
    int sum = 0;
    for (auto it = re.globalMatch(line); it.hasNext();) sum += it.next().captured(1).toInt();
    return sum;
}

struct Result {
    QString failure;
    std::vector<double> ms;  // delay of each click heard
    std::size_t clicks = 0;
    int underruns = -1;
};

Result measure(pltest::ServiceProcess& svc, const Config& c, int index, bool& linked) {
    Result r;
    const QString room = QStringLiteral("lat%1").arg(index);
    pltest::ClientProcess a("A", "PL Mic", "PL Speaker"), b("B", "PL Mic 2", "PL Speaker 2");
    for (pltest::ClientProcess* p : {&a, &b}) {
        p->set("pl_jb", c.buffer);
        p->set("pl_frame", c.frameMs);
    }
    if (!a.start(svc, {"PL_USER=alice", "PL_PASS=secret1", "PL_AUTO=1", "PL_ROOM=" + room,
                       "PL_PW=pw"}) ||
        !a.waitLog("status 通话中"))
        return r.failure = "client A did not start its call", r;
    if (!b.start(svc, {"PL_ROOM=" + room, "PL_PW=pw", "PL_START=1"}) || !b.waitLog("status 通话中"))
        return r.failure = "client B did not join", r;
    pltest::waitUntil([] { return false; }, 1500);  // both receive buffers settle

    if (!linked && (!run("pw-link pl_mic:capture_FL pl_probe:playback_FL") ||
                    !run("pw-link pl_speaker2:monitor_FL pl_probe:playback_FR")))
        return r.failure = "could not link the probe", r;
    linked = true;
    pltest::SinkRecorder probe("pl_probe", "probe.raw");
    probe.start();
    pltest::waitUntil([] { return false; }, 500);
    const pid_t player = pltest::play(writeClicks(pltest::env("XDG_RUNTIME_DIR") + "/clicks.wav"),
                                      pltest::env("PL_PW_MIC_FEED"));
    pltest::waitUntil([] { return false; }, static_cast<int>((CLICKS + 2) * SPACING_S * 1000));
    pltest::end(player);
    const std::vector<float> rec = probe.stop();
    r.underruns = underrunsLogged(b.log());

    const std::vector<long> sent = onsets(rec, 0, 0.2f), heard = onsets(rec, 1, 0.2f);
    r.clicks = sent.size();
    for (long s : sent) {
        const auto h = std::lower_bound(heard.begin(), heard.end(), s);
        if (h != heard.end() && *h - s < RATE / 2) r.ms.push_back((*h - s) * 1000.0 / RATE);
    }
    std::sort(r.ms.begin(), r.ms.end());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qputenv("PL_SERVICE_BIN", PL_SERVICE_BIN);
    const QString quantum = qEnvironmentVariable("PIPEWIRE_LATENCY", "256/48000");
    qputenv("PIPEWIRE_LATENCY", quantum.toUtf8());
    const double q = quantum.section('/', 0, 0).toDouble() * 1000.0 /
                     std::max(1.0, quantum.section('/', 1, 1).toDouble());

    pltest::ServiceProcess svc({"--max-rooms-per-account", "50"});
    if (!svc.start() || !svc.addUser("alice", "secret1")) return std::puts("service failed"), 1;
    std::printf("mouth-to-ear, %d clicks per configuration (24-bit, 48 kHz, quantum %s = %.1f ms)\n",
                CLICKS, quantum.toUtf8().constData(), q);
    std::printf("%-7s %8s %10s %8s %8s %8s %7s %10s\n", "buffer", "frame", "median ms", "p90 ms",
                "min ms", "max ms", "heard", "underruns");
    bool linked = false;
    int failed = 0;
    for (std::size_t i = 0; i < std::size(CONFIGS); ++i) {
        const Config& c = CONFIGS[i];
        const Result r = measure(svc, c, static_cast<int>(i), linked);
        if (!r.failure.isEmpty() || r.ms.empty()) {
            std::printf("%-7s %5.1f ms  %s\n", c.buffer, c.frameMs,
                        r.failure.isEmpty() ? "no click was heard" : qPrintable(r.failure));
            ++failed;
            continue;
        }
        const auto at = [&](double share) {
            return r.ms[std::min(r.ms.size() - 1, static_cast<size_t>(r.ms.size() * share))];
        };
        const QString underruns = r.underruns < 0 ? "?" : QString::number(r.underruns);
        std::printf("%-7s %5.1f ms %10.1f %8.1f %8.1f %8.1f %3zu/%-3zu %10s\n", c.buffer, c.frameMs,
                    at(0.5), at(0.9), r.ms.front(), r.ms.back(), r.ms.size(), r.clicks,
                    qPrintable(underruns));
        std::fflush(stdout);
    }
    // A's capture hands over whole quanta; B's playback renders a quantum ahead.
    std::printf("design floor of the fixed buffer: frame + %.0f ms start threshold + 2 quanta "
                "(%.1f ms at 20 ms frames)\n",
                START_THRESHOLD_MS, 20 + START_THRESHOLD_MS + 2 * q);
    std::printf("underruns: B's receive buffer, from its last self-check line\n");
    return failed ? 1 : 0;
}
