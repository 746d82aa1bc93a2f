#include "speech/kernels/PackedMatrix.h"

#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/LargeBuffer.h"
#include "speech/kernels/MatrixProduct.h"
#include "speech/kernels/PackedProductAvx2.h"
#include "speech/kernels/ProductLibrary.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace plumo {

using dnnl::memory;
using Dims = memory::dims;
using Type = memory::data_type;

PackedMatrix::Data::~Data() {
    if (owned)
        freeLarge(storage);
}

int PackedMatrix::in() const {
    return data_ ? data_->in : 0;
}
int PackedMatrix::out() const {
    return data_ ? data_->out : 0;
}
std::size_t PackedMatrix::bytes() const {
    return data_ ? data_->bytes : 0;
}
ProductPrecision PackedMatrix::precision() const {
    return data_ ? data_->precision : ProductPrecision::f32;
}

namespace {

// Rows used to ask oneDNN for the packed layout; the layout does not depend on them.
constexpr int kLayoutRows = 64;

std::size_t sz(long n) {
    return static_cast<std::size_t>(n);
}

// Rows [first, first + count) of W[out][in] of the given type, as half precision;
// false when any of them is not finite.
bool rowsToHalf(const void* weight, WeightType type, int in, int first, int count, std::uint16_t* target) {
    const std::size_t offset = sz(first) * sz(in), n = sz(count) * sz(in);
    const auto* bytes = static_cast<const std::byte*>(weight) + offset * (type == WeightType::f32 ? 4 : 2);
    return weightsToHalf(type, bytes, n, target);
}

// W[out][in] into half-precision panels of avx2::kPanel output columns ([in][kPanel] each).
bool packPanels(const void* weight, WeightType type, int in, int out, std::uint16_t* storage) {
    constexpr int kPanel = avx2::kPanel;
    std::vector<std::uint16_t> rows(sz(kPanel) * sz(in));
    const int panels = (out + kPanel - 1) / kPanel;
    bool finite = true;
    for (int p = 0; p < panels; ++p) {
        const int width = std::min(kPanel, out - p * kPanel);
        finite = rowsToHalf(weight, type, in, p * kPanel, width, rows.data()) && finite;
        std::uint16_t* panel = storage + sz(p) * sz(in) * kPanel;
        for (int k = 0; k < in; ++k) {
            std::uint16_t* step = panel + sz(k) * kPanel;
            for (int j = 0; j < width; ++j) step[j] = rows[sz(j) * sz(in) + sz(k)];
            for (int j = width; j < kPanel; ++j) step[j] = 0;
        }
    }
    return finite;
}

// The packed layout of each size, asked of oneDNN once: a model has a handful of sizes.
memory::desc packedLayout(int in, int out, ProductPrecision precision) try {
    static std::mutex mutex;
    static std::map<std::tuple<int, int, ProductPrecision>, memory::desc> layouts;
    const auto key = std::make_tuple(in, out, precision);
    {
        std::lock_guard lock(mutex);
        if (auto found = layouts.find(key); found != layouts.end())
            return found->second;
    }
    onednn::threadStream();  // one OpenMP thread here too, as in the products themselves
    const Type type = onednn::typeOf(precision);
    const memory::desc src(Dims{kLayoutRows, in}, type, Dims{in, 1});
    const memory::desc any(Dims{in, out}, type, memory::format_tag::any);
    const memory::desc dst(Dims{kLayoutRows, out}, Type::f32, Dims{out, 1});
    const auto layout =
        dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, any, dst), onednn::cpu()).weights_desc();
    std::lock_guard lock(mutex);
    layouts.emplace(key, layout);
    return layout;
} catch (const dnnl::error& e) {
    onednn::refused(e);
}

