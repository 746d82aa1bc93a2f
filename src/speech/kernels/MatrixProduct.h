#pragma once

#include "speech/kernels/PackedMatrix.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace plumo {

// Matrix products of more than one row, through oneDNN's matmul, which picks its
// kernels from the processor's feature bits at run time (AVX2, AVX-512, AMX...),
// so that no table of known processor models decides the speed. Packed weights
// (PackedMatrix.h) are held in 16 bits: bfloat16 in oneDNN's layout where the
// processor multiplies bfloat16, else half precision in the engine's own layout,
// which its own kernels widen to floats as they multiply (PackedProductAvx2.h);
// oneDNN 2.6 has no kernels for half-precision weights with float arithmetic.
//
// Every call runs single-threaded on the calling thread: the engine shares the
// rows out over ComputePool itself, so the library never starts threads of its
// own that would compete with the pool's. Kernels are made on first use of a
// shape in each thread and kept.

// What is done with a product's result, fused into the product's kernel.
struct Epilogue {
    const float* bias = nullptr;  // [n], added to every row
    bool accumulate = false;      // added to what the output holds instead of stored
    bool gelu = false;            // the Gaussian error linear unit, after the bias
    float scale = 1.0f;           // multiplies the product and the bias, not what is accumulated
};

// c[m][n] = epilogue(a[m][k] · b[k][n]); a and c are row-major with row strides
// lda and ldc, b's element (i, j) is b[i · bRowStride + j · bColumnStride].
void multiply(int m, int n, int k, const float* a, long lda, const float* b, long bRowStride,
              long bColumnStride, float* c, long ldc, const Epilogue& epilogue = {});

// The same with a and b in bfloat16, sums in floats; needs CpuFeatures::productsBfloat16.
void multiply(int m, int n, int k, const std::uint16_t* a, long lda, const std::uint16_t* b, long bRowStride,
              long bColumnStride, float* c, long ldc, const Epilogue& epilogue = {});

// Rounds `count` floats to bfloat16 (to nearest even). y may be x itself, read as
// 16-bit values: each value is written below what is still to be read.
void roundToBfloat16(const float* x, std::size_t count, std::uint16_t* y);

// c[m][out] = epilogue(a[m][in] · Wᵀ) with the packed W.
void multiply(int m, const float* a, long lda, const PackedMatrix& w, float* c, long ldc,
              const Epilogue& epilogue = {});

// The implementation that multiplies with packed weights of these sizes, for
// logs and benchmarks: the one oneDNN chose ("brg:avx512_core_amx"), or
// "own:avx2" / "own:plain" where the engine's own kernels do it.
std::string productKernelName(int m, int in, int out, ProductPrecision precision);

}  // namespace plumo
