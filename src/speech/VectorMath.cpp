/*
 * Dense kernels for the speech network: row dot products with scale, bias and optional
 * accumulation, weighted sums of rows, GELU, softmax and a sum of exponentials. Each public entry
 * point picks an implementation on every call from processor checks cached on first use. The two
 * matrix kernels can use AVX-512, every kernel has an AVX2-with-FMA form, and scalar loops cover
 * the rest. The vector forms share the exp8 approximation, and GELU adds erf8. Elements left over
 * after the last full vector go through the library functions. Matrices are row-major, and stride
 * is the distance in floats between row starts.
 */
#include "speech/VectorMath.h"

#include "speech/MatrixProduct.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace plumo {

namespace {

// Evaluated once on the first call and kept in a local static. FMA is required alongside AVX2
// because every vector path uses fused multiply-adds.
bool vectorUnits() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

// Needs AVX-512F and also wideVectorsInUse() to return true. The answer is fixed for the process
// after the first call.
bool wideVectorUnits() {
    static const bool supported = __builtin_cpu_supports("avx512f") && wideVectorsInUse();
    return supported;
}

// e^x on eight lanes: 2^(x log2 e) split into an integer power, set in the
// exponent bits, and a polynomial for the fraction (relative error ~2e-7).
// Inputs below -87 give e^-87 (about 1.6e-38) rather than a denormal or zero.
__attribute__((target("avx2,fma"))) __m256 exp8(__m256 x) {
    // The clamp keeps the exponent field valid. -87·log2 e ≈ -125.5 rounds to n = -126, biased
    // exponent 1; 88·log2 e ≈ 126.96 rounds to 127, biased exponent 254. So neither a denormal nor
    // infinity is built.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 t = _mm256_mul_ps(x, _mm256_set1_ps(1.44269504f));
    // Rounding to nearest leaves f = t - n in [-0.5, 0.5], the range on which the polynomial
    // stands for 2^f.
    const __m256 n = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_sub_ps(t, n);
    __m256 p = _mm256_set1_ps(1.535336188e-4f);
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.339887440e-3f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.618437357e-3f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.550332471e-2f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.402264791e-1f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.931472028e-1f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
    // Adding the IEEE-754 bias 127 and shifting into bits 23..30 builds the float 2^n directly
    // from its bits.
    const __m256i power =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(power));
}

__attribute__((target("avx2"))) float horizontalSum(__m256 v) {
    // Folds 8 lanes to 4 by adding the two 128-bit halves, then 4 to 2 with the upper pair, then
    // adds lane 1 onto lane 0.
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
}

__attribute__((target("avx2"))) float horizontalMax(__m256 v) {
    // The same folding as horizontalSum, with max in place of add.
    const __m128 four = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 two = _mm_max_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_max_ss(two, _mm_movehdup_ps(two)));
}

// erf(x) by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7):
// 1 - (a1 t + ... + a5 t^5) e^(-x²) with t = 1 / (1 + p|x|), sign restored.
__attribute__((target("avx2,fma"))) __m256 erf8(__m256 x) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    // Clearing the sign bit gives |x|. The sign of x is ORed back at the end, which relies on erf
    // being odd and on y being non-negative.
    const __m256 a = _mm256_andnot_ps(signBit, x);
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f),
                                   _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    // Because of exp8's clamp, a large |x| gives a tiny positive e rather than zero. p·e is then
    // far below float precision, so y still rounds to 1.
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
    // fnmadd computes 1 - p·e with a single rounding.
    const __m256 y = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
    return _mm256_or_ps(y, _mm256_and_ps(x, signBit));
}

float geluScalar(float v) {
    // Φ(v) = (1 + erf(v/√2)) / 2, and 0.70710678 is 1/√2.
    return 0.5f * v * (1.0f + std::erf(v * 0.70710678f));
}

__attribute__((target("avx2,fma"))) void geluAvx2(float* x, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // 0.5·erf + 0.5 gives Φ(v) in one fused step. For example, v = 0 gives erf 0, Φ 0.5 and an
        // output of 0.
        const __m256 phi = _mm256_fmadd_ps(erf8(_mm256_mul_ps(v, _mm256_set1_ps(0.70710678f))),
                                           _mm256_set1_ps(0.5f), _mm256_set1_ps(0.5f));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(v, phi));
    }
    // The last count mod 8 values, for example 3 of 19, use the library erf.
    for (; i < count; ++i) x[i] = geluScalar(x[i]);
}

