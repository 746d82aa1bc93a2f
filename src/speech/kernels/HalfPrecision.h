#pragma once

#include <cstddef>
#include <cstdint>

namespace plumo {

// Half precision (IEEE binary16) and bfloat16, the 16-bit forms in which the
// engine holds its weights and model files store them.

// Whether the processor converts in vectors (F16C with AVX2 and FMA); the
// functions below work everywhere, in plain code elsewhere.
bool halfPrecisionSupported();

// One value each way, rounded to nearest even.
float halfToFloat(std::uint16_t h);
std::uint16_t floatToHalf(float f);
inline float bfloat16ToFloat(std::uint16_t b) {
    const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
    float f;
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
}

// Rounds `count` floats to half precision.
void convertToHalf(const float* source, std::size_t count, std::uint16_t* target);
// Widens `count` half-precision values to floats.
void convertFromHalf(const std::uint16_t* source, std::size_t count, float* target);
// Rounds `count` bfloat16 values to half precision.
void convertBfloat16ToHalf(const std::uint16_t* source, std::size_t count, std::uint16_t* target);

// y[m] = A[m][n] · x with A in half precision, rows split over the compute pool.
void halfGemv(int m, int n, const std::uint16_t* a, const float* x, float* y);

}  // namespace plumo
