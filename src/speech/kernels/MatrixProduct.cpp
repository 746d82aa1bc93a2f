/*
 * Runs matrix products with an optional epilogue (scale, bias, adding into c, GELU). Products go
 * through oneDNN matmul primitives, or, for weights packed for them, through the engine's own
 * panel kernels chosen by CpuFeatures. Each calling thread keeps a ThreadProducts reached through
 * thisThread(). It holds primitives cached by every shape, stride and epilogue setting, plus a
 * stream, a growing scratchpad and buffers for rounded or widened operands. So the pool's threads
 * share none of this state and take no lock. A primitive is built once per key with buffer-less
 * memory objects; each call only points them at its buffers and executes.
 */
#include "speech/kernels/MatrixProduct.h"

#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/HalfPrecision.h"
#include "speech/kernels/PackedProductAvx2.h"
#include "speech/kernels/ProductLibrary.h"
#include "speech/kernels/VectorMath.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace plumo {

using dnnl::memory;
using Dims = memory::dims;
using Type = memory::data_type;

namespace {

// Kernels kept per thread; beyond that the thread's cache starts again (the
// decoder's products take any number of rows up to its context).
constexpr std::size_t kKernelsPerThread = 512;

// Holds everything a primitive is built from. Buffers, including the bias, are attached per call,
// so the bias enters only as a flag.
struct Key {
    int m, n, k;
    long lda, bRow, bColumn, ldc;
    float scale;
    bool bias, accumulate, gelu;
    int packed;  // 0: plain f32 weights, -1: plain bf16 operands, else 1 + ProductPrecision
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const {
        // FNV-1a: each field is xored in and then multiplied by the prime. The scale is hashed by
        // its bits, and the flags share one word.
        std::size_t h = 1469598103934665603ull;
        auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
        for (long v : {long(key.m), long(key.n), long(key.k), key.lda, key.bRow, key.bColumn, key.ldc})
            mix(static_cast<std::uint64_t>(v));
        std::uint32_t scaleBits;
        std::memcpy(&scaleBits, &key.scale, sizeof scaleBits);
        mix(scaleBits);
        mix(static_cast<std::uint64_t>(key.bias) | static_cast<std::uint64_t>(key.accumulate) << 1 |
            static_cast<std::uint64_t>(key.gelu) << 2 | static_cast<std::uint64_t>(key.packed) << 3);
        return h;
    }
};

// A kernel with its arguments: memory objects made once, pointed at each call's
// buffers, since making them and their map anew cost more than small products take.
struct Kernel {
    dnnl::matmul primitive;
    memory::desc scratchpad;
    // dnnl::memory is a reference-counted handle, so the copies put in `arguments` are these same
    // objects. A handle set here is what execute() uses.
    memory src, weights, bias, dst, scratch;
    std::unordered_map<int, memory> arguments;
};

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

// What each computing thread keeps: its kernels, stream and scratch.
struct ThreadProducts {
    ThreadProducts() : stream(onednn::cpu()) {
        // oneDNN sizes its work for this many threads when a kernel is made and
        // runs it on as many: one, the calling thread. This sets the calling
        // thread's own OpenMP limit only.
        omp_set_num_threads(1);
    }
    dnnl::stream stream;
    std::unordered_map<Key, Kernel, KeyHash> kernels;
    // Comes from aligned_alloc, so it is released with free.
    std::unique_ptr<void, AlignedFree> scratchpad;
    std::size_t scratchpadBytes = 0;
    std::vector<std::uint16_t> rows16;  // the rows of a bf16 product, rounded
    std::vector<float> widened;         // a stretch of half-precision weights as floats

