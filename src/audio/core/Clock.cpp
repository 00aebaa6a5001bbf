#include "Clock.h"

#include <chrono>

namespace pl {

namespace {
// 2001-01-01T00:00:00Z in Unix seconds.
constexpr double kReferenceEpoch = 978307200.0;
}  // namespace

double now() {
    using namespace std::chrono;
    const auto since1970 = duration<double>(system_clock::now().time_since_epoch());
    return since1970.count() - kReferenceEpoch;
}

}  // namespace pl
