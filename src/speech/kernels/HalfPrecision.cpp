#include "speech/kernels/HalfPrecision.h"

#include "speech/kernels/ComputePool.h"

#include <cpuid.h>
#include <immintrin.h>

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

namespace {

__attribute__((target("avx2,f16c"))) void convertBlock(const float* source, std::size_t count,
                                                       std::uint16_t* target) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), h);
    }
    if (i < count) {  // the last few through a zero-padded block of eight
        float in[8] = {};
        std::uint16_t out[8];
        std::memcpy(in, source + i, (count - i) * sizeof(float));
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), h);
        std::memcpy(target + i, out, (count - i) * sizeof(std::uint16_t));
    }
}

__attribute__((target("avx2,fma,f16c"))) float dotHalf(const std::uint16_t* a, const float* x, int n) {
    __m256 sum8 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 weights = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        sum8 = _mm256_fmadd_ps(weights, _mm256_loadu_ps(x + i), sum8);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum8);
    float sum = 0;
    for (float v : lanes) sum += v;
    if (i < n) {  // the last few through a zero-padded block of eight
        std::uint16_t half[8] = {};
        std::memcpy(half, a + i, static_cast<std::size_t>(n - i) * sizeof(std::uint16_t));
        _mm256_store_ps(lanes, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half))));
        for (int k = 0; k < n - i; ++k) sum += lanes[k] * x[i + k];
    }
    return sum;
}

}  // namespace

void convertToHalf(const float* source, std::size_t count, std::uint16_t* target) {
    convertBlock(source, count, target);
}

void halfGemv(int m, int n, const std::uint16_t* a, const float* x, float* y) {
    ComputePool::shared().run(m, std::max(256, m / ComputePool::shared().threads()), [&](int begin, int end) {
        for (int r = begin; r < end; ++r)
            y[r] = dotHalf(a + static_cast<std::size_t>(r) * static_cast<std::size_t>(n), x, n);
    });
}

}  // namespace plumo
