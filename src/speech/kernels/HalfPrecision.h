#pragma once

#include <cstddef>
#include <cstdint>

namespace plumo {

// Half-precision storage for the decoder's output projection, whose reading
// dominates the time per token. Only on processors with F16C, AVX2 and FMA.
bool halfPrecisionSupported();
// Rounds `count` floats to half precision.
void convertToHalf(const float* source, std::size_t count, std::uint16_t* target);
// y[m] = A[m][n] · x with A in half precision, rows split over the compute pool.
void halfGemv(int m, int n, const std::uint16_t* a, const float* x, float* y);

}  // namespace plumo
