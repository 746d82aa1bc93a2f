#pragma once

#include <cmath>
#include <vector>

namespace plumo::test {

// Power of `frequency` in `samples` relative to the signal's total power (Goertzel):
// about 1 for a pure tone at that frequency, about 0 for one elsewhere.
inline double tonePower(const std::vector<float>& samples, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0, total = 0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(x) * x;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return total > 0 ? power / (total * static_cast<double>(samples.size()) / 2) : 0;
}

}  // namespace plumo::test
