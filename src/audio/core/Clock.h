#pragma once

namespace pl {

// Seconds since 2001-01-01 00:00:00 UTC on the wall clock. Peer buffers stamp
// their activity with it; safe from any thread.
double now();

}  // namespace pl
