// Rooms: audio forwarding and the traffic it is charged for.

#include <QSslSocket>
#include <QWebSocket>
#include <algorithm>

#include "Front.h"
#include "Relay.h"
#include "RoomMessages.h"
#include "RoomsInternal.h"

namespace pls {

void Rooms::onBinary(Room& room, Member& m, const QByteArray& frame) {
    m.lastSeen = clock_.elapsed();
    // Only a seated member who is not force-muted is heard, whatever the
    // client believes; and only well-formed frames are passed on.
    if (room.closing || m.seat < 0 || m.muted || !validOutboundFrame(frame)) {
        RelayCounters::add(counters_.rejected);
        return;
    }
    // Over its budget: dropped before anyone is sent (or charged for) it.
    if (!m.budget.admit(frame.size(), clock_.elapsed())) {
        RelayCounters::add(counters_.rateDropped);
        return;
    }
    // The whole WebSocket message, made once: what the relay sends is not
    // masked, so every receiver gets the same bytes, and the TLS sockets
    // share this buffer (large writes are kept by reference) until each has
    // encrypted it. Going around the WebSocket object spares a copy of the
    // frame per receiver and a separate write (and TLS record) for its
    // header; the bytes on the wire are the same.
    constexpr auto kIdBytes = static_cast<qsizetype>(wire::kSenderIdBytes);
    const qsizetype payload = frame.size() + kIdBytes;
    const qsizetype head = payload < 126 ? 2 : payload <= 0xffff ? 4 : 10;
    QByteArray out(head + payload, Qt::Uninitialized);
    char* p = out.data();
    p[0] = static_cast<char>(0x82);  // final fragment, binary
    if (payload < 126) {
        p[1] = static_cast<char>(payload);
    } else if (payload <= 0xffff) {
        p[1] = 126;
        p[2] = static_cast<char>(payload >> 8);
        p[3] = static_cast<char>(payload);
    } else {
        p[1] = 127;
        for (int i = 0; i < 8; ++i)
            p[2 + i] = static_cast<char>(static_cast<quint64>(payload) >> (56 - 8 * i));
    }
    p[head] = static_cast<char>(m.id & 0xff);
    p[head + 1] = static_cast<char>((m.id >> 8) & 0xff);
    std::copy(frame.cbegin(), frame.cend(), p + head + kIdBytes);

    // About one second of this room's audio may wait for a receiver; beyond
    // that its copies are dropped rather than queued without bound. A second
    // is counted in this frame's own length: short frames come more often.
    int senders = 0;
    for (const auto& [id, o] : room.members)
        if (o.seat >= 0 && !o.muted) ++senders;
    const qint64 samples =
        (frame.size() - qint64(wire::kOutboundHeader)) /
        wire::bytesPerSampleFrame(static_cast<uint8_t>(frame[0]));
    const qint64 perSecond = std::clamp<qint64>(
        wire::rateForIndex(static_cast<uint8_t>(frame[1])) / std::max<qint64>(samples, 1),
        wire::kFramesPerSecond, wire::kMaxFramesPerSecond);
    const qint64 limit = std::max<qint64>(64 * 1024, perSecond * payload * std::max(senders, 1));

    qint64 bytes = 0, copies = 0, slow = 0;
    for (auto& [id, o] : room.members) {
        QSslSocket* tls = o.tls;
        if (id == m.id || !o.ws || !tls || o.ws->state() != QAbstractSocket::ConnectedState ||
            Front::isDropping(o.ws))
            continue;
        if (tls->bytesToWrite() + tls->encryptedBytesToWrite() > limit) {
            ++slow;
            continue;
        }
        // Encrypted on the socket's next flush, once per turn of the event
        // loop with whatever else waits for this receiver. (Flushing here
        // would also read and dispatch the receiver's own input, re-entering
        // this function.)
        tls->write(out);
        ++copies;
        bytes += payload;
    }
    RelayCounters::add(counters_.forwarded, copies);
    if (slow) RelayCounters::add(counters_.slowDropped, slow);
    if (bytes) charge(room, bytes);
}

void Rooms::charge(Room& room, qint64 bytes) {
    Budget& b = budgets_[room.ownerAccount];
    b.remaining -= static_cast<double>(bytes);
    b.unsent += static_cast<double>(bytes);
    if (b.remaining <= 0 && !room.closing) {
        // The relay hears of this traffic before anyone hears of the end.
        reportCharges();
        scheduleClose(room.name, wire::msg::kNoQuota, QStringLiteral("房主流量已用完，房间已关闭"));
    }
}

void Rooms::reportCharges() {
    QHash<qint64, double> unsent;
    for (auto it = budgets_.begin(); it != budgets_.end(); ++it)
        if (it->unsent > 0) {
            unsent.insert(it.key(), it->unsent);
            it->unsent = 0;
        }
    if (!unsent.isEmpty()) relay_.charged(std::move(unsent));
}

void Rooms::setRemaining(const QHash<qint64, double>& remaining) {
    for (auto it = remaining.cbegin(); it != remaining.cend(); ++it)
        if (auto b = budgets_.find(it.key()); b != budgets_.end())
            b->remaining = it.value() - b->unsent;
}

}  // namespace pls
