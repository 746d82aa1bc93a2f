#pragma once

#include <cstddef>

namespace plumo {

// Element-wise passes of the network, vectorised where the processor allows
// (AVX2 and FMA) and exact-library elsewhere. The vector forms agree with the
// library functions to a few units in the last place of a float.

// x ← x · Φ(x), the Gaussian error linear unit with the exact error function.
void geluInPlace(float* x, std::size_t count);
// Softmax of one row in place.
void softmaxInPlace(float* row, int n);
// Σ exp(x[i] - shift); entries of -∞ count as zero.
double sumOfExponentials(const float* x, int n, float shift);

}  // namespace plumo
