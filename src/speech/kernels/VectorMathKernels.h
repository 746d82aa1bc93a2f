#pragma once

#include <cstddef>
#include <cstdint>

// The vector forms of VectorMath's functions, one set per instruction set, each
// built in its own translation unit for that set. VectorMath.cpp chooses among
// them by what the processor has; nothing else calls them.
namespace plumo::simd {

// x · Φ(x) of one value, with the C library's error function (VectorMath.cpp);
// the kernels use it for the entries past their last whole vector.
float geluOne(float v);

namespace avx2 {
void dotRows(const float* a, int rows, int columns, long stride, const float* x, float* y);
void dotRows(const std::uint16_t* a, int rows, int columns, long stride, const float* x, float* y);
void weightedRowSum(const float* a, int rows, int columns, long stride, const float* w, float* y);
void weightedRowSum(const std::uint16_t* a, int rows, int columns, long stride, const float* w, float* y);
void gelu(float* x, std::size_t count);
void softmax(float* row, int n);
double sumOfExponentials(const float* x, int n, float shift);
}  // namespace avx2

namespace avx512 {
void dotRows(const float* a, int rows, int columns, long stride, const float* x, float* y);
void dotRows(const std::uint16_t* a, int rows, int columns, long stride, const float* x, float* y);
void weightedRowSum(const float* a, int rows, int columns, long stride, const float* w, float* y);
void weightedRowSum(const std::uint16_t* a, int rows, int columns, long stride, const float* w, float* y);
void softmax(float* row, int n);
double sumOfExponentials(const float* x, int n, float shift);
}  // namespace avx512

}  // namespace plumo::simd
