// Built with -mavx512f -mf16c (src/CMakeLists.txt): nothing here runs before AVX-512 is known in use.
#include "speech/kernels/PackedProductAvx2.h"

#include "speech/kernels/PackedProductKernel.h"

namespace plumo::avx512 {

// A tile is 12 rows by one panel: 12 accumulators of sixteen floats, one
// weights' vector and the row values broadcast from memory, within the 32 registers.
void multiply(int m, const float* a, long lda, const std::uint16_t* packed, int in, int out, float* c,
              long ldc, const Epilogue& epilogue, float* scratch) {
    simd::panels::multiply<simd::Avx512, 12>(m, a, lda, packed, in, out, c, ldc, epilogue, scratch);
}

}  // namespace plumo::avx512
