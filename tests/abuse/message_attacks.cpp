// Attacks through messages: members that never read, oversized and malformed
// input of every kind, and a seated guest flooding frames.

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QtEndian>

#include "AbuseSuite.h"

namespace abuse {
namespace {

using pltest::joinQuery;

// A PNG just under the avatar limit: noise does not compress.
QString noisyAvatar() {
    // Size follows from the pixels: 285 x 285 x 3 is 243,675 bytes, and since noise stays about
    // that size in a PNG, the base64 text comes to roughly 325,000 characters. A larger side
    // raises this quadratically.
    QImage img(285, 285, QImage::Format_RGB888);
    // QImage pads each row to a multiple of four bytes, so 855 bytes of pixels take 856, which is
    // exactly 214 random words. Filling by row keeps within that padding, which is not saved.
    for (int y = 0; y < img.height(); ++y)
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(img.scanLine(y)),
                                              img.bytesPerLine() / 4);
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return QString::fromLatin1(buf.data().toBase64());
}

// Joins `count` masked, final frames into one buffer, so a whole batch goes out in a single
// sendRaw(). `payload` gets the frame's index, which lets a batch cycle through different
// contents.
QByteArray repeatedFrames(int count, int opcode, const std::function<QByteArray(int)>& payload) {
    QByteArray out;
    for (int i = 0; i < count; ++i) out += RawPeer::frame(opcode, payload(i));
    return out;
}

}  // namespace

// Members who join a room and never read, while the room's owner (with a
// large avatar) joins again and again; and account sockets that ask for the
// avatar presets thousands of times without reading the answers.
TEST_F(AbuseSuite, SlowReaders) {
    constexpr int kSilentMembers = 15, kRejoins = 300, kParallelRejoins = 4;
    constexpr int kPresetSockets = 20, kPresetRequests = 3000;
    {
        // The avatar is stored over a short-lived account socket before begin(), and the ok answer
        // is awaited so that the owner joins with it already set.
        pltest::WsClient account(tls());
        ASSERT_TRUE(account.open(service().wsUrl("auth=1")));
        account.send({{"t", "setav"}, {"token", token("slowowner")}, {"img", noisyAvatar()}});
        ASSERT_EQ(account.next(15000).value("t").toString(), "ok") << "the avatar was refused";
        account.close();
    }
    // Kept in a variable because the re-joins below use the same account, token and device as the
    // owner who is already in the room.
    const QString ownerQuery =
        joinQuery("slow", "slow-pw", {}, "slowowner", token("slowowner"), "slow-dev");
    begin("slow readers");
    std::unique_ptr<RawPeer> owner = joinRoom(attacker(3, 0), ownerQuery);
    ASSERT_TRUE(owner) << "the owner could not open the room";

    std::vector<std::unique_ptr<RawPeer>> silent, askers, rejoiners;
    for (int i = 0; i < kSilentMembers; ++i) {
        auto p = std::make_unique<RawPeer>(tls(), attacker(3, 1 + i % 3), port());
        // Set before the connection starts, so the limit holds from the first bytes received.
        p->limitReading(16 * 1024);
        p->startWebSocket(joinPath(joinQuery("slow", "slow-pw", QStringLiteral("静%1").arg(i))));
        silent.push_back(std::move(p));
    }
    // A member counts as settled once it has an HTTP status or is closed. The wait may also simply
    // run out, so the number that really joined is taken afterwards from the 101 answers.
    pltest::waitUntil(
        [&] {
            return std::all_of(silent.begin(), silent.end(),
                               [](const auto& p) { return p->httpStatus() != 0 || p->closed(); });
        },
        20000);
    const auto silentJoined = std::count_if(silent.begin(), silent.end(),
                                            [](const auto& p) { return p->httpStatus() == 101; });

    // The batch is built once and shared by the sockets: 20 of them times 3,000 requests makes
    // 60,000 if all get upgraded.
    const QByteArray presets =
        repeatedFrames(kPresetRequests, 0x1, [](int) { return QByteArray(R"({"t":"presets"})"); });
    for (int i = 0; i < kPresetSockets; ++i) {
        auto p = std::make_unique<RawPeer>(tls(), attacker(3, 10 + i % 4), port());
        p->limitReading(16 * 1024);
        p->startWebSocket("/ws?auth=1");
        askers.push_back(std::move(p));
    }
    // One flag per asker, so the batch goes out once, and only after the upgrade; frames written
    // earlier would land in the middle of the HTTP exchange.
    std::vector<bool> asked(kPresetSockets, false);

    int rejoinsStarted = 0, rejoinsWelcomed = 0;
    QElapsedTimer clock;
    clock.start();
    // Ends early only when 300 welcomes have come and the last re-joiner is gone. A re-join that
    // ends without a welcome is not replaced, so with 299 welcomes the loop runs its full 25
    // seconds and the expectation at the end fails.
    while (clock.elapsed() < 25000 && (rejoinsWelcomed < kRejoins || !rejoiners.empty())) {
        for (int i = 0; i < kPresetSockets; ++i)
            if (!asked[i] && askers[i]->state() == RawPeer::State::Upgraded) {
                askers[i]->sendRaw(presets);
                asked[i] = true;
            }
        // Closed peers are destroyed here and not in onMessage, where the peer would be deleting
        // the very callback that is running.
        std::erase_if(rejoiners, [](const auto& p) { return p->closed(); });
        while (rejoinsStarted < kRejoins && int(rejoiners.size()) < kParallelRejoins) {
            auto p = std::make_unique<RawPeer>(tls(), attacker(3, 20), port());
            // The unique_ptr is moved into the vector below, but the peer itself stays where it
            // is, so the raw pointer holds for as long as the callback does.
            RawPeer* raw = p.get();
            p->onMessage = [raw, &rejoinsWelcomed](int opcode, const QByteArray& m) {
                if (opcode == 1 && m.contains(R"("t":"welcome")")) {
                    ++rejoinsWelcomed;
                    raw->abort();
                }
            };
            p->startWebSocket(joinPath(ownerQuery));
            rejoiners.push_back(std::move(p));
            ++rejoinsStarted;
        }
        pump(10);
    }
    // A peer that does not read cannot see its connection end: look now.
    for (auto& p : silent) p->resumeReading();
    // The closes made meanwhile only show once the event loop has run, so the counting waits a
    // second.
    pump(1000);
    const auto silentCut = std::count_if(silent.begin(), silent.end(),
                                         [](const auto& p) { return p->closedByPeer(); });
    const auto askersCut = std::count_if(askers.begin(), askers.end(),
                                         [](const auto& p) { return p->closedByPeer(); });
    const auto asking = std::count(asked.begin(), asked.end(), true);
    rejoiners.clear();
    silent.clear();
    askers.clear();
    owner.reset();
    end({{"silent_members", silentJoined},
         {"silent_cut_by_service", silentCut},
         {"rejoins", rejoinsWelcomed},
         {"preset_requests", asking * kPresetRequests},
         {"preset_sockets_cut", askersCut}});
    EXPECT_EQ(rejoinsWelcomed, kRejoins) << "re-joins stopped being answered";
}

