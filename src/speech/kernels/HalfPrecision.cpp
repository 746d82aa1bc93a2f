/*
 * Converts between floats and the two 16-bit forms, one value at a time with integer bit
 * arithmetic and in bulk with AVX2/F16C loops, choosing by CpuFeatures::vectors() on each call.
 * The vector loops hand their leftover tail to the scalar routines. The weight-loading paths also
 * report whether every input was finite, keeping the largest sign-cleared bit pattern in a
 * register as they go instead of testing each value. bfloat16 weights are widened exactly into a
 * stack block and then take the float path. halfGemv spreads a half-precision matrix–vector
 * product over the shared ComputePool.
 */
#include "speech/kernels/HalfPrecision.h"

#include "speech/kernels/ComputePool.h"
#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/VectorMath.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace plumo {

// Rebuilds the float's fields: the 5-bit exponent is rebiased by 112 (127 − 15) and the 10-bit
// mantissa moves up 13 bits. Example: 0x3c00 has exponent 15 and mantissa 0, which gives 127 <<
// 23, that is 1.0f.
float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal: normalise
        // A subnormal half is a normal float. The mantissa shifts until its leading one reaches
        // the implicit bit 0x400, and the exponent drops once per shift. For 0x0001 that takes ten
        // shifts and e ends at 103, giving 2^(103−127) = 2^-24.
        int e = 113;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (static_cast<std::uint32_t>(e) << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint16_t floatToHalf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    // A NaN keeps only the quiet bit 0x200, so it stays a NaN after the mantissa is cut to 10
    // bits.
    if (magnitude >= 0x7f800000u)  // infinity or NaN
        return static_cast<std::uint16_t>(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0u));
    // The bound is the midpoint between 65504, the largest half, and the next step up. A tie there
    // goes up because 65504's last mantissa bit is odd.
    if (magnitude >= 0x477ff000u)  // rounds past the largest half
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {  // subnormal or zero in half precision
        // Up to 2^-25, half the smallest subnormal, the result is a signed zero. Exactly 2^-25 is
        // a tie against an even zero.
        if (magnitude < 0x33000000u)
            return sign;
        // The implicit one is restored, and the shift puts the mantissa in units of 2^-24.
        // Exponents 102 to 112 give shifts of 24 down to 14. A round up from 0x3ff carries into
        // 0x400, which is already the smallest normal half.
        const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        const int shift = 126 - static_cast<int>(magnitude >> 23);
        const std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
        const std::uint32_t midpoint = 1u << (shift - 1);
        return static_cast<std::uint16_t>(sign |
                                          (half + (rest > midpoint || (rest == midpoint && (half & 1u)))));
    }
    // Rounds to nearest even on the 13 dropped bits: adding 0xfff plus the lowest kept bit carries
    // only past the midpoint, or at the midpoint when the kept bit is odd. Subtracting 112 << 23
    // then rebiases. Example: 1.0f (0x3f800000) ends as 0x3c00.
    const std::uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
    return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

namespace {

// The largest finite magnitudes, as bits: anything above is infinity or NaN.
constexpr std::uint32_t kLargestFloat = 0x7f7fffffu;
constexpr std::uint16_t kLargestHalf = 0x7bffu;
constexpr std::uint16_t kLargestBfloat16 = 0x7f7fu;  // the upper half of a float

bool finiteFloat(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return (bits & 0x7fffffffu) <= kLargestFloat;
}

bool finite16(std::uint16_t v, std::uint16_t largest) {
    return (v & 0x7fffu) <= largest;
}

// With kCheck, also whether every value is finite: the largest magnitude seen so
// far rides along in a register, and is compared once at the end.
template <bool kCheck>
__attribute__((target("avx2,f16c"))) bool toHalfVectors(const float* source, std::size_t count,
                                                        std::uint16_t* target) {
    // With the sign masked off, an unsigned maximum over the bit patterns orders the values by
    // magnitude.
    [[maybe_unused]] const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
    [[maybe_unused]] __m256i largest = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(source + i);
        if constexpr (kCheck)
            largest = _mm256_max_epu32(largest, _mm256_and_si256(_mm256_castps_si256(v), magnitude));
        const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), h);
    }
    // The signed compare holds because masked patterns are at most 0x7fffffff. The tail loop below
    // adds its own values to the verdict.
    bool finite = true;
    if constexpr (kCheck)
        finite = _mm256_movemask_epi8(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(kLargestFloat))) == 0;
    for (; i < count; ++i) {
        if constexpr (kCheck)
            finite = finite && finiteFloat(source[i]);
        target[i] = floatToHalf(source[i]);
    }
    return finite;
}

__attribute__((target("avx2,f16c"))) void fromHalfVectors(const std::uint16_t* source, std::size_t count,
                                                          float* target) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(target + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i))));
    for (; i < count; ++i) target[i] = halfToFloat(source[i]);
}

