#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plumo {

// Matrix products of more than one row, through oneDNN's matmul, which picks its
// kernels from the processor's feature bits at run time (AVX2, AVX-512, AMX...),
// so that no table of known processor models decides the speed. Packed weights
// are held in 16 bits: bfloat16 in oneDNN's layout where the processor
// multiplies bfloat16, else half precision in the engine's own layout, which
// its own kernels widen to floats as they multiply (PackedProductAvx2.h);
// oneDNN 2.6 has no kernels for half-precision weights with float arithmetic.
//
// Every call runs single-threaded on the calling thread: the engine shares the
// rows out over ComputePool itself, so the library never starts threads of its
// own that would compete with the pool's. Kernels are made on first use of a
// shape in each thread and kept.

// The arithmetic of products with packed weights.
enum class ProductPrecision {
    f32,   // half-precision weights widened to floats, float arithmetic
    bf16,  // bfloat16 weights, and the rows multiplied with them rounded to bfloat16; float sums
};

// How a weight matrix is stored where it comes from (a model file).
enum class WeightType { f32, f16, bf16 };

// Whether the products use AVX-512; the engine's own vector code follows the
// same choice, so that ONEDNN_MAX_CPU_ISA limits the whole engine.
bool wideVectorsInUse();

// Whether the processor multiplies bfloat16 natively (AVX512-BF16 or AMX),
// within the ISA limit that ONEDNN_MAX_CPU_ISA may set.
bool nativeBfloat16Products();

// Whether products with packed weights in float arithmetic run the engine's
// AVX2 kernels (else plain code): AVX2, FMA and F16C, within the ISA limit.
bool vectorPackedProducts();

// A weight matrix W[out][in] (row-major, a linear layer's as in the checkpoint)
// copied once, in 16 bits, into the layout the processor's kernels read best,
// for products x · Wᵀ with many rows of x. Immutable and cheap to copy: copies
// share it.
class PackedMatrix {
  public:
    PackedMatrix() = default;
    // Throws std::bad_alloc when memory runs out, std::runtime_error when the
    // library cannot handle the sizes. bf16 needs nativeBfloat16Products().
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

// What is done with a product's result, fused into the product's kernel.
struct Epilogue {
    const float* bias = nullptr;  // [n], added to every row
    bool accumulate = false;      // added to what the output holds instead of stored
    bool gelu = false;            // the Gaussian error linear unit, after the bias
    float scale = 1.0f;           // multiplies the product and the bias, not what is accumulated
};

// c[m][n] = epilogue(a[m][k] · b[k][n]); a and c are row-major with row strides
// lda and ldc, b's element (i, j) is b[i · bRowStride + j · bColumnStride].
void multiply(int m, int n, int k, const float* a, long lda, const float* b, long bRowStride,
              long bColumnStride, float* c, long ldc, const Epilogue& epilogue = {});

// The same with a and b in bfloat16, sums in floats; needs nativeBfloat16Products().
void multiply(int m, int n, int k, const std::uint16_t* a, long lda, const std::uint16_t* b, long bRowStride,
              long bColumnStride, float* c, long ldc, const Epilogue& epilogue = {});

// Rounds `count` floats to bfloat16 (to nearest even). y may be x itself, read as
// 16-bit values: each value is written below what is still to be read.
void roundToBfloat16(const float* x, std::size_t count, std::uint16_t* y);

// c[m][out] = epilogue(a[m][in] · Wᵀ) with the packed W.
void multiply(int m, const float* a, long lda, const PackedMatrix& w, float* c, long ldc,
              const Epilogue& epilogue = {});

// The implementation that multiplies with packed weights of these sizes, for
// logs and benchmarks: the one oneDNN chose ("brg:avx512_core_amx"), or
// "own:avx2" / "own:plain" where the engine's own kernels do it.
std::string productKernelName(int m, int in, int out, ProductPrecision precision);

}  // namespace plumo
