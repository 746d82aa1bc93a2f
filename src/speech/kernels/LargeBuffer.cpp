#include "speech/kernels/LargeBuffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <utility>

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

FloatArena::FloatArena(std::size_t capacity)
    : data_(LargeAllocator<float>().allocate(capacity)), capacity_(capacity) {}

FloatArena::FloatArena(FloatArena&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)) {}

FloatArena& FloatArena::operator=(FloatArena&& other) noexcept {
    if (this != &other) {
        freeLarge(data_);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

FloatArena::~FloatArena() {
    freeLarge(data_);
}

float* FloatArena::take(std::size_t count) {
    if (count > capacity_ - used_)
        return nullptr;
    float* p = data_ + used_;
    used_ += count;
    return p;
}

}  // namespace plumo
