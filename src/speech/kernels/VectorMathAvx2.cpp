// VectorMath's kernels for AVX2 with FMA, built with -mavx2 -mfma (src/CMakeLists.txt).
#include "speech/kernels/Simd.h"
#include "speech/kernels/VectorMathKernels.h"

namespace plumo::simd::avx2 {

namespace {

// e^x on eight lanes: 2^(x log2 e) split into an integer power, set in the
// exponent bits, and a polynomial for the fraction (relative error ~2e-7).
// Inputs below -87 give e^-87 (about 1.6e-38) rather than a denormal or zero.
__m256 exp8(__m256 x) {
    // After the clamp, n rounds to between -126 and 127, so n + 127 below is always a normal
    // biased exponent (1 to 254); an input of -∞ comes out as e^-87, not zero.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 t = _mm256_mul_ps(x, _mm256_set1_ps(1.44269504f));
    // Rounding to nearest leaves the fraction f within [-0.5, 0.5].
    const __m256 n = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_sub_ps(t, n);
    // Horner's scheme from the highest coefficient down: six fused multiply-adds give p ≈ 2^f.
    __m256 p = _mm256_set1_ps(1.535336188e-4f);
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.339887440e-3f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.618437357e-3f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.550332471e-2f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.402264791e-1f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.931472028e-1f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
    // 2^n is built from its bits: n + 127 shifted into bits 23 to 30 over a zero mantissa, so n =
    // 3 gives 130 << 23, the bits of 8.0f.
    const __m256i power =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(power));
}

// erf(x) by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7):
// 1 - (a1 t + ... + a5 t^5) e^(-x²) with t = 1 / (1 + p|x|), sign restored.
__m256 erf8(__m256 x) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    // -0.0f has only the sign bit set, so andnot clears it and gives |x|; the rest works on
    // non-negative values.
    const __m256 a = _mm256_andnot_ps(signBit, x);
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f),
                                   _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
    // 1 - p·e, rounded once.
    const __m256 y = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
    // erf is odd, so the input's sign bit is copied onto the non-negative result.
    return _mm256_or_ps(y, _mm256_and_ps(x, signBit));
}

}  // namespace

// Each wrapper instantiates the shared kernel of Simd.h with the eight-lane Avx2 traits; with no
// masked tail, leftover columns go one float at a time.
void dotRows(const float* a, int rows, int columns, long stride, const float* x, float* y) {
    simd::dotRows<Avx2>(a, rows, columns, stride, x, y);
}

void dotRows(const std::uint16_t* a, int rows, int columns, long stride, const float* x, float* y) {
    simd::dotRows<Avx2>(a, rows, columns, stride, x, y);
}

void weightedRowSum(const float* a, int rows, int columns, long stride, const float* w, float* y) {
    simd::weightedRowSum<Avx2>(a, rows, columns, stride, w, y);
}

void weightedRowSum(const std::uint16_t* a, int rows, int columns, long stride, const float* w, float* y) {
    simd::weightedRowSum<Avx2>(a, rows, columns, stride, w, y);
}

void gelu(float* x, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // Φ(v) = 0.5 · erf(v/√2) + 0.5 as one fused multiply-add, then v · Φ(v).
        const __m256 phi = _mm256_fmadd_ps(erf8(_mm256_mul_ps(v, _mm256_set1_ps(0.70710678f))),
                                           _mm256_set1_ps(0.5f), _mm256_set1_ps(0.5f));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(v, phi));
    }
    // The last count mod 8 values use geluOne and the library's erf, so they can differ slightly
    // from the vector lanes.
    for (; i < count; ++i) x[i] = geluOne(x[i]);
}

void softmax(float* row, int n) {
    const int whole = n / 8 * 8;
    // Starting at -∞ lets a row shorter than eight get its maximum from the scalar tail loop
    // alone.
    __m256 m8 = _mm256_set1_ps(-__builtin_inff());
    for (int i = 0; i < whole; i += 8) m8 = _mm256_max_ps(m8, _mm256_loadu_ps(row + i));
    float maximum = Avx2::reduceMax(m8);
    for (int i = whole; i < n; ++i) maximum = maximum < row[i] ? row[i] : maximum;

    const __m256 mx = _mm256_set1_ps(maximum);
    __m256 s8 = _mm256_setzero_ps();
    for (int i = 0; i < whole; i += 8) {
        // Each input minus the maximum is at most zero, so every term is at most 1; the
        // exponentials overwrite the row before it is normalised.
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), mx));
        _mm256_storeu_ps(row + i, e);
        s8 = _mm256_add_ps(s8, e);
    }
    float sum = Avx2::reduceSum(s8);
    for (int i = whole; i < n; ++i) {
        // Tail elements use the library's exponential, not exp8.
        row[i] = __builtin_expf(row[i] - maximum);
        sum += row[i];
    }
    const float inverse = 1.0f / sum;
    const __m256 inv = _mm256_set1_ps(inverse);
    for (int i = 0; i < whole; i += 8)
        _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inv));
    for (int i = whole; i < n; ++i) row[i] *= inverse;
}

double sumOfExponentials(const float* x, int n, float shift) {
    const int whole = n / 8 * 8;
    const __m256 s = _mm256_set1_ps(shift);
    const __m256 minusInfinity = _mm256_set1_ps(-__builtin_inff());
    __m256 s8 = _mm256_setzero_ps();
    for (int i = 0; i < whole; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = exp8(_mm256_sub_ps(v, s));
        // exp8 clamps -∞ to e^-87 rather than zero, so the equality mask, inverted by andnot,
        // drops those lanes from the sum.
        s8 = _mm256_add_ps(s8, _mm256_andnot_ps(_mm256_cmp_ps(v, minusInfinity, _CMP_EQ_OQ), e));
    }
    // The vector part adds in float and is widened once, while the tail adds in double.
    double sum = Avx2::reduceSum(s8);
    for (int i = whole; i < n; ++i) sum += __builtin_exp(static_cast<double>(x[i] - shift));
    return sum;
}

}  // namespace plumo::simd::avx2
