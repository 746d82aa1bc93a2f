#include "speech/kernels/LargeBuffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace plumo {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void* allocateLarge(std::size_t bytes) {
    if (bytes < kHugePage) {
        if (void* p = std::malloc(bytes == 0 ? 1 : bytes))
            return p;
        throw std::bad_alloc();
    }
    // Whole huge pages, aligned to one, marked before the first write faults them in.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p)
        throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the pages are simply small
    return p;
}

void freeLarge(void* p) noexcept {
    std::free(p);
}

}  // namespace plumo
