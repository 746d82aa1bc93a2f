#pragma once

#include "speech/kernels/MatrixProduct.h"

#include <cstddef>
#include <cstdint>

namespace plumo::avx2 {

// Products with packed weights on processors that have AVX2 and FMA but whose
// AVX-512 is not in use. oneDNN has no packed-weight kernels there and falls
// back to a general product that repacks the weights on every call, which is
// slower than keeping them in panels once.
//
// The weights W[out][in] are kept in half precision as panels of kPanel output
// columns, each panel [in][kPanel] so that one step along `in` reads 32 bytes;
// the last panel is padded with zeros. A product widens a stretch of one panel
// at a time into a small buffer of its thread's and multiplies a block of rows
// with it, so the widening costs about one part in the block's rows.
//
// Where AVX2 is missing the same layout is multiplied in plain code
// (MatrixProduct.cpp). Only multiply() is built for AVX2: pack() and packedBytes()
// are in PackedMatrix.cpp, scratchFloats() in MatrixProduct.cpp.

constexpr int kPanel = 16;
// Steps along `in` per pass over the panels. Measured, shorter passes that keep
// a panel's stretch in the first-level cache were slower: each pass sends the
// outputs through the caches once more. Layers of up to 4096 inputs take one pass.
constexpr int kDepth = 4096;

std::size_t packedBytes(int in, int out);

// Writes W[out][in], of the given type, into `storage` (packedBytes(in, out)
// bytes, aligned to 32) in half precision; false when any weight is not finite.
[[nodiscard]] bool pack(const void* weight, WeightType type, int in, int out, std::uint16_t* storage);

// Floats of scratch that multiply() needs for `in` inputs (MatrixProduct.cpp).
std::size_t scratchFloats(int in);

// c[m][out] = epilogue(a[m][in] · Wᵀ) with W packed by pack(), widening the
// weights through `scratch` (scratchFloats(in) floats, the caller's, reused);
// only where CpuFeatures::vectorPackedProducts().
void multiply(int m, const float* a, long lda, const std::uint16_t* packed, int in, int out, float* c,
              long ldc, const Epilogue& epilogue, float* scratch);

}  // namespace plumo::avx2

namespace plumo::avx512 {

// The same product with AVX-512 (PackedProductAvx512.cpp), where AVX-512 is in use.
void multiply(int m, const float* a, long lda, const std::uint16_t* packed, int in, int out, float* c,
              long ldc, const Epilogue& epilogue, float* scratch);

// Floats rounded to bfloat16 as the plain loop rounds them, sixteen at a time; y may
// be x itself, read as 16-bit values (each vector is read before it is written).
void roundToBfloat16(const float* x, std::size_t count, std::uint16_t* y);

}  // namespace plumo::avx512
