#include "speech/kernels/HalfPrecision.h"

#include "speech/kernels/ComputePool.h"
#include "speech/kernels/VectorMath.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace plumo {

bool halfPrecisionSupported() {
    static const bool supported = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
        return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return supported;
}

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
    if (magnitude >= 0x7f800000u)  // infinity or NaN
        return static_cast<std::uint16_t>(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0u));
    if (magnitude >= 0x477ff000u)  // rounds past the largest half
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {  // subnormal or zero in half precision
        if (magnitude < 0x33000000u)
            return sign;
        const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        const int shift = 126 - static_cast<int>(magnitude >> 23);
        const std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
        const std::uint32_t midpoint = 1u << (shift - 1);
        return static_cast<std::uint16_t>(sign |
                                          (half + (rest > midpoint || (rest == midpoint && (half & 1u)))));
    }
    const std::uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
    return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

namespace {

__attribute__((target("avx2,f16c"))) void toHalfVectors(const float* source, std::size_t count,
                                                        std::uint16_t* target) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), h);
    }
    for (; i < count; ++i) target[i] = floatToHalf(source[i]);
}

__attribute__((target("avx2,f16c"))) void fromHalfVectors(const std::uint16_t* source, std::size_t count,
                                                          float* target) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(target + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i))));
    for (; i < count; ++i) target[i] = halfToFloat(source[i]);
}

}  // namespace

void convertToHalf(const float* source, std::size_t count, std::uint16_t* target) {
    if (halfPrecisionSupported()) {
        toHalfVectors(source, count, target);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) target[i] = floatToHalf(source[i]);
}

void convertFromHalf(const std::uint16_t* source, std::size_t count, float* target) {
    if (halfPrecisionSupported()) {
        fromHalfVectors(source, count, target);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) target[i] = halfToFloat(source[i]);
}

void convertBfloat16ToHalf(const std::uint16_t* source, std::size_t count, std::uint16_t* target) {
    constexpr std::size_t kBlock = 1024;
    float block[kBlock];
    for (std::size_t first = 0; first < count; first += kBlock) {
        const std::size_t n = std::min(kBlock, count - first);
        for (std::size_t i = 0; i < n; ++i) block[i] = bfloat16ToFloat(source[first + i]);
        convertToHalf(block, n, target + first);
    }
}

void halfGemv(int m, int n, const std::uint16_t* a, const float* x, float* y) {
    ComputePool::shared().run(m, std::max(256, m / ComputePool::shared().threads()), [&](int begin, int end) {
        dotRows(a + static_cast<std::size_t>(begin) * static_cast<std::size_t>(n), end - begin, n, n, x,
                y + begin);
    });
}

}  // namespace plumo
