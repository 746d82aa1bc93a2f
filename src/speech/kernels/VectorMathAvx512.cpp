// VectorMath's kernels for AVX-512, built with -mavx512f (src/CMakeLists.txt).
#include "speech/kernels/Simd.h"
#include "speech/kernels/VectorMathKernels.h"

namespace plumo::simd::avx512 {

namespace {

constexpr __mmask16 kAll = 0xffff;

// e^x on sixteen lanes, the same steps as the eight-lane form in VectorMathAvx2.cpp,
// so that both give the same value for each lane. Zero-masked forms over all lanes
// throughout: GCC 12's plain ones trip its uninitialised-variable warning.
__m512 exp16(__m512 x) {
    x = _mm512_maskz_min_ps(kAll, _mm512_maskz_max_ps(kAll, x, _mm512_set1_ps(-87.0f)),
                            _mm512_set1_ps(88.0f));
    const __m512 t = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504f));
    const __m512 n = _mm512_maskz_roundscale_ps(kAll, t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_sub_ps(t, n);
    __m512 p = _mm512_set1_ps(1.535336188e-4f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.339887440e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.618437357e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.550332471e-2f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.402264791e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.931472028e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
    const __m512i power = _mm512_maskz_slli_epi32(
        kAll, _mm512_add_epi32(_mm512_maskz_cvtps_epi32(kAll, n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(p, _mm512_castsi512_ps(power));
}

}  // namespace

void dotRows(const float* a, int rows, int columns, long stride, const float* x, float* y) {
    simd::dotRows<Avx512>(a, rows, columns, stride, x, y);
}

void dotRows(const std::uint16_t* a, int rows, int columns, long stride, const float* x, float* y) {
    simd::dotRows<Avx512>(a, rows, columns, stride, x, y);
}

void weightedRowSum(const float* a, int rows, int columns, long stride, const float* w, float* y) {
    simd::weightedRowSum<Avx512>(a, rows, columns, stride, w, y);
}

void weightedRowSum(const std::uint16_t* a, int rows, int columns, long stride, const float* w, float* y) {
    simd::weightedRowSum<Avx512>(a, rows, columns, stride, w, y);
}

// The last, partial vector is loaded masked: its missing lanes read as -∞, weigh nothing.
void softmax(float* row, int n) {
    const __m512 minusInfinity = _mm512_set1_ps(-__builtin_inff());
    __m512 m16 = minusInfinity;
    for (int i = 0; i < n; i += 16)
        m16 = _mm512_maskz_max_ps(kAll, m16,
                                  _mm512_mask_loadu_ps(minusInfinity, Avx512::lanes(n - i), row + i));
    const __m512 mx = _mm512_set1_ps(Avx512::reduceMax(m16));
    __m512 s16 = _mm512_setzero_ps();
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = Avx512::lanes(n - i);
        const __m512 e = exp16(_mm512_sub_ps(_mm512_mask_loadu_ps(mx, lanes, row + i), mx));
        _mm512_mask_storeu_ps(row + i, lanes, e);
        s16 = _mm512_mask_add_ps(s16, lanes, s16, e);
    }
    const __m512 inverse = _mm512_set1_ps(1.0f / Avx512::reduceSum(s16));
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = Avx512::lanes(n - i);
        _mm512_mask_storeu_ps(row + i, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, row + i), inverse));
    }
}

double sumOfExponentials(const float* x, int n, float shift) {
    const __m512 s = _mm512_set1_ps(shift);
    const __m512 minusInfinity = _mm512_set1_ps(-__builtin_inff());
    __m512 s16 = _mm512_setzero_ps();
    for (int i = 0; i < n; i += 16) {
        const __m512 v = _mm512_mask_loadu_ps(minusInfinity, Avx512::lanes(n - i), x + i);
        // A key at -∞ (and a missing lane) adds nothing, even when the shift is -∞ too.
        const __mmask16 finite = _mm512_cmp_ps_mask(v, minusInfinity, _CMP_NEQ_OQ);
        s16 = _mm512_mask_add_ps(s16, finite, s16, exp16(_mm512_sub_ps(v, s)));
    }
    return Avx512::reduceSum(s16);
}

}  // namespace plumo::simd::avx512