__attribute__((target("avx2,fma"))) void softmaxAvx2(float* row, int n) {
    // Example: n = 13 gives whole = 8, so each pass takes one vector step and five scalar steps.
    const int whole = n / 8 * 8;
    // Lanes start at -∞, so when whole is 0 the vector part adds nothing to the maximum.
    __m256 m8 = _mm256_set1_ps(-INFINITY);
    for (int i = 0; i < whole; i += 8) m8 = _mm256_max_ps(m8, _mm256_loadu_ps(row + i));
    float maximum = horizontalMax(m8);
    for (int i = whole; i < n; ++i) maximum = std::max(maximum, row[i]);

    // Subtracting the row maximum keeps every exponent at or below 0, so no term overflows. The
    // maximum's own term is exactly 1, since the polynomial gives 1 at f = 0.
    const __m256 mx = _mm256_set1_ps(maximum);
    __m256 s8 = _mm256_setzero_ps();
    for (int i = 0; i < whole; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), mx));
        _mm256_storeu_ps(row + i, e);
        s8 = _mm256_add_ps(s8, e);
    }
    float sum = horizontalSum(s8);
    for (int i = whole; i < n; ++i) {
        row[i] = std::exp(row[i] - maximum);
        sum += row[i];
    }
    // One division, then only multiplications. For finite input the sum is at least 1, because the
    // maximum's term is 1.
    const float inverse = 1.0f / sum;
    const __m256 inv = _mm256_set1_ps(inverse);
    for (int i = 0; i < whole; i += 8)
        _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inv));
    for (int i = whole; i < n; ++i) row[i] *= inverse;
}

void softmaxScalar(float* row, int n) {
    // The same three passes with the library exp. max_element needs n ≥ 1, which softmaxInPlace
    // ensures.
    const float maximum = *std::max_element(row, row + n);
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        row[i] = std::exp(row[i] - maximum);
        sum += row[i];
    }
    const float inverse = 1.0f / sum;
    for (int i = 0; i < n; ++i) row[i] *= inverse;
}

__attribute__((target("avx2,fma"))) double sumOfExponentialsAvx2(const float* x, int n, float shift) {
    const int whole = n / 8 * 8;
    const __m256 s = _mm256_set1_ps(shift);
    const __m256 minusInfinity = _mm256_set1_ps(-INFINITY);
    __m256 s8 = _mm256_setzero_ps();
    for (int i = 0; i < whole; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = exp8(_mm256_sub_ps(v, s));
        // Because exp8 clamps its input at -87, a -∞ entry would add a tiny positive term instead
        // of 0. The equality mask zeroes those lanes, matching the scalar tail, where std::exp(-∞)
        // is 0.
        s8 = _mm256_add_ps(s8, _mm256_andnot_ps(_mm256_cmp_ps(v, minusInfinity, _CMP_EQ_OQ), e));
    }
    // The vector lanes accumulate in float; the tail and the returned total are in double.
    double sum = horizontalSum(s8);
    for (int i = whole; i < n; ++i) sum += std::exp(static_cast<double>(x[i] - shift));
    return sum;
}

// Through memory: GCC 12's own reductions and 512-to-256-bit casts trip its
// uninitialised-variable warning.
__attribute__((target("avx512f"))) float horizontalSum16(__m512 v) {
    // The aligned 512-bit store needs 64-byte alignment, which also covers the two aligned 256-bit
    // loads.
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    return horizontalSum(_mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8)));
}

// Four rows at a time, so that each load of x serves four weights' rows.
__attribute__((target("avx512f"))) void dotRowsAvx512(const float* a, int rows, int columns, long stride,
                                                      const float* x, float* y) {
    const int whole = columns / 16 * 16;
    // Mask for the columns left after the last full vector. columns = 20 gives whole = 16 and a
    // tail of 0b1111, so four lanes load and the rest read as zero. A multiple of 16 gives 0, and
    // the tail step is skipped.
    const auto tail = static_cast<__mmask16>((1u << (columns - whole)) - 1u);
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float* a0 = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
        const float* a1 = a0 + stride;
        const float* a2 = a1 + stride;
        const float* a3 = a2 + stride;
        // One accumulator per row. The four chains of fused adds are independent, so they can
        // overlap.
        __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int i = 0; i < whole; i += 16) {
            const __m512 v = _mm512_loadu_ps(x + i);
            s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a0 + i), v, s0);
            s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a1 + i), v, s1);
            s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a2 + i), v, s2);
            s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a3 + i), v, s3);
        }
        if (tail) {
            const __m512 v = _mm512_maskz_loadu_ps(tail, x + whole);
            s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a0 + whole), v, s0);
            s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a1 + whole), v, s1);
            s2 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a2 + whole), v, s2);
            s3 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a3 + whole), v, s3);
        }
        y[r] = horizontalSum16(s0);
        y[r + 1] = horizontalSum16(s1);
        y[r + 2] = horizontalSum16(s2);
        y[r + 3] = horizontalSum16(s3);
    }
    // The rows left over, at most three, use one accumulator each and the same tail mask.
    for (; r < rows; ++r) {
        const float* row = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
        __m512 sum = _mm512_setzero_ps();
        for (int i = 0; i < whole; i += 16)
            sum = _mm512_fmadd_ps(_mm512_loadu_ps(row + i), _mm512_loadu_ps(x + i), sum);
        if (tail)
            sum = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, row + whole),
                                  _mm512_maskz_loadu_ps(tail, x + whole), sum);
        y[r] = horizontalSum16(sum);
    }
}

