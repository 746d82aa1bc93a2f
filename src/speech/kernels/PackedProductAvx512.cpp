// Built with -mavx512f -mf16c (src/CMakeLists.txt): nothing here runs before AVX-512 is known in use.
#include "speech/kernels/PackedProductAvx2.h"

#include "speech/kernels/PackedProductKernel.h"

#include <immintrin.h>

namespace plumo::avx512 {

// A tile is 12 rows by one panel: 12 accumulators of sixteen floats, one
// weights' vector and the row values broadcast from memory, within the 32 registers.
void multiply(int m, const float* a, long lda, const std::uint16_t* packed, int in, int out, float* c,
              long ldc, const Epilogue& epilogue, float* scratch) {
    simd::panels::multiply<simd::Avx512, 12>(m, a, lda, packed, in, out, c, ldc, epilogue, scratch);
}

void roundToBfloat16(const float* x, std::size_t count, std::uint16_t* y) {
    const __m512i half = _mm512_set1_epi32(0x7fff), one = _mm512_set1_epi32(1);
    for (std::size_t i = 0; i < count; i += 16) {
        const auto left = count - i;
        const auto lanes = static_cast<__mmask16>(left >= 16 ? 0xffffu : (1u << left) - 1u);
        const __m512i bits = _mm512_castps_si512(_mm512_maskz_loadu_ps(lanes, x + i));
        // To nearest even, as the plain loop: bits + 0x7fff + (bit 16), then the upper half.
        // Zero-masked shifts over all lanes: GCC 12's plain ones trip its uninitialised-variable warning.
        const __m512i odd = _mm512_and_si512(_mm512_maskz_srli_epi32(0xffff, bits, 16), one);
        const __m512i rounded =
            _mm512_maskz_srli_epi32(0xffff, _mm512_add_epi32(_mm512_add_epi32(bits, half), odd), 16);
        _mm512_mask_cvtepi32_storeu_epi16(y + i, lanes, rounded);
    }
}

}  // namespace plumo::avx512
