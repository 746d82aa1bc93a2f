#pragma once

// The engine's vector kernels, each written once over a small traits struct per
// instruction set (vector type, width, load, store, fused multiply-add, reduce).
// A fix to a kernel lands once; a new instruction set is one more traits struct.
//
// Only the translation units built for an instruction set include this file
// (`*Avx2.cpp` with -mavx2 -mfma, `*Avx512.cpp` with -mavx512f, see
// src/CMakeLists.txt), and their functions run only after a run-time check of
// the processor. Each traits struct exists only where the compiler targets it.
// Everything here has internal linkage, and those files call no inline
// function of another header on floats, so that no vector-encoded copy of a
// shared inline function can reach the rest of the program through the linker.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace plumo::simd {
namespace {

#if defined(__AVX2__)
// Sum of the eight lanes, pairwise: (0+4, 1+5, 2+6, 3+7), then halves again.
inline float horizontalSum8(__m256 v) {
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
}
#endif

#if defined(__AVX2__) && defined(__FMA__)
struct Avx2 {
    using Vec = __m256;
    static constexpr int kWidth = 8;
    // No masked loads: the columns past the last whole vector go one float at a time.
    static constexpr bool kMaskedTail = false;

    static Vec zero() { return _mm256_setzero_ps(); }
    static Vec broadcast(float v) { return _mm256_set1_ps(v); }
    static Vec broadcastFrom(const float* p) { return _mm256_broadcast_ss(p); }
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    // Eight half-precision values widened to floats (F16C).
    static Vec load(const std::uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    static Vec max(Vec a, Vec b) { return _mm256_max_ps(a, b); }
    // a · b + c, rounded once.
    static Vec fma(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
    static float reduceSum(Vec v) { return horizontalSum8(v); }
    static float reduceMax(Vec v) {
        const __m128 four = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 two = _mm_max_ps(four, _mm_movehl_ps(four, four));
        return _mm_cvtss_f32(_mm_max_ss(two, _mm_movehdup_ps(two)));
    }
};
#endif

#if defined(__AVX512F__)
struct Avx512 {
    using Vec = __m512;
    static constexpr int kWidth = 16;
    // Masked loads and stores: the last, partial vector is a vector too.
    static constexpr bool kMaskedTail = true;

    static Vec zero() { return _mm512_setzero_ps(); }
    static Vec broadcast(float v) { return _mm512_set1_ps(v); }
    static Vec broadcastFrom(const float* p) { return _mm512_set1_ps(*p); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    static Vec load(const float* p) { return _mm512_loadu_ps(p); }
    // The zero-masked form: GCC 12's plain one trips its uninitialised-variable warning.
    static Vec load(const std::uint16_t* p) {
        return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
    // The first n lanes (none when n <= 0, all when n >= 16); the rest read as zero, stored never.
    static __mmask16 lanes(int n) {
        return static_cast<__mmask16>(n >= 16 ? 0xffffu : n <= 0 ? 0u : (1u << n) - 1u);
    }
    static Vec loadFirst(const float* p, int n) { return _mm512_maskz_loadu_ps(lanes(n), p); }
    // Through a zero-padded copy: masked 16-bit loads need AVX512-BW, which this build does not assume.
    static Vec loadFirst(const std::uint16_t* p, int n) {
        alignas(32) std::uint16_t padded[16] = {};
        std::memcpy(padded, p, static_cast<std::size_t>(n < 0 ? 0 : n > 16 ? 16 : n) * sizeof(std::uint16_t));
        return load(padded);
    }
    static void storeFirst(float* p, Vec v, int n) { _mm512_mask_storeu_ps(p, lanes(n), v); }
    static Vec fma(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
    // Through memory: GCC 12's own reductions and 512-to-256-bit casts trip its
    // uninitialised-variable warning. Halves added, then as eight lanes.
    static float reduceSum(Vec v) {
        alignas(64) float lanes16[16];
        _mm512_store_ps(lanes16, v);
        return horizontalSum8(_mm256_add_ps(_mm256_load_ps(lanes16), _mm256_load_ps(lanes16 + 8)));
    }
    // Through memory too, for the same reason.
    static float reduceMax(Vec v) {
        alignas(64) float lanes16[16];
        _mm512_store_ps(lanes16, v);
        float m = lanes16[0];
        for (float lane : lanes16) m = m < lane ? lane : m;
        return m;
    }
};
#endif

template <class T>
inline const T* rowOf(const T* a, int r, long stride) {
    return a + static_cast<unsigned long>(r) * static_cast<unsigned long>(stride);
}

// The single-row kernels below stream their rows from memory once. The
// processor's own prefetchers keep too few lines in flight for that on one
// core (measured: 45 of the 80 GB/s that plain reads reach on 8 cores), so
// each kernel also asks for the rows about this many bytes ahead of the ones
// it is reading. A prefetch is a hint: it never faults, also past the end of
// the rows.
constexpr long kPrefetchBytes = 16384;

// How many rows of `stride` elements ahead that is, at least one.
template <class T>
inline int prefetchRows(long stride) {
    const long bytes = stride * static_cast<long>(sizeof(T));
    return static_cast<int>(bytes >= kPrefetchBytes ? 1 : kPrefetchBytes / (bytes > 0 ? bytes : 1));
}

// The cache line of p, asked for; p's address is only computed, never read.
template <class T>
inline void prefetch(const T* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// One weight as a float: floats as they are, half precision widened (F16C).
inline float scalar(float v) {
    return v;
}
inline float scalar(std::uint16_t v) {
    return _cvtsh_ss(v);
}

// y[r] = Σ_i a[r · stride + i] · x[i] for r in [0, rows). Four rows at a time, so
// that each load of x serves four weights' rows; every row's sum is the same
// chain of operations whichever group it falls in. The weights are floats or
// half-precision values, widened as they are loaded.
template <class V, class T>
void dotRows(const T* a, int rows, int columns, long stride, const float* x, float* y) {
    using Vec = typename V::Vec;
    constexpr int W = V::kWidth;
    const int whole = columns / W * W;
    const int tail = columns - whole;
    // The row's sum: its vector part, and the columns past the last whole vector.
    auto finish = [&](Vec sum, const T* row) {
        if constexpr (V::kMaskedTail) {
            if (tail)
                sum = V::fma(V::loadFirst(row + whole, tail), V::loadFirst(x + whole, tail), sum);
            return V::reduceSum(sum);
        } else {
            float t = V::reduceSum(sum);
            for (int i = whole; i < columns; ++i) t += scalar(row[i]) * x[i];
            return t;
        }
    };
    constexpr int kLine = 64 / static_cast<int>(sizeof(T));  // elements per cache line
    const long ahead = static_cast<long>(prefetchRows<T>(stride)) * stride;
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        const T* a0 = rowOf(a, r, stride);
        const T* a1 = a0 + stride;
        const T* a2 = a1 + stride;
        const T* a3 = a2 + stride;
        Vec s0 = V::zero(), s1 = s0, s2 = s0, s3 = s0;
        for (int i = 0; i < whole; i += W) {
            if (i % kLine == 0) {
                prefetch(a0 + ahead + i);
                prefetch(a1 + ahead + i);
                prefetch(a2 + ahead + i);
                prefetch(a3 + ahead + i);
            }
            const Vec v = V::load(x + i);
            s0 = V::fma(V::load(a0 + i), v, s0);
            s1 = V::fma(V::load(a1 + i), v, s1);
            s2 = V::fma(V::load(a2 + i), v, s2);
            s3 = V::fma(V::load(a3 + i), v, s3);
        }
        if constexpr (V::kMaskedTail) {
            y[r] = finish(s0, a0);
            y[r + 1] = finish(s1, a1);
            y[r + 2] = finish(s2, a2);
            y[r + 3] = finish(s3, a3);
        } else {
            // The four tails side by side as plain products and sums: a row's tail alone
            // the compiler fuses into multiply-adds, which round differently.
            float t0 = V::reduceSum(s0), t1 = V::reduceSum(s1), t2 = V::reduceSum(s2), t3 = V::reduceSum(s3);
            for (int i = whole; i < columns; ++i) {
                t0 += scalar(a0[i]) * x[i];
                t1 += scalar(a1[i]) * x[i];
                t2 += scalar(a2[i]) * x[i];
                t3 += scalar(a3[i]) * x[i];
            }
            y[r] = t0;
            y[r + 1] = t1;
            y[r + 2] = t2;
            y[r + 3] = t3;
        }
    }
    for (; r < rows; ++r) {
        const T* row = rowOf(a, r, stride);
        Vec sum = V::zero();
        for (int i = 0; i < whole; i += W) sum = V::fma(V::load(row + i), V::load(x + i), sum);
        y[r] = finish(sum, row);
    }
}

// Four vectors of columns of weightedRowSum below, from a and y on; with
// kPartial only the first `left` columns exist (masked loads and stores).
template <class V, bool kPartial, class T>
inline void weightedFourVectors(const T* a, int rows, long stride, const float* w, float* y, int left) {
    using Vec = typename V::Vec;
    constexpr int W = V::kWidth;
    auto load = [&](const T* p, int k) {
        if constexpr (kPartial)
            return V::loadFirst(p + k * W, left - k * W);
        else
            return V::load(p + k * W);
    };
    constexpr int kLine = 64 / static_cast<int>(sizeof(T));  // elements per cache line
    const int ahead = prefetchRows<T>(stride);
    Vec s0 = V::zero(), s1 = s0, s2 = s0, s3 = s0;
    for (int r = 0; r < rows; ++r) {
        const T* row = rowOf(a, r, stride);
        for (int k = 0; k < 4 * W; k += kLine) prefetch(rowOf(a, r + ahead, stride) + k);
        const Vec weight = V::broadcast(w[r]);
        s0 = V::fma(weight, load(row, 0), s0);
        s1 = V::fma(weight, load(row, 1), s1);
        s2 = V::fma(weight, load(row, 2), s2);
        s3 = V::fma(weight, load(row, 3), s3);
    }
    const Vec sums[4] = {s0, s1, s2, s3};
    for (int k = 0; k < 4; ++k) {
        if constexpr (kPartial)
            V::storeFirst(y + k * W, sums[k], left - k * W);
        else
            V::store(y + k * W, sums[k]);
    }
}

// y[i] = Σ_r w[r] · a[r · stride + i] for i in [0, columns). Four vectors of
// columns at a time, each with its own running sum, so that the additions of
// successive rows do not wait for one another. Every column is the same chain
// of fused multiply-adds over the rows, in row order, whichever group it falls in.
// The rows are floats or half-precision values, widened as they are loaded.
template <class V, class T>
void weightedRowSum(const T* a, int rows, int columns, long stride, const float* w, float* y) {
    using Vec = typename V::Vec;
    constexpr int W = V::kWidth;
    int i = 0;
    for (; i + 4 * W <= columns; i += 4 * W)
        weightedFourVectors<V, false, T>(a + i, rows, stride, w, y + i, 4 * W);
    if constexpr (V::kMaskedTail) {
        if (i < columns)
            weightedFourVectors<V, true, T>(a + i, rows, stride, w, y + i, columns - i);
    } else {
        for (; i + W <= columns; i += W) {
            Vec sum = V::zero();
            for (int r = 0; r < rows; ++r)
                sum = V::fma(V::broadcast(w[r]), V::load(rowOf(a, r, stride) + i), sum);
            V::store(y + i, sum);
        }
        for (; i < columns; ++i) {
            float t = 0;
            for (int r = 0; r < rows; ++r) t += w[r] * scalar(rowOf(a, r, stride)[i]);
            y[i] = t;
        }
    }
}

}  // namespace
}  // namespace plumo::simd
