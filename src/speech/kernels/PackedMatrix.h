#pragma once

#include "speech/kernels/HalfPrecision.h"

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace plumo {

// The arithmetic of products with packed weights.
enum class ProductPrecision {
    f32,   // half-precision weights widened to floats, float arithmetic
    bf16,  // bfloat16 weights, and the rows multiplied with them rounded to bfloat16; float sums
};

// Thrown by PackedMatrix::pack when a weight is NaN or infinite: the weights are damaged.
class NonFiniteWeights : public std::runtime_error {
  public:
    NonFiniteWeights() : std::runtime_error("a weight is not a finite number") {}
};

// A weight matrix W[out][in] (row-major, a linear layer's as in the checkpoint)
// copied once, in 16 bits, into the layout the processor's kernels read best,
// for products x · Wᵀ with many rows of x (MatrixProduct.h). Immutable and cheap
// to copy: copies share it.
//
// bfloat16 arithmetic keeps the weights in oneDNN's own packed layout; float
// arithmetic keeps them in half precision, in panels for the engine's own
// kernels (PackedProductAvx2.h).
class PackedMatrix {
  public:
    PackedMatrix() = default;
    // Throws std::bad_alloc when memory runs out, NonFiniteWeights when a weight
    // is NaN or infinite (found while the weights are converted), and
    // std::runtime_error when the library cannot handle the sizes. bf16 needs
    // CpuFeatures::productsBfloat16.
    static PackedMatrix pack(const float* weight, int in, int out, ProductPrecision precision);
    // From weights of any stored type into `storage` (bytesFor bytes, best
    // aligned to 64), which the caller owns and keeps for as long as the packed
    // matrix is used.
    static PackedMatrix pack(const void* weight, WeightType type, int in, int out, ProductPrecision precision,
                             void* storage);
    static std::size_t bytesFor(int in, int out, ProductPrecision precision);

    explicit operator bool() const { return data_ != nullptr; }
    int in() const;
    int out() const;
    std::size_t bytes() const;
    ProductPrecision precision() const;

    struct Data;

  private:
    std::shared_ptr<const Data> data_;
    friend struct ProductAccess;
};

}  // namespace plumo