namespace {

// Decides how the connection is opened and when it is ready: Room and Account must reach Upgraded,
// Http only Open.
enum class Via { Room, Account, Http };

struct Misuse {
    const char* name;
    Via via;
    QByteArray bytes;        // sent at once when the connection is ready
    int trickle = 0;         // then this many one-byte records
    bool mustClose = false;  // the service has to end the connection
};

// `extra` is either empty or whole header lines, each ending in CRLF. The CRLF added here is then
// the blank line that ends the head; without it the service would go on waiting for headers.
QByteArray httpHead(const QByteArray& method, const QByteArray& path, const QByteArray& extra) {
    return method + ' ' + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

std::vector<Misuse> misuses() {
    const QByteArray big(1536 * 1024, 'a');
    // A final binary frame with the mask bit and length code 127, which means that the real length
    // follows as eight big-endian bytes.
    QByteArray hugeClaim = "\x82\xff";
    char n[8];
    // 2^62 leaves the top bit clear, as WebSocket requires, so the length is well formed but
    // absurd. Only 1,000 payload bytes follow the four mask bytes.
    qToBigEndian<quint64>(quint64(1) << 62, n);
    hugeClaim += QByteArray(n, 8) + QByteArray(4, '\x11') + QByteArray(1000, 'z');
    // One binary frame without FIN and 255 continuations of 8,192 bytes make 256 x 8,192 = 2 MiB.
    // Each frame is small; only the assembled message is large. FIN is set on the last, at i ==
    // 254.
    QByteArray fragments = RawPeer::frame(0x2, QByteArray(8192, 'f'), true, false);
    for (int i = 0; i < 255; ++i)
        fragments += RawPeer::frame(0x0, QByteArray(8192, 'f'), true, i == 254);
    const QByteArray broken = repeatedFrames(2000, 0x1, [](int i) {
        static const char* const kinds[] = {
            R"({"t":)", "[[[[", "\xff\xfe", R"({"t":"ctl","id":)", R"({"t":"kick","id":1e999})",
            "null"};
        return QByteArray(kinds[i % 6]);
    });
    // The lengths are given explicitly because these payloads contain zero bytes, at which a plain
    // C string would end.
    const QByteArray badFrames = repeatedFrames(2000, 0x2, [](int i) {
        switch (i % 4) {
            case 0:
                return QByteArray("\x09\x09\x00\x00", 4);  // unknown format
            case 1:
                return QByteArray("\x00\x01\x00\x00\x00", 5);  // partial sample frame
            case 2:
                return QByteArray(1, '\0');  // no rate
            default:
                return QByteArray("\x00\x07", 2) + QByteArray(64, '\0');  // unknown rate
        }
    });
    // 2,000 lines averaging over 33 bytes take the head past 64 KiB.
    QByteArray padding;
    for (int i = 0; i < 2000; ++i)
        padding += "X-Pad-" + QByteArray::number(i) + ": aaaaaaaaaaaaaaaaaaaaaaa\r\n";
    const qint64 body = 1024 * 1024;
    const int tail = 20000;
    // Announces the full 1,048,576 bytes but carries 1,028,576; the other 20,000 come as single
    // bytes from the trickle, so the request is complete only with the last of them.
    const QByteArray slowBody =
        httpHead("POST", "/morvex/api/login",
                 "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body) +
                     "\r\n") +
        QByteArray(body - tail, '{');
    // Rows that leave out the last two fields have no trickle and need not be cut: they only have
    // to be accepted, and how many were closed is reported.
    return {
        {"room_text_1.5MiB", Via::Room, RawPeer::frame(0x1, big), 0, true},
        {"room_binary_1.5MiB", Via::Room, RawPeer::frame(0x2, big), 0, true},
        {"room_2MiB_in_fragments", Via::Room, fragments, 0, true},
        {"room_frame_claims_2^62", Via::Room, hugeClaim, 0, true},
        {"room_broken_json_x2000", Via::Room, broken},
        {"room_invalid_frames_x2000", Via::Room, badFrames},
        {"room_unmasked_frame", Via::Room,
         RawPeer::frame(0x2, QByteArray("\x00\x01", 2) + QByteArray(3840, '\0'), false)},
        {"room_200B_ping", Via::Room, RawPeer::frame(0x9, QByteArray(200, 'p'))},
        {"room_reserved_opcode", Via::Room, RawPeer::frame(0x3, "x")},
        {"account_text_1.5MiB", Via::Account, RawPeer::frame(0x1, big), 0, true},
        {"account_broken_json_x2000", Via::Account, broken},
        {"account_deep_json", Via::Account, RawPeer::frame(0x1, QByteArray(100000, '['))},
        {"account_avatar_not_base64", Via::Account,
         RawPeer::frame(0x1,
                        R"({"t":"setav","token":"x","img":")" + QByteArray(300000, '!') + R"("})")},
        {"http_head_64KiB", Via::Http, httpHead("GET", "/status", padding), 0, true},
        {"http_body_claims_1TB", Via::Http,
         httpHead("POST", "/morvex/api/login", "Content-Length: 1099511627776\r\n"), 0, true},
        {"http_negative_length", Via::Http,
         httpHead("POST", "/morvex/api/login", "Content-Length: -5\r\n"), 0, true},
        {"http_garbage_head", Via::Http, QByteArray("\x01\x02 \xff\xfe\r\n\r\n", 9), 0, true},
        {"http_1MiB_broken_json", Via::Http,
         httpHead("POST", "/morvex/api/login",
                  "Content-Length: " + QByteArray::number(body) + "\r\n") +
             QByteArray(body, '['),
         0, true},
        {"http_1MiB_tail_in_1B_records", Via::Http, slowBody, tail, true},
    };
}

}  // namespace

// Oversized and malformed input on each kind of connection, several copies
// of each at once (fewer in the room, which holds at most 20 members).
TEST_F(AbuseSuite, OversizedAndMalformed) {
    // Nine room cases with two copies each, plus the owner, make 19 of the 20 places. One more
    // room case would need 21, and the surplus joins could be refused.
    auto copies = [](const Misuse& m) { return m.via == Via::Room ? 2 : 4; };
    std::unique_ptr<RawPeer> owner =
        joinRoom(attacker(4, 0),
                 joinQuery("junk", "junk-pw", {}, "junkowner", token("junkowner"), "junk-dev"));
    ASSERT_TRUE(owner) << "the owner could not open the room";
    // Each Run points into this vector, so it must stay unchanged and outlive the runs.
    const std::vector<Misuse> cases = misuses();
    struct Run {
        const Misuse* what;
        std::unique_ptr<RawPeer> peer;
        bool sent = false;
        // Carried over from turn to turn: at 400 a turn, 20,000 records need at least 50 turns,
        // and the other runs get served in between.
        int trickled = 0;
    };
    begin("oversized and malformed");
    std::vector<Run> runs;
    // Counts across all cases: it spreads the peers over eight addresses, and after its increment
    // it gives each room guest a different name.
    int n = 0;
    for (const Misuse& m : cases)
        for (int c = 0; c < copies(m); ++c) {
            auto p = std::make_unique<RawPeer>(tls(), attacker(4, 1 + n++ % 8), port());
            if (m.via == Via::Room)
                p->startWebSocket(
                    joinPath(joinQuery("junk", "junk-pw", QStringLiteral("杂%1").arg(n))));
            else if (m.via == Via::Account)
                p->startWebSocket("/ws?auth=1");
            else
                p->start(true);
            runs.push_back({&m, std::move(p)});
        }
    // A peer that closes before this state never becomes ready, so its `sent` stays false and the
    // check below reports it as not accepted.
    auto ready = [](const Run& r) {
        return r.peer->state() ==
               (r.what->via == Via::Http ? RawPeer::State::Open : RawPeer::State::Upgraded);
    };
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        bool busy = false;
        for (Run& r : runs) {
            if (!r.sent && ready(r)) {
                r.peer->sendRaw(r.what->bytes);
                r.sent = true;
            }
            // One byte per record, a few hundred per turn, as fast as the
            // socket takes them.
            for (int i = 0; r.sent && r.trickled < r.what->trickle && i < 400 && !r.peer->closed();
                 ++i, ++r.trickled)
                r.peer->sendRaw("{");
            // A closed peer is finished. An open one holds the loop while it has something to
            // send, or until the service ends it if the case demands that; a single kept
            // connection therefore costs the full 30 seconds.
            const bool waiting =
                !r.peer->closed() && (!r.sent || r.trickled < r.what->trickle || r.what->mustClose);
            busy = busy || waiting;
        }
        if (!busy) break;
        pump(5);
    }
    Counts counts;
    for (const Misuse& m : cases) {
        int cut = 0, sent = 0;
        for (const Run& r : runs)
            if (r.what == &m) {
                sent += r.sent;
                // The test itself closes no peer before this point, so the count is of connections
                // that ended under the input.
                cut += r.peer->closed();
            }
        counts.push_back({m.name, cut});
        EXPECT_EQ(sent, copies(m)) << m.name << ": the connection was not even accepted";
        if (m.mustClose) {
            EXPECT_EQ(cut, copies(m)) << m.name << ": the service kept the connection";
        }
    }
    runs.clear();
    owner.reset();
    end(counts);
}

