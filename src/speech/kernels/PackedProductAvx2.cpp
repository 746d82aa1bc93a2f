// Built with -mavx2 -mfma -mf16c (src/CMakeLists.txt): nothing here runs before
// CpuFeatures::vectorPackedProducts() says yes.
#include "speech/kernels/PackedProductAvx2.h"

#include "speech/kernels/PackedProductKernel.h"

namespace plumo::avx2 {

// A tile is 6 rows by one panel: 12 accumulators of eight floats, two weights'
// vectors and a broadcast row value per step, within the 16 registers.
void multiply(int m, const float* a, long lda, const std::uint16_t* packed, int in, int out, float* c,
              long ldc, const Epilogue& epilogue, float* scratch) {
    simd::panels::multiply<simd::Avx2, 6>(m, a, lda, packed, in, out, c, ldc, epilogue, scratch);
}

}  // namespace plumo::avx2
