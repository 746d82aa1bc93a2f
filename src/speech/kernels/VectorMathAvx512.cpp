// VectorMath's kernels for AVX-512, built with -mavx512f (src/CMakeLists.txt).
#include "speech/kernels/Simd.h"
#include "speech/kernels/VectorMathKernels.h"

namespace plumo::simd::avx512 {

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

}  // namespace plumo::simd::avx512
