#pragma once

#include "speech/kernels/MatrixProduct.h"

#include <cstddef>

namespace plumo::avx2 {

// Products with packed weights on processors that have AVX2 and FMA but whose
// AVX-512 is not in use. oneDNN has no packed-weight kernels there and falls
// back to a general product that repacks the weights on every call, which is
// slower than keeping them in panels once.
//
// The weights W[out][in] are kept as panels of kPanel output columns, each
// panel [in][kPanel] so that one step along `in` reads one cache line; the last
// panel is padded with zeros.

constexpr int kPanel = 16;

// Whether the processor can run these kernels (AVX2 and FMA).
bool available();

std::size_t packedBytes(int in, int out);

// Writes W[out][in] into `storage` (packedBytes(in, out) bytes, aligned to 32).
void pack(const float* weight, int in, int out, float* storage);

// c[m][out] = epilogue(a[m][in] · Wᵀ) with W packed by pack().
void multiply(int m, const float* a, long lda, const float* packed, int in, int out, float* c, long ldc,
              const Epilogue& epilogue);

}  // namespace plumo::avx2
