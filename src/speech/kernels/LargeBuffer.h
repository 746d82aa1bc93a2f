#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace plumo {

// Memory for the engine's big arrays (weights, activations, caches), in huge
// pages where the kernel offers them. A transcription sweeps through a hundred
// megabytes or more; with 4-KiB pages, the first pass after a pause spends tens
// of milliseconds on address translation alone, with 2-MiB pages almost nothing.
void* allocateLarge(std::size_t bytes);
void freeLarge(void* p) noexcept;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(allocateLarge(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { freeLarge(p); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// Uninitialised floats handed out front to back from one large block; what
// has been handed out never moves.
class FloatArena {
  public:
    FloatArena() = default;
    explicit FloatArena(std::size_t capacity);
    FloatArena(FloatArena&& other) noexcept;
    FloatArena& operator=(FloatArena&& other) noexcept;
    FloatArena(const FloatArena&) = delete;
    FloatArena& operator=(const FloatArena&) = delete;
    ~FloatArena();

    // `count` floats, or null when fewer are left.
    float* take(std::size_t count);

  private:
    float* data_ = nullptr;
    std::size_t capacity_ = 0, used_ = 0;
};

}  // namespace plumo
