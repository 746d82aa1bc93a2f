#pragma once

#include <cstddef>
#include <cstdint>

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

// The single-row products of decoding, where each weight is read once and memory
// speed decides: AVX-512, AVX2/FMA or plain loops, by what the processor has.
//
// y[r] = scale · Σ_i a[r · stride + i] · x[i] for r in [0, rows), plus bias[r]
// when given, added to what y[r] holds with `accumulate`.
void dotRows(const float* a, int rows, int columns, long stride, const float* x, float* y, float scale = 1.0f,
             const float* bias = nullptr, bool accumulate = false);
// The same with half-precision weights (IEEE binary16), widened to floats as
// they are read; the sums are floats.
void dotRows(const std::uint16_t* a, int rows, int columns, long stride, const float* x, float* y,
             float scale = 1.0f, const float* bias = nullptr, bool accumulate = false);
// y[i] = Σ_r w[r] · a[r · stride + i] for i in [0, columns).
void weightedRowSum(const float* a, int rows, int columns, long stride, const float* w, float* y);
// The same with half-precision rows.
void weightedRowSum(const std::uint16_t* a, int rows, int columns, long stride, const float* w, float* y);

}  // namespace plumo
