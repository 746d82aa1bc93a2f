#pragma once

#include <cstddef>
#include <cstdint>

namespace plumo {

// Half precision (IEEE binary16) and bfloat16, the 16-bit forms in which the
// engine holds its weights and model files store them.

// The functions below convert in vectors where the processor has F16C with AVX2
// and FMA (CpuFeatures::vectors()), in plain code elsewhere, to the same values.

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

// How weights are stored where they come from (a model file).
enum class WeightType { f32, f16, bf16 };

// Converts `count` stored weights to half precision (F32 and bfloat16 rounded to
// nearest even, F16 copied). False when any of them is NaN or infinite, which the
// conversion finds as it reads them: a model file that holds one is damaged.
[[nodiscard]] bool weightsToHalf(WeightType type, const void* source, std::size_t count,
                                 std::uint16_t* target);
// Whether `count` stored weights are all finite, for where another library
// converts them.
[[nodiscard]] bool finiteWeights(WeightType type, const void* source, std::size_t count);

// y[m] = A[m][n] · x with A in half precision, rows split over the compute pool.
void halfGemv(int m, int n, const std::uint16_t* a, const float* x, float* y);

}  // namespace plumo
