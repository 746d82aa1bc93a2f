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
// (MatrixProduct.cpp, as are pack() and packedBytes(): only multiply() is built
// for AVX2).

constexpr int kPanel = 16;

// Whether the processor can run the vector kernels (AVX2, FMA and F16C).
bool available();

std::size_t packedBytes(int in, int out);

// Writes W[out][in], of the given type, into `storage` (packedBytes(in, out)
// bytes, aligned to 32) in half precision.
void pack(const void* weight, WeightType type, int in, int out, std::uint16_t* storage);

// Floats of scratch that multiply() needs for `in` inputs.
std::size_t scratchFloats(int in);

// c[m][out] = epilogue(a[m][in] · Wᵀ) with W packed by pack(), widening the
// weights through `scratch` (scratchFloats(in) floats, the caller's, reused);
// only where available().
void multiply(int m, const float* a, long lda, const std::uint16_t* packed, int in, int out, float* c,
              long ldc, const Epilogue& epilogue, float* scratch);

}  // namespace plumo::avx2