__attribute__((target("avx2,fma"))) void dotRowsAvx2(const float* a, int rows, int columns, long stride,
                                                     const float* x, float* y) {
    const int whole = columns / 8 * 8;
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float* a0 = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
        const float* a1 = a0 + stride;
        const float* a2 = a1 + stride;
        const float* a3 = a2 + stride;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int i = 0; i < whole; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + i), v, s0);
            s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + i), v, s1);
            s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a2 + i), v, s2);
            s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a3 + i), v, s3);
        }
        // Tail columns are added in scalar after the reduction, so the vector loads only cover
        // columns below whole.
        float t0 = horizontalSum(s0), t1 = horizontalSum(s1), t2 = horizontalSum(s2), t3 = horizontalSum(s3);
        for (int i = whole; i < columns; ++i) {
            t0 += a0[i] * x[i];
            t1 += a1[i] * x[i];
            t2 += a2[i] * x[i];
            t3 += a3[i] * x[i];
        }
        y[r] = t0;
        y[r + 1] = t1;
        y[r + 2] = t2;
        y[r + 3] = t3;
    }
    for (; r < rows; ++r) {
        const float* row = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
        __m256 sum = _mm256_setzero_ps();
        for (int i = 0; i < whole; i += 8)
            sum = _mm256_fmadd_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(x + i), sum);
        float t = horizontalSum(sum);
        for (int i = whole; i < columns; ++i) t += row[i] * x[i];
        y[r] = t;
    }
}

void dotRowsScalar(const float* a, int rows, int columns, long stride, const float* x, float* y) {
    for (int r = 0; r < rows; ++r) {
        const float* row = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
        float t = 0;
        for (int i = 0; i < columns; ++i) t += row[i] * x[i];
        y[r] = t;
    }
}

// Four vectors of columns at a time, each with its own running sum, so that the
// additions of successive rows do not wait for one another.
__attribute__((target("avx512f"))) void weightedRowSumAvx512(const float* a, int rows, int columns,
                                                             long stride, const float* w, float* y) {
    // Lane mask for the 16 columns starting at first. For columns = 40 it gives full masks at 0
    // and 16, 0xFF at 32 and 0 at 48, so masked loads and stores never touch a column at or past
    // the end.
    auto lanes = [&](int first) {
        const int left = columns - first;
        return static_cast<__mmask16>(left >= 16 ? 0xffffu : left <= 0 ? 0u : (1u << left) - 1u);
    };
    // Each outer step covers a 64-column slice, and the inner loop walks every row over that
    // slice.
    for (int i = 0; i < columns; i += 64) {
        const __mmask16 m0 = lanes(i), m1 = lanes(i + 16), m2 = lanes(i + 32), m3 = lanes(i + 48);
        __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int r = 0; r < rows; ++r) {
            const float* row = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride) + i;
            // The row's weight is broadcast to all lanes, giving y[i] = Σ_r w[r]·a[r][i].
            const __m512 weight = _mm512_set1_ps(w[r]);
            s0 = _mm512_fmadd_ps(weight, _mm512_maskz_loadu_ps(m0, row), s0);
            s1 = _mm512_fmadd_ps(weight, _mm512_maskz_loadu_ps(m1, row + 16), s1);
            s2 = _mm512_fmadd_ps(weight, _mm512_maskz_loadu_ps(m2, row + 32), s2);
            s3 = _mm512_fmadd_ps(weight, _mm512_maskz_loadu_ps(m3, row + 48), s3);
        }
        _mm512_mask_storeu_ps(y + i, m0, s0);
        _mm512_mask_storeu_ps(y + i + 16, m1, s1);
        _mm512_mask_storeu_ps(y + i + 32, m2, s2);
        _mm512_mask_storeu_ps(y + i + 48, m3, s3);
    }
}