// Whether `count` 16-bit values have magnitudes of at most `largest`, copying them
// to `target` with kCopy.
template <bool kCopy>
__attribute__((target("avx2"))) bool scan16Vectors(const std::uint16_t* source, std::size_t count,
                                                   std::uint16_t* target, std::uint16_t largest) {
    const __m256i magnitude = _mm256_set1_epi16(0x7fff);
    __m256i seen = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        seen = _mm256_max_epu16(seen, _mm256_and_si256(v, magnitude));
        if constexpr (kCopy)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + i), v);
    }
    // Masking to 0x7fff keeps every lane non-negative, so the signed 16-bit compare against
    // `largest` orders magnitudes.
    bool finite =
        _mm256_movemask_epi8(_mm256_cmpgt_epi16(seen, _mm256_set1_epi16(static_cast<short>(largest)))) == 0;
    for (; i < count; ++i) {
        finite = finite && finite16(source[i], largest);
        if constexpr (kCopy)
            target[i] = source[i];
    }
    return finite;
}

__attribute__((target("avx2"))) bool finiteFloatVectors(const float* source, std::size_t count) {
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
    __m256i largest = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        largest = _mm256_max_epu32(
            largest,
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i)), magnitude));
    bool finite = _mm256_movemask_epi8(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(kLargestFloat))) == 0;
    for (; i < count; ++i) finite = finite && finiteFloat(source[i]);
    return finite;
}

bool vectors() {
    return cpuFeatures().vectors();
}

bool toHalf(const float* source, std::size_t count, std::uint16_t* target) {
    if (vectors())
        return toHalfVectors<true>(source, count, target);
    bool finite = true;
    for (std::size_t i = 0; i < count; ++i) {
        finite = finite && finiteFloat(source[i]);
        target[i] = floatToHalf(source[i]);
    }
    return finite;
}

bool copy16(const std::uint16_t* source, std::size_t count, std::uint16_t* target, std::uint16_t largest) {
    if (vectors())
        return scan16Vectors<true>(source, count, target, largest);
    bool finite = true;
    for (std::size_t i = 0; i < count; ++i) {
        finite = finite && finite16(source[i], largest);
        target[i] = source[i];
    }
    return finite;
}

// bfloat16 widened to floats a block at a time (exactly), then rounded as floats are.
bool bfloat16ToHalf(const std::uint16_t* source, std::size_t count, std::uint16_t* target) {
    constexpr std::size_t kBlock = 1024;
    float block[kBlock];
    bool finite = true;
    for (std::size_t first = 0; first < count; first += kBlock) {
        const std::size_t n = std::min(kBlock, count - first);
        for (std::size_t i = 0; i < n; ++i) block[i] = bfloat16ToFloat(source[first + i]);
        // toHalf comes before `&& finite` so that a non-finite block cannot short-circuit the
        // conversion of later blocks.
        finite = toHalf(block, n, target + first) && finite;
    }
    return finite;
}

}  // namespace

void convertToHalf(const float* source, std::size_t count, std::uint16_t* target) {
    if (vectors()) {
        toHalfVectors<false>(source, count, target);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) target[i] = floatToHalf(source[i]);
}

void convertFromHalf(const std::uint16_t* source, std::size_t count, float* target) {
    if (vectors()) {
        fromHalfVectors(source, count, target);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) target[i] = halfToFloat(source[i]);
}

bool weightsToHalf(WeightType type, const void* source, std::size_t count, std::uint16_t* target) {
    switch (type) {
        case WeightType::f32:
            return toHalf(static_cast<const float*>(source), count, target);
        case WeightType::f16:
            return copy16(static_cast<const std::uint16_t*>(source), count, target, kLargestHalf);
        case WeightType::bf16:
            return bfloat16ToHalf(static_cast<const std::uint16_t*>(source), count, target);
    }
    // Reached only for a value outside the three enumerators, which is reported as not finite.
    return false;
}

bool finiteWeights(WeightType type, const void* source, std::size_t count) {
    if (type == WeightType::f32) {
        const auto* floats = static_cast<const float*>(source);
        if (vectors())
            return finiteFloatVectors(floats, count);
        return std::all_of(floats, floats + count, finiteFloat);
    }
    const auto* values = static_cast<const std::uint16_t*>(source);
    // bfloat16 has the float's 8-bit exponent, so its largest finite pattern is the float's upper
    // half.
    const std::uint16_t largest = type == WeightType::f16 ? kLargestHalf : kLargestBfloat16;
    if (vectors())
        return scan16Vectors<false>(values, count, nullptr, largest);
    return std::all_of(values, values + count, [&](std::uint16_t v) { return finite16(v, largest); });
}

void halfGemv(int m, int n, const std::uint16_t* a, const float* x, float* y) {
    // The grain is at least 256 rows, or about one range per thread for larger m. Example: m =
    // 4096 on 8 threads gives grain 512 and 8 ranges, and m = 1000 gives 3 ranges. Below 512 rows
    // the caller runs everything alone.
    ComputePool::shared().run(m, std::max(256, m / ComputePool::shared().threads()), [&](int begin, int end) {
        // Each range gives dotRows the rows of A from `begin` (row stride n) and the matching
        // slice of y.
        dotRows(a + static_cast<std::size_t>(begin) * static_cast<std::size_t>(n), end - begin, n, n, x,
                y + begin);
    });
}

}  // namespace plumo
