#include "speech/kernels/CpuFeatures.h"

#include <cpuid.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>

namespace plumo {

namespace {

// The register states the operating system saves on a switch (XCR0).
std::uint64_t savedStates() {
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return static_cast<std::uint64_t>(high) << 32 | low;
}

bool productsMayUse(dnnl::cpu_isa wanted) {
    // The ISA values are nested bit sets: AMX includes AVX512-BF16, which includes AVX-512.
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bits = static_cast<unsigned>(wanted);
    return (isa & bits) == bits;
}

CpuFeatures read() {
    CpuFeatures f;
    f.productsAvx2 = productsMayUse(dnnl::cpu_isa::avx2);
    f.productsAvx512 = productsMayUse(dnnl::cpu_isa::avx512_core);
    f.productsBfloat16 = productsMayUse(dnnl::cpu_isa::avx512_core_bf16);

    // Straight from CPUID rather than the compiler's feature names, which differ
    // between compilers (clang 14 knows no "f16c").
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE))
        return f;
    const std::uint64_t states = savedStates();
    const bool avxState = (states & 0x6) == 0x6;       // SSE and AVX registers
    const bool avx512State = (states & 0xe6) == 0xe6;  // and the opmask and upper ZMM registers
    if (!avxState)
        return f;
    f.fma = ecx & bit_FMA;
    f.f16c = ecx & bit_F16C;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        f.avx2 = ebx & bit_AVX2;
        f.avx512f = avx512State && (ebx & bit_AVX512F);
    }
    return f;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = read();
    return features;
}

}  // namespace plumo