__attribute__((target("avx2,fma"))) void weightedRowSumAvx2(const float* a, int rows, int columns,
                                                            long stride, const float* w, float* y) {
    int i = 0;
    // The same blocking without masks, so columns left over fall to an 8-wide loop and then to
    // scalar code. For example, columns = 45 gives one 32-column block, one 8-column block and 5
    // scalar columns.
    for (; i + 32 <= columns; i += 32) {
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int r = 0; r < rows; ++r) {
            const float* row = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride) + i;
            const __m256 weight = _mm256_set1_ps(w[r]);
            s0 = _mm256_fmadd_ps(weight, _mm256_loadu_ps(row), s0);
            s1 = _mm256_fmadd_ps(weight, _mm256_loadu_ps(row + 8), s1);
            s2 = _mm256_fmadd_ps(weight, _mm256_loadu_ps(row + 16), s2);
            s3 = _mm256_fmadd_ps(weight, _mm256_loadu_ps(row + 24), s3);
        }
        _mm256_storeu_ps(y + i, s0);
        _mm256_storeu_ps(y + i + 8, s1);
        _mm256_storeu_ps(y + i + 16, s2);
        _mm256_storeu_ps(y + i + 24, s3);
    }
    for (; i + 8 <= columns; i += 8) {
        __m256 sum = _mm256_setzero_ps();
        for (int r = 0; r < rows; ++r)
            sum = _mm256_fmadd_ps(
                _mm256_set1_ps(w[r]),
                _mm256_loadu_ps(a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride) + i), sum);
        _mm256_storeu_ps(y + i, sum);
    }
    for (; i < columns; ++i) {
        float t = 0;
        for (int r = 0; r < rows; ++r)
            t += w[r] * a[static_cast<std::size_t>(r) * static_cast<std::size_t>(stride) +
                          static_cast<std::size_t>(i)];
        y[i] = t;
    }
}

}  // namespace

void dotRows(const float* a, int rows, int columns, long stride, const float* x, float* y, float scale,
             const float* bias, bool accumulate) {
    // With no rows nothing is written, even when accumulate is false.
    if (rows <= 0)
        return;
    // The sums go to a small buffer first, so that the bias and the accumulation can follow in one pass.
    constexpr int kBlock = 256;
    // Rows go through in blocks of 256, so a kernel never writes more than kBlock sums into this
    // stack buffer.
    float sums[kBlock];
    for (int first = 0; first < rows; first += kBlock) {
        const int n = std::min(kBlock, rows - first);
        const float* block = a + static_cast<std::size_t>(first) * static_cast<std::size_t>(stride);
        // The kernel is chosen per block; the checks are cached locals, so the choice is cheap.
        if (wideVectorUnits()) {
            dotRowsAvx512(block, n, columns, stride, x, sums);
        } else if (vectorUnits()) {
            dotRowsAvx2(block, n, columns, stride, x, sums);
        } else {
            dotRowsScalar(block, n, columns, stride, x, sums);
        }
        float* out = y + first;
        for (int r = 0; r < n; ++r) {
            // The scale applies to the dot product only, not the bias. A sum of 4, scale 0.5 and
            // bias 1 give 3, which is added to y[r] when accumulate is set and replaces it
            // otherwise.
            float v = scale * sums[r];
            if (bias)
                v += bias[first + r];
            out[r] = accumulate ? out[r] + v : v;
        }
    }
}

void weightedRowSum(const float* a, int rows, int columns, long stride, const float* w, float* y) {
    // Zero columns leave y untouched. Zero rows give all zeros, the value of an empty sum.
    if (columns <= 0)
        return;
    if (rows <= 0) {
        std::fill(y, y + columns, 0.0f);
    } else if (wideVectorUnits()) {
        weightedRowSumAvx512(a, rows, columns, stride, w, y);
    } else if (vectorUnits()) {
        weightedRowSumAvx2(a, rows, columns, stride, w, y);
    } else {
        for (int i = 0; i < columns; ++i) {
            float t = 0;
            for (int r = 0; r < rows; ++r)
                t += w[r] * a[static_cast<std::size_t>(r) * static_cast<std::size_t>(stride) +
                              static_cast<std::size_t>(i)];
            y[i] = t;
        }
    }
}

void geluInPlace(float* x, std::size_t count) {
    // GELU has no AVX-512 form; AVX2 with FMA is its only vector path.
    if (vectorUnits()) {
        geluAvx2(x, count);
    } else {
        for (std::size_t i = 0; i < count; ++i) x[i] = geluScalar(x[i]);
    }
}

void softmaxInPlace(float* row, int n) {
    // An empty row is left alone.
    if (n <= 0)
        return;
    if (vectorUnits()) {
        softmaxAvx2(row, n);
    } else {
        softmaxScalar(row, n);
    }
}

double sumOfExponentials(const float* x, int n, float shift) {
    // Both paths return 0 for n ≤ 0, because their loops do not run.
    if (vectorUnits())
        return sumOfExponentialsAvx2(x, n, shift);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(x[i] - shift));
    return sum;
}

}  // namespace plumo
