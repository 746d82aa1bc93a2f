#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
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

// Uninitialised values handed out front to back from one large block; what
// has been handed out never moves.
template <class T>
class Arena {
  public:
    Arena() = default;
    explicit Arena(std::size_t capacity)
        : data_(LargeAllocator<T>().allocate(capacity)), capacity_(capacity) {}
    Arena(Arena&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          used_(std::exchange(other.used_, 0)) {}
    Arena& operator=(Arena&& other) noexcept {
        if (this != &other) {
            freeLarge(data_);
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
            used_ = std::exchange(other.used_, 0);
        }
        return *this;
    }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { freeLarge(data_); }

    // `count` values, or null when fewer are left.
    T* take(std::size_t count) {
        if (count > capacity_ - used_)
            return nullptr;
        T* p = data_ + used_;
        used_ += count;
        return p;
    }
    std::size_t capacity() const { return capacity_; }

  private:
    T* data_ = nullptr;
    std::size_t capacity_ = 0, used_ = 0;
};

using FloatArena = Arena<float>;
using HalfArena = Arena<std::uint16_t>;  // half-precision (or bfloat16) values

}  // namespace plumo
