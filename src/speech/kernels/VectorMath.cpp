/*
 * Sends the network's element-wise passes and single-row products to the AVX-512 kernels, the AVX2
 * kernels or plain loops, asking cpuFeatures on every call and preferring the wider units. The
 * float and half-precision overloads of dotRows and weightedRowSum share one template each, so
 * both precisions take the same path. dotRows gets plain sums from the chosen kernel into a stack
 * buffer, then applies scale, bias and accumulation itself. The plain loops widen half-precision
 * values with halfToFloat and use the library's exp and erf.
 */
#include "speech/kernels/VectorMath.h"

#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/HalfPrecision.h"
#include "speech/kernels/VectorMathKernels.h"

#include <algorithm>
#include <cmath>

namespace plumo {

namespace {

bool vectorUnits() {
    return cpuFeatures().vectors();
}

bool wideVectorUnits() {
    return cpuFeatures().wideVectors();
}

void softmaxScalar(float* row, int n) {
    // Callers guarantee n > 0 (softmaxInPlace returns early otherwise), so max_element always
    // points at an element; subtracting the maximum keeps every exponent at or below zero, so no
    // term overflows and the sum is at least 1.
    const float maximum = *std::max_element(row, row + n);
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        row[i] = std::exp(row[i] - maximum);
        sum += row[i];
    }
    const float inverse = 1.0f / sum;
    for (int i = 0; i < n; ++i) row[i] *= inverse;
}

float widen(float v) {
    return v;
}
float widen(std::uint16_t v) {
    return halfToFloat(v);
}

template <class T>
void dotRowsScalar(const T* a, int rows, int columns, long stride, const float* x, float* y) {
    for (int r = 0; r < rows; ++r) {
        const T* row = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
        float t = 0;
        for (int i = 0; i < columns; ++i) t += widen(row[i]) * x[i];
        y[r] = t;
    }
}

template <class T>
void dotRowsOf(const T* a, int rows, int columns, long stride, const float* x, float* y, float scale,
               const float* bias, bool accumulate) {
    if (rows <= 0)
        return;
    // The sums go to a small buffer first, so that the bias and the accumulation can follow in one pass.
    constexpr int kBlock = 256;
    float sums[kBlock];
    // Rows go in blocks of at most 256 so the buffer fits on the stack; 600 rows give blocks of
    // 256, 256 and 88, each starting `first` rows into a and y.
    for (int first = 0; first < rows; first += kBlock) {
        const int n = std::min(kBlock, rows - first);
        const T* block = a + static_cast<std::size_t>(first) * static_cast<std::size_t>(stride);
        if (wideVectorUnits()) {
            simd::avx512::dotRows(block, n, columns, stride, x, sums);
        } else if (vectorUnits()) {
            simd::avx2::dotRows(block, n, columns, stride, x, sums);
        } else {
            dotRowsScalar(block, n, columns, stride, x, sums);
        }
        float* out = y + first;
        for (int r = 0; r < n; ++r) {
            // scale multiplies the finished sum rather than each product, bias is indexed by the
            // absolute row, and with accumulate y must already hold values.
            float v = scale * sums[r];
            if (bias)
                v += bias[first + r];
            out[r] = accumulate ? out[r] + v : v;
        }
    }
}

}  // namespace

float simd::geluOne(float v) {
    return 0.5f * v * (1.0f + std::erf(v * 0.70710678f));
}

void dotRows(const float* a, int rows, int columns, long stride, const float* x, float* y, float scale,
             const float* bias, bool accumulate) {
    dotRowsOf(a, rows, columns, stride, x, y, scale, bias, accumulate);
}

void dotRows(const std::uint16_t* a, int rows, int columns, long stride, const float* x, float* y,
             float scale, const float* bias, bool accumulate) {
    dotRowsOf(a, rows, columns, stride, x, y, scale, bias, accumulate);
}

namespace {

template <class T>
void weightedRowSumOf(const T* a, int rows, int columns, long stride, const float* w, float* y) {
    // No columns means nothing to write; no rows leaves every column an empty sum, so y is zeroed
    // rather than left as it was.
    if (columns <= 0)
        return;
    if (rows <= 0) {
        std::fill(y, y + columns, 0.0f);
    } else if (wideVectorUnits()) {
        simd::avx512::weightedRowSum(a, rows, columns, stride, w, y);
    } else if (vectorUnits()) {
        simd::avx2::weightedRowSum(a, rows, columns, stride, w, y);
    } else {
        // Each column sums its rows in row order, as the vector kernels do, but with separate
        // multiplies and adds.
        for (int i = 0; i < columns; ++i) {
            float t = 0;
            for (int r = 0; r < rows; ++r)
                t += w[r] * widen(a[static_cast<std::size_t>(r) * static_cast<std::size_t>(stride) +
                                    static_cast<std::size_t>(i)]);
            y[i] = t;
        }
    }
}

}  // namespace

void weightedRowSum(const float* a, int rows, int columns, long stride, const float* w, float* y) {
    weightedRowSumOf(a, rows, columns, stride, w, y);
}

void weightedRowSum(const std::uint16_t* a, int rows, int columns, long stride, const float* w, float* y) {
    weightedRowSumOf(a, rows, columns, stride, w, y);
}

void geluInPlace(float* x, std::size_t count) {
    // Only vectorUnits decides here, so processors with wider units also take the AVX2 kernel.
    if (vectorUnits()) {
        simd::avx2::gelu(x, count);
    } else {
        for (std::size_t i = 0; i < count; ++i) x[i] = simd::geluOne(x[i]);
    }
}

void softmaxInPlace(float* row, int n) {
    if (n <= 0)
        return;
    if (wideVectorUnits()) {
        simd::avx512::softmax(row, n);
    } else if (vectorUnits()) {
        simd::avx2::softmax(row, n);
    } else {
        softmaxScalar(row, n);
    }
}

double sumOfExponentials(const float* x, int n, float shift) {
    if (wideVectorUnits())
        return simd::avx512::sumOfExponentials(x, n, shift);
    if (vectorUnits())
        return simd::avx2::sumOfExponentials(x, n, shift);
    double sum = 0;
    // The plain loop sums in double; an entry of -∞ gives exp(-∞) = 0 for any finite shift.
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(x[i] - shift));
    return sum;
}

}  // namespace plumo
