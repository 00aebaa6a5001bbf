#include "DriftResampler.h"

#include <array>
#include <cmath>
#include <cstring>

namespace pl {

namespace {

constexpr double kBeta = 8.0;     // Kaiser window: about 80 dB of stop band
constexpr double kCutoff = 0.92;  // of the Nyquist frequency: room for steps up to ~1.05

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < 1e-12 * sum) break;
    }
    return sum;
}

// Row p holds the weights of the taps -kHalf+1 .. kHalf for an output that
// lies p / kPhases of a sample past tap 0; one extra row closes the range.
struct Table {
    static constexpr int kRows = DriftResampler::kPhases + 1;
    std::array<std::array<float, DriftResampler::kTaps>, kRows> w;

    Table() {
        const double i0b = besselI0(kBeta);
        for (int p = 0; p < kRows; ++p) {
            const double frac = static_cast<double>(p) / DriftResampler::kPhases;
            double row[DriftResampler::kTaps];
            double sum = 0.0;
            for (int t = 0; t < DriftResampler::kTaps; ++t) {
                const double x = (t - (DriftResampler::kHalf - 1)) - frac;
                const double u = x / DriftResampler::kHalf;
                const double win = std::fabs(u) >= 1.0 ? 0.0 : besselI0(kBeta * std::sqrt(1 - u * u)) / i0b;
                const double s = x == 0.0 ? 1.0 : std::sin(M_PI * kCutoff * x) / (M_PI * kCutoff * x);
                row[t] = s * win;
                sum += row[t];
            }
            for (int t = 0; t < DriftResampler::kTaps; ++t) w[p][t] = static_cast<float>(row[t] / sum);
        }
    }
};

const Table& table() {
    static const Table t;
    return t;
}

}  // namespace

DriftResampler::DriftResampler() {
    (void)table();  // built here, never on a hot path
    l_.reserve(8192);
    r_.reserve(8192);
    reset();
}

void DriftResampler::reset() {
    l_.assign(kHalf - 1, 0.0f);
    r_.assign(kHalf - 1, 0.0f);
    size_ = l_.size();
    pos_ = static_cast<double>(kHalf - 1);
}

void DriftResampler::process(const float* in, std::size_t count, std::vector<float>& out) {
    const std::size_t n = count / 2;
    l_.resize(size_ + n);
    r_.resize(size_ + n);
    for (std::size_t i = 0; i < n; ++i) {
        l_[size_ + i] = in[2 * i];
        r_[size_ + i] = in[2 * i + 1];
    }
    size_ += n;

    const Table& t = table();
    const float* l = l_.data();
    const float* r = r_.data();
    // An output at position pos needs taps up to floor(pos) + kHalf.
    while (static_cast<std::size_t>(pos_) + kHalf < size_) {
        const auto base = static_cast<std::size_t>(pos_);
        const double phase = (pos_ - static_cast<double>(base)) * kPhases;
        const auto row = static_cast<int>(phase);
        const auto mix = static_cast<float>(phase - row);
        const float* w0 = t.w[row].data();
        const float* w1 = t.w[row + 1].data();
        const float* xl = l + base - (kHalf - 1);
        const float* xr = r + base - (kHalf - 1);
        float sl = 0.0f, sr = 0.0f;
        for (int k = 0; k < kTaps; ++k) {
            const float w = w0[k] + mix * (w1[k] - w0[k]);
            sl += w * xl[k];
            sr += w * xr[k];
        }
        out.push_back(sl);
        out.push_back(sr);
        pos_ += step_;
    }

    // Keep kHalf - 1 samples before the next position, drop the rest.
    const auto keepFrom = static_cast<std::size_t>(pos_) - (kHalf - 1);
    if (keepFrom > 0 && keepFrom <= size_) {
        const std::size_t left = size_ - keepFrom;
        std::memmove(l_.data(), l_.data() + keepFrom, left * sizeof(float));
        std::memmove(r_.data(), r_.data() + keepFrom, left * sizeof(float));
        size_ = left;
        l_.resize(size_);
        r_.resize(size_);
        pos_ -= static_cast<double>(keepFrom);
    }
}

}  // namespace pl
