#pragma once

// What MatrixProduct.cpp and PackedMatrix.cpp share, and nothing else includes:
// oneDNN's engine, each computing thread's stream, and a packed matrix's insides.

#include "speech/kernels/PackedMatrix.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <memory>
#include <string>

namespace plumo {

struct PackedMatrix::Data {
    dnnl::memory::desc layout;  // unused when `own`
    bool own = false;           // half-precision panels for the engine's own kernels
    void* storage = nullptr;
    bool owned = false;
    std::size_t bytes = 0;
    int in = 0, out = 0;
    ProductPrecision precision = ProductPrecision::f32;
    ~Data();
};

struct ProductAccess {
    static const PackedMatrix::Data& of(const PackedMatrix& m) { return *m.data_; }
    static void set(PackedMatrix& m, std::shared_ptr<const PackedMatrix::Data> data) {
        m.data_ = std::move(data);
    }
};

namespace onednn {

const dnnl::engine& cpu();
// The calling thread's stream. oneDNN sizes its work for the calling thread's
// OpenMP limit when a kernel or layout is made, so the first call sets that limit
// to one: the engine shares the rows out over ComputePool itself.
dnnl::stream& threadStream();

// oneDNN's error as the runtime_error the packing documents.
[[noreturn]] void refused(const dnnl::error& e);

inline dnnl::memory::data_type typeOf(ProductPrecision precision) {
    return precision == ProductPrecision::bf16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32;
}

}  // namespace onednn

// Whether packed weights of this precision are the engine's own half-precision panels.
inline bool ownKernelFor(ProductPrecision precision) {
    return precision == ProductPrecision::f32;
}

}  // namespace plumo
