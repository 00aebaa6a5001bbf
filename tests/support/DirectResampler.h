#pragma once

// Reference converter for tests and benchmarks: the windowed-sinc algorithm
// evaluated literally, one sine and one cosine per tap, no caching. The
// production converter must match its frame counts and positions exactly and
// its samples to within 1e-6.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace pltest {

class DirectResampler {
public:
    DirectResampler(int64_t inRate, int64_t outRate)
        : inRate(inRate),
          outRate(outRate),
          ratio(static_cast<double>(inRate) / static_cast<double>(outRate)),
          fc(std::min(static_cast<double>(outRate) / static_cast<double>(inRate), 1.0) * 0.5 *
             0.96) {}

    // With compute = false the positions and history advance exactly as usual
    // but every output is 0: lets a test reach a far point of a stream cheaply.
    std::vector<float> process(const std::vector<float>& input, bool compute = true) {
        if (inRate == outRate) return input;
        if (input.empty()) return input;
        const std::size_t n = input.size() / 2;
        for (std::size_t i = 0; i < n; ++i) {
            bl.push_back(input[2 * i]);
            br.push_back(input[2 * i + 1]);
        }
        std::vector<float> out;
        out.reserve(2 * (static_cast<std::size_t>(static_cast<double>(n) * outRate / inRate) + 2));
        const double m = static_cast<double>(bl.size());
        while (pos + half < m) {
            double sumL = 0, sumR = 0, sumW = 0;
            if (compute) {
                const auto i0 = static_cast<int64_t>(std::floor(pos));
                for (int64_t j = i0 - 32; j <= i0 + 32; ++j) {
                    if (j < 0 || static_cast<double>(j) >= m) continue;
                    const double w = c(pos - static_cast<double>(j));
                    sumL += w * bl[static_cast<std::size_t>(j)];
                    sumR += w * br[static_cast<std::size_t>(j)];
                    sumW += w;
                }
            }
            if (sumW != 0) {
                out.push_back(static_cast<float>(sumL / sumW));
                out.push_back(static_cast<float>(sumR / sumW));
            } else {
                out.push_back(static_cast<float>(sumL));
                out.push_back(static_cast<float>(sumR));
            }
            pos += ratio;
        }
        const int64_t drop = static_cast<int64_t>(std::floor(pos)) - 32;
        if (drop > 0) {
            bl.erase(bl.begin(), bl.begin() + drop);
            br.erase(br.begin(), br.begin() + drop);
            pos -= static_cast<double>(drop);
        }
        return out;
    }

    double c(double x) const {
        const double pi = std::numbers::pi;
        const double t = 2 * fc * x;
        const double s = std::fabs(t) < 1e-9 ? 1.0 : std::sin(pi * t) / (pi * t);
        return 2 * fc * s * (0.5 + 0.5 * std::cos(pi * x / half));
    }

    const int64_t inRate, outRate;
    const double ratio;
    const double half = 32;
    const double fc;
    std::vector<float> bl, br;
    double pos = 0;
};

}  // namespace pltest
