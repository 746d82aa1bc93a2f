#pragma once

namespace plumo {

// What the processor offers the engine's kernels, read once on first use and the
// same for the rest of the run, so that every kernel decides alike. Each kernel
// asks cpuFeatures(); nothing else reads the processor's feature bits.
struct CpuFeatures {
    // Instruction sets the processor has and the operating system enables (it
    // saves the AVX registers, and for avx512f the AVX-512 ones too).
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;

    // What oneDNN's products may use: the processor's, within the limit that
    // ONEDNN_MAX_CPU_ISA may set.
    bool productsAvx2 = false;
    bool productsAvx512 = false;    // AVX-512 (avx512_core)
    bool productsBfloat16 = false;  // bfloat16 multiplied natively: AVX512-BF16 or AMX

    // The engine's own vector code: AVX2 with FMA and F16C (element-wise passes, dot
    // products, half-precision conversions). Not limited by ONEDNN_MAX_CPU_ISA.
    bool vectors() const { return avx2 && fma && f16c; }
    // AVX-512 in the engine's own kernels: where the products use it too, so that
    // ONEDNN_MAX_CPU_ISA limits the whole engine to AVX2.
    bool wideVectors() const { return avx512f && productsAvx512; }
    // Products with packed half-precision weights in vectors (PackedProductAvx2.h),
    // else in plain code: within the ISA limit too.
    bool vectorPackedProducts() const { return productsAvx2 && vectors(); }
};

const CpuFeatures& cpuFeatures();

}  // namespace plumo
