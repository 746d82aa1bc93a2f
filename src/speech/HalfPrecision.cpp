/*
 * Converts floats to IEEE half precision and multiplies a row-major half-precision matrix by a
 * float vector. Each kernel is compiled for AVX2, FMA and F16C through a per-function target
 * attribute, so only these functions need those instructions. halfPrecisionSupported() is the
 * check to make before calling convertToHalf or halfGemv, which use the instructions
 * unconditionally. halfGemv spreads rows over the shared compute pool, and each row is an
 * independent dot product.
 */
#include "speech/HalfPrecision.h"

#include "speech/ComputePool.h"

#include <immintrin.h>

namespace plumo {

bool halfPrecisionSupported() {
    // A function-local static, so the CPU is queried once, on the first call, and never again.
    static const bool supported =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return supported;
}

namespace {

__attribute__((target("avx2,f16c"))) void convertBlock(const float* source, std::size_t count,
                                                       std::uint16_t* target) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Eight floats become eight halves per step, rounded to nearest, in one 128-bit store; the
        // scalar loop below handles the remaining 0 to 7 elements.
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), h);
    }
    for (; i < count; ++i)
        target[i] = static_cast<std::uint16_t>(_cvtss_sh(source[i], _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("avx2,fma,f16c"))) float dotHalf(const std::uint16_t* a, const float* x, int n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    // Two accumulators give two independent FMA chains. For example, n = 40 runs two 16-element
    // blocks here and leaves 8 elements for the scalar tail.
    for (; i + 16 <= n; i += 16) {
        const __m256 a0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        const __m256 a1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8)));
        s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(x + i), s0);
        s1 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(x + i + 8), s1);
    }
    alignas(32) float lanes[8];
    // Both accumulators are added lane-wise, then the eight lanes are summed. This order differs
    // from a plain loop, so results can differ in the last bits.
    _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
    float sum = 0;
    for (float v : lanes) sum += v;
    for (; i < n; ++i) sum += _cvtsh_ss(a[i]) * x[i];
    return sum;
}

}  // namespace

void convertToHalf(const float* source, std::size_t count, std::uint16_t* target) {
    convertBlock(source, count, target);
}

void halfGemv(int m, int n, const std::uint16_t* a, const float* x, float* y) {
    // Rows go out in chunks of at least 256, or an even share per thread when that is larger; for
    // example, m = 4096 on 8 threads gives chunks of 512. y must hold m floats, and a must hold
    // m*n halves.
    ComputePool::shared().run(m, std::max(256, m / ComputePool::shared().threads()), [&](int begin, int end) {
        // The row offset is computed in size_t, so r*n cannot overflow int for large matrices.
        for (int r = begin; r < end; ++r)
            y[r] = dotHalf(a + static_cast<std::size_t>(r) * static_cast<std::size_t>(n), x, n);
    });
}

}  // namespace plumo