// A packed matrix's description, its storage the caller's or, without, its own.
std::shared_ptr<PackedMatrix::Data> describe(int in, int out, ProductPrecision precision, std::size_t bytes,
                                             void* storage) {
    auto data = std::make_shared<PackedMatrix::Data>();
    data->bytes = bytes;
    data->in = in;
    data->out = out;
    data->precision = precision;
    if (storage) {
        data->storage = storage;
    } else {
        data->storage = allocateLarge(bytes);
        data->owned = true;
    }
    return data;
}

PackedMatrix packInto(const void* weight, WeightType type, int in, int out, ProductPrecision precision,
                      void* storage, memory::desc layout) try {
    auto& stream = onednn::threadStream();
    auto data = describe(in, out, precision, layout.get_size(), storage);
    data->layout = layout;
    const std::size_t count = sz(in) * sz(out);
    // oneDNN reorders from floats or bfloat16 here; half precision is rounded to bfloat16 first
    // (exactly what rounding its float value gives), one matrix at a time. Where oneDNN converts,
    // the weights are checked first, which also brings in the pages it then reads.
    std::vector<std::uint16_t> rounded;
    if (type == WeightType::f16) {
        rounded.resize(count);
        constexpr std::size_t kBlock = 1024;
        float block[kBlock];
        const auto* half = static_cast<const std::uint16_t*>(weight);
        bool finite = true;
        for (std::size_t first = 0; first < count; first += kBlock) {
            const std::size_t n = std::min(kBlock, count - first);
            finite = finiteWeights(type, half + first, n) && finite;
            convertFromHalf(half + first, n, block);
            roundToBfloat16(block, n, rounded.data() + first);
        }
        if (!finite)
            throw NonFiniteWeights();
        weight = rounded.data();
    } else if (!finiteWeights(type, weight, count)) {
        throw NonFiniteWeights();
    }
    // W[out][in] is the product's right-hand factor [in][out] read with strides (1, in).
    const memory::desc plain(Dims{in, out}, type == WeightType::f32 ? Type::f32 : Type::bf16, Dims{1, in});
    // oneDNN takes every buffer as writable; the source is only read.
    memory source(plain, onednn::cpu(), const_cast<void*>(weight));
    memory target(data->layout, onednn::cpu(), data->storage);
    dnnl::reorder(source, target).execute(stream, source, target);
    stream.wait();

    PackedMatrix packed;
    ProductAccess::set(packed, std::move(data));
    return packed;
} catch (const dnnl::error& e) {
    onednn::refused(e);
}

}  // namespace

std::size_t avx2::packedBytes(int in, int out) {
    const std::size_t panels = (sz(out) + kPanel - 1) / kPanel;
    return panels * sz(in) * kPanel * sizeof(std::uint16_t);
}

bool avx2::pack(const void* weight, WeightType type, int in, int out, std::uint16_t* storage) {
    return packPanels(weight, type, in, out, storage);
}

std::size_t PackedMatrix::bytesFor(int in, int out, ProductPrecision precision) {
    if (ownKernelFor(precision))
        return avx2::packedBytes(in, out);
    return packedLayout(in, out, precision).get_size();
}

PackedMatrix PackedMatrix::pack(const float* weight, int in, int out, ProductPrecision precision) {
    return pack(weight, WeightType::f32, in, out, precision, nullptr);
}

PackedMatrix PackedMatrix::pack(const void* weight, WeightType type, int in, int out,
                                ProductPrecision precision, void* storage) {
    if (ownKernelFor(precision)) {
        auto data = describe(in, out, precision, avx2::packedBytes(in, out), storage);
        data->own = true;
        if (!avx2::pack(weight, type, in, out, static_cast<std::uint16_t*>(data->storage)))
            throw NonFiniteWeights();
        PackedMatrix packed;
        ProductAccess::set(packed, std::move(data));
        return packed;
    }
    if (!cpuFeatures().productsBfloat16)
        throw std::runtime_error("this processor does not multiply bfloat16");
    return packInto(weight, type, in, out, precision, storage, packedLayout(in, out, precision));
}

}  // namespace plumo
