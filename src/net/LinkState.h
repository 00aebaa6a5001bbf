#pragma once

namespace pl {

// Where the room connection stands, as the transport reports it. The words
// shown for it are the application's business.
enum class LinkState {
    Connecting,    // a connection is being opened
    Connected,     // the room accepted it (its "welcome" arrived)
    Dropped,       // it failed or the service ended it
    Closed,        // the owner ended it; nothing reconnects
    Reconnecting,  // an armed reconnect attempt starts
};

struct LinkStatus {
    LinkState state = LinkState::Closed;
    // Dropped: the reconnect attempt now armed (1 for the first), 0 when none
    // follows. Reconnecting: the attempt that starts.
    int attempt = 0;
    // The armed attempt's delay in seconds (Dropped: still to wait,
    // Reconnecting: waited).
    double delaySeconds = 0;

    bool operator==(const LinkStatus&) const = default;
};

}  // namespace pl