    // Grows only, to a multiple of 4096 as aligned_alloc requires for that alignment; 5000 bytes
    // become 8192. The old block is released and the size zeroed first, so a failed allocation
    // leaves an empty scratchpad. Contents are not kept.
    void* scratch(std::size_t bytes) {
        if (bytes > scratchpadBytes) {
            const std::size_t rounded = (bytes + 4095) / 4096 * 4096;
            scratchpad.reset();
            scratchpadBytes = 0;
            scratchpad.reset(std::aligned_alloc(4096, rounded));
            if (!scratchpad)
                throw std::bad_alloc();
            scratchpadBytes = rounded;
        }
        return scratchpad.get();
    }
};

ThreadProducts& thisThread() {
    // One per thread that multiplies, built on its first use.
    thread_local ThreadProducts products;
    return products;
}

using onednn::cpu;

dnnl::primitive_attr attributesFor(const Key& key) {
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (key.scale != 1.0f)
        attributes.set_output_scales(0, {key.scale});
    dnnl::post_ops ops;
    // The sum comes before GELU, so GELU sees the accumulated result, as in multiplyPanelsPlain.
    if (key.accumulate)
        ops.append_sum(1.0f);
    if (key.gelu)
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    attributes.set_post_ops(ops);
    return attributes;
}

Kernel& kernelFor(ThreadProducts& thread, const Key& key, const memory::desc* packedLayout) {
    if (auto found = thread.kernels.find(key); found != thread.kernels.end())
        return found->second;
    // The whole cache is dropped at the limit. A Kernel& returned earlier stays valid only until
    // this thread's next kernelFor call.
    if (thread.kernels.size() >= kKernelsPerThread)
        thread.kernels.clear();
    // Plain bf16 calls and packed bf16 weights take bf16 activations; every other key takes
    // floats. The output is always f32.
    const bool bf16 = key.packed == -1 || key.packed == 1 + static_cast<int>(ProductPrecision::bf16);
    const Type srcType = bf16 ? Type::bf16 : Type::f32;
    // A is row-major with row stride lda. B's two strides let a caller pass it transposed, while
    // packed weights bring their own layout.
    const memory::desc src(Dims{key.m, key.k}, srcType, Dims{key.lda, 1});
    const memory::desc weights =
        packedLayout ? *packedLayout : memory::desc(Dims{key.k, key.n}, srcType, Dims{key.bRow, key.bColumn});
    const memory::desc dst(Dims{key.m, key.n}, Type::f32, Dims{key.ldc, 1});
    const memory::desc bias =
        key.bias ? memory::desc(Dims{1, key.n}, Type::f32, Dims{key.n, 1}) : memory::desc();
    const auto description =
        key.bias ? dnnl::matmul::desc(src, weights, bias, dst) : dnnl::matmul::desc(src, weights, dst);
    const dnnl::matmul::primitive_desc pd(description, attributesFor(key), cpu());
    Kernel kernel;
    kernel.primitive = dnnl::matmul(pd);
    kernel.scratchpad = pd.scratchpad_desc();
    auto argument = [&](int name, memory& slot, const memory::desc& desc) {
        // Made without a buffer; run() sets each handle before every execute.
        slot = memory(desc, cpu(), DNNL_MEMORY_NONE);
        kernel.arguments.emplace(name, slot);
    };
    argument(DNNL_ARG_SRC, kernel.src, src);
    argument(DNNL_ARG_WEIGHTS, kernel.weights, weights);
    argument(DNNL_ARG_DST, kernel.dst, dst);
    if (key.bias)
        argument(DNNL_ARG_BIAS, kernel.bias, bias);
    if (kernel.scratchpad.get_size() > 0)
        argument(DNNL_ARG_SCRATCHPAD, kernel.scratch, kernel.scratchpad);
    return thread.kernels.emplace(key, std::move(kernel)).first->second;
}

void run(ThreadProducts& thread, Kernel& kernel, const void* a, const void* weights, const float* bias,
         float* c) {
    // oneDNN takes every buffer as writable; inputs are only read.
    kernel.src.set_data_handle(const_cast<void*>(a));
    kernel.weights.set_data_handle(const_cast<void*>(weights));
    kernel.dst.set_data_handle(c);
    if (bias)
        kernel.bias.set_data_handle(const_cast<float*>(bias));
    // One scratchpad serves all of the thread's kernels, grown to the largest need.
    if (const std::size_t bytes = kernel.scratchpad.get_size(); bytes > 0)
        kernel.scratch.set_data_handle(thread.scratch(bytes));
    kernel.primitive.execute(thread.stream, kernel.arguments);
}

// Round to nearest even; the values are finite activations.
void roundToBfloat16(const float* a, long lda, int m, int k, std::uint16_t* out) {
    for (int r = 0; r < m; ++r) {
        const float* row = a + static_cast<std::size_t>(r) * static_cast<std::size_t>(lda);
        std::uint16_t* target = out + static_cast<std::size_t>(r) * static_cast<std::size_t>(k);
        if (cpuFeatures().wideVectors()) {
            avx512::roundToBfloat16(row, static_cast<std::size_t>(k), target);
            continue;
        }
        for (int i = 0; i < k; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, row + i, sizeof bits);
            // Adding 0x7fff plus the lowest kept bit rounds to nearest even. So 0x3f808000 stays
            // 0x3f80, and 0x3f818000 becomes 0x3f82.
            target[i] = static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
        }
    }
}

}  // namespace