// A seated guest in another room sends the largest frames as fast as it can.
TEST_F(AbuseSuite, FrameFlood) {
    constexpr int kSeconds = 10;
    std::unique_ptr<RawPeer> owner =
        joinRoom(attacker(5, 0),
                 joinQuery("flood", "flood-pw", {}, "flooder", token("flooder"), "flood-dev"));
    ASSERT_TRUE(owner) << "the owner could not open the room";
    qint64 heard = 0;
    // Adds one for a binary message and nothing for text, so room notices do not count as audio.
    owner->onMessage = [&heard](int opcode, const QByteArray&) { heard += opcode == 2; };
    std::unique_ptr<RawPeer> guest =
        joinRoom(attacker(5, 1), joinQuery("flood", "flood-pw", "洪水"));
    ASSERT_TRUE(guest) << "the guest could not join";

    // 16-bit stereo at 48 kHz, as many sample frames as the largest frame holds.
    QByteArray frame(2 + 8191 * 4, '\x55');
    // Two header bytes and 8,191 sample frames of four bytes make 32,766 bytes. Played at 48 kHz,
    // that would be about six frames a second, far below what the flood sends.
    frame[0] = 0;
    frame[1] = 1;
    // Encoded and masked once, so the loop spends its time on sending.
    const QByteArray wire = RawPeer::frame(0x2, frame);
    begin("frame flood");
    qint64 sent = 0;
    QElapsedTimer clock;
    clock.start();
    // Kept just ahead of what the socket takes, so the service sees a steady
    // stream at its own reading speed and this process holds little.
    while (clock.elapsed() < kSeconds * 1000 && !guest->closed()) {
        while (guest->unsent() < 512 * 1024 && guest->sendRaw(wire)) ++sent;
        // Lets the socket drain, the owner's messages arrive and a cut be noticed; without it
        // `unsent` would stay high and closed() would not change. From empty, the inner loop
        // queues about 16 frames before it stops here.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    // Read before the guest is destroyed, and before this side ends the connection itself.
    const bool guestCut = guest->closed();
    guest.reset();
    // Gives frames still on their way half a second to reach the owner.
    pump(500);
    owner->onMessage = nullptr;
    owner.reset();
    // The rate is over the planned ten seconds: 400 frames sent before a cut at four seconds are
    // listed as 40 a second.
    end({{"frames_sent", sent},
         {"frames_per_s", sent / kSeconds},
         {"frames_heard_by_owner", heard},
         {"flooder_cut", guestCut}});
}

}  // namespace abuse