const dnnl::engine& onednn::cpu() {
    // One engine for the process; the local static is built once, even when first calls race.
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& onednn::threadStream() {
    return thisThread().stream;
}

// Rethrows a oneDNN error as a runtime_error carrying the library's message.
void onednn::refused(const dnnl::error& e) {
    throw std::runtime_error(std::string("the product library refused it (") + e.what() + ")");
}

namespace {

std::size_t sz(long n) {
    return static_cast<std::size_t>(n);
}

// The panels' product in plain code, for processors without AVX2: a panel at a
// time widened into `widened` (in × kPanel floats).
void multiplyPanelsPlain(int m, const float* a, long lda, const std::uint16_t* packed, int in, int out,
                         float* c, long ldc, const Epilogue& epilogue, std::vector<float>& widened) {
    // Panel p holds in × kPanel halves, with row k at k × kPanel. The whole panel is widened and
    // summed, but columns of the last panel past `out` are never written.
    constexpr int kPanel = avx2::kPanel;
    widened.resize(std::max(widened.size(), sz(in) * kPanel));
    const int panels = (out + kPanel - 1) / kPanel;
    for (int p = 0; p < panels; ++p) {
        const int column = p * kPanel, width = std::min(kPanel, out - column);
        convertFromHalf(packed + sz(p) * sz(in) * kPanel, sz(in) * kPanel, widened.data());
        for (int r = 0; r < m; ++r) {
            const float* row = a + sz(r) * sz(lda);
            float* target = c + sz(r) * sz(ldc) + sz(column);
            float sums[kPanel] = {};
            for (int k = 0; k < in; ++k)
                for (int j = 0; j < kPanel; ++j) sums[j] += row[k] * widened[sz(k) * kPanel + sz(j)];
            for (int j = 0; j < width; ++j) {
                const float bias = epilogue.bias ? epilogue.bias[column + j] : 0.0f;
                // Computes (sum + bias) × scale. With accumulate, the result is added to what c
                // holds, and GELU then runs over the written width.
                const float v = sums[j] * epilogue.scale + bias * epilogue.scale;
                target[j] = epilogue.accumulate ? target[j] + v : v;
            }
            if (epilogue.gelu)
                geluInPlace(target, sz(width));
        }
    }
}

}  // namespace

std::size_t avx2::scratchFloats(int in) {
    // Enough floats for min(in, kDepth) rows of one panel; multiply() grows thread.widened to at
    // least this.
    return sz(std::min(in, kDepth)) * kPanel;
}

namespace {

// A product of two plain matrices; `kind` is the key's: 0 for floats, -1 for bfloat16.
void multiplyPlain(int m, int n, int k, const void* a, long lda, const void* b, long bRowStride,
                   long bColumnStride, float* c, long ldc, const Epilogue& epilogue, int kind) {
    // An empty product builds no kernel.
    if (m <= 0 || n <= 0)
        return;
    auto& thread = thisThread();
    const Key key{m,
                  n,
                  k,
                  lda,
                  bRowStride,
                  bColumnStride,
                  ldc,
                  epilogue.scale,
                  epilogue.bias != nullptr,
                  epilogue.accumulate,
                  epilogue.gelu,
                  kind};
    run(thread, kernelFor(thread, key, nullptr), a, b, epilogue.bias, c);
}

}  // namespace

void multiply(int m, int n, int k, const float* a, long lda, const float* b, long bRowStride,
              long bColumnStride, float* c, long ldc, const Epilogue& epilogue) {
    multiplyPlain(m, n, k, a, lda, b, bRowStride, bColumnStride, c, ldc, epilogue, 0);
}

void multiply(int m, int n, int k, const std::uint16_t* a, long lda, const std::uint16_t* b, long bRowStride,
              long bColumnStride, float* c, long ldc, const Epilogue& epilogue) {
    multiplyPlain(m, n, k, a, lda, b, bRowStride, bColumnStride, c, ldc, epilogue, -1);
}

void roundToBfloat16(const float* x, std::size_t count, std::uint16_t* y) {
    roundToBfloat16(x, static_cast<long>(count), 1, static_cast<int>(count), y);
}

void multiply(int m, const float* a, long lda, const PackedMatrix& w, float* c, long ldc,
              const Epilogue& epilogue) {
    if (m <= 0)
        return;
    const auto& data = ProductAccess::of(w);
    // Uses weights packed for the engine's own kernels: AVX-512 where wideVectors() allows, else
    // AVX2, else the plain loop.
    if (data.own) {
        auto& thread = thisThread();
        const auto* panels = static_cast<const std::uint16_t*>(data.storage);
        if (cpuFeatures().vectorPackedProducts()) {
            thread.widened.resize(std::max(thread.widened.size(), avx2::scratchFloats(data.in)));
            if (cpuFeatures().wideVectors()) {
                avx512::multiply(m, a, lda, panels, data.in, data.out, c, ldc, epilogue,
                                 thread.widened.data());
            } else {
                avx2::multiply(m, a, lda, panels, data.in, data.out, c, ldc, epilogue, thread.widened.data());
            }
        } else {
            multiplyPanelsPlain(m, a, lda, panels, data.in, data.out, c, ldc, epilogue, thread.widened);
        }
        return;
    }
    auto& thread = thisThread();
    const bool bf16 = data.precision == ProductPrecision::bf16;
    // bRow and bColumn are 0 because data.layout describes the weights. For bf16, lda becomes
    // `in`, the stride of the rounded copy in rows16. The precision is part of the key, so one
    // shape at two precisions gets two kernels.
    Key key{m,
            data.out,
            data.in,
            bf16 ? data.in : lda,
            0,
            0,
            ldc,
            epilogue.scale,
            epilogue.bias != nullptr,
            epilogue.accumulate,
            epilogue.gelu,
            1 + static_cast<int>(data.precision)};
    const void* rows = a;
    if (bf16) {
        // Reused and grown across calls; holds m rows of `in` values.
        thread.rows16.resize(static_cast<std::size_t>(m) * static_cast<std::size_t>(data.in));
        roundToBfloat16(a, lda, m, data.in, thread.rows16.data());
        rows = thread.rows16.data();
    }
    run(thread, kernelFor(thread, key, &data.layout), rows, data.storage, epilogue.bias, c);
}

std::string productKernelName(int m, int in, int out, ProductPrecision precision) {
    if (ownKernelFor(precision))
        return !cpuFeatures().vectorPackedProducts() ? "own:plain"
               : cpuFeatures().wideVectors()         ? "own:avx512"
                                                     : "own:avx2";
    thisThread();  // one OpenMP thread here too, as in the products themselves
    const Type type = onednn::typeOf(precision);
    const memory::desc src(Dims{m, in}, type, Dims{in, 1});
    // format_tag::any lets the library pick the weights' layout, and impl_info_str() names the
    // implementation it chose.
    const memory::desc any(Dims{in, out}, type, memory::format_tag::any);
    const memory::desc dst(Dims{m, out}, Type::f32, Dims{out, 1});
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, any, dst), cpu());
    return pd.impl_info_str();
}

}  // namespace plumo
