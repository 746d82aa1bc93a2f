#pragma once

// The product with packed half-precision panels (PackedProductAvx2.h), written
// once over an instruction set's traits (Simd.h). Included only by the
// translation units built for one instruction set; everything here has
// internal linkage.

#include "speech/kernels/MatrixProduct.h"
#include "speech/kernels/PackedProductAvx2.h"
#include "speech/kernels/Simd.h"
#include "speech/kernels/VectorMath.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace plumo::simd {
namespace {

namespace panels {

using avx2::kDepth;
using avx2::kPanel;
// Rows multiplied with one panel before the next panel; their rows of `a` are
// read again for each panel, from the second-level cache where they fit.
constexpr int kRowBlock = 144;

inline std::size_t sz(long n) {
    return static_cast<std::size_t>(n);
}

// How a tile's sums are stored: the first pass along `in` starts from the bias
// (and what c held, when accumulating), later passes add to c, the last one
// applies the activation. The scale applies to the sums and the bias, as in
// the library's products.
struct Store {
    const float* bias;  // kPanel entries, or null
    float scale;
    bool addToOutput;
    bool gelu;
};

// One tile: R rows by one panel.
template <class V, int R>
void tile(int depth, const float* a, long lda, const float* b, float* c, long ldc, const Store& store) {
    using Vec = typename V::Vec;
    constexpr int W = V::kWidth;
    constexpr int N = kPanel / W;
    Vec sums[R][N];
    const float* rows[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < N; ++v) sums[r][v] = V::zero();
        rows[r] = a + sz(r) * sz(lda);
    }
#pragma GCC unroll 4
    for (int k = 0; k < depth; ++k) {
        Vec w[N];
#pragma GCC unroll 4
        for (int v = 0; v < N; ++v) w[v] = V::load(b + sz(k) * kPanel + sz(v) * W);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const Vec x = V::broadcastFrom(rows[r] + k);
#pragma GCC unroll 4
            for (int v = 0; v < N; ++v) sums[r][v] = V::fma(x, w[v], sums[r][v]);
        }
    }
    const Vec scale = V::broadcast(store.scale);
    Vec bias[N];
#pragma GCC unroll 4
    for (int v = 0; v < N; ++v) bias[v] = store.bias ? V::mul(V::load(store.bias + v * W), scale) : V::zero();
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        float* out = c + sz(r) * sz(ldc);
#pragma GCC unroll 4
        for (int v = 0; v < N; ++v) {
            const Vec base = store.addToOutput ? V::add(bias[v], V::load(out + v * W)) : bias[v];
            V::store(out + v * W, V::fma(sums[r][v], scale, base));
        }
        if (store.gelu)
            geluInPlace(out, kPanel);
    }
}

template <class V>
using Tile = void (*)(int, const float*, long, const float*, float*, long, const Store&);

// tilesOf<V>(...)[r] multiplies a tile of r rows.
template <class V, std::size_t... R>
constexpr std::array<Tile<V>, sizeof...(R) + 1> tilesOf(std::index_sequence<R...>) {
    return {nullptr, tile<V, static_cast<int>(R) + 1>...};
}

// Half-precision weights to floats, a vector at a time; counts are whole panels' rows.
template <class V>
void widen(const std::uint16_t* source, std::size_t count, float* target) {
    for (std::size_t i = 0; i < count; i += V::kWidth) V::store(target + i, V::load(source + i));
}

// c[m][out] = epilogue(a[m][in] · Wᵀ), tiles of kRows rows; `widened` holds avx2::scratchFloats(in).
template <class V, int kRows>
void multiply(int m, const float* a, long lda, const std::uint16_t* packed, int in, int out, float* c,
              long ldc, const Epilogue& epilogue, float* widened) {
    static constexpr auto kTiles = tilesOf<V>(std::make_index_sequence<kRows>());
    if (m <= 0 || out <= 0)
        return;
    const int panelCount = (out + kPanel - 1) / kPanel;
    // At least one pass, so that an empty sum still stores the bias.
    const int passes = std::max(1, (in + kDepth - 1) / kDepth);
    const int step = (in + passes - 1) / passes;
    // The last panel's columns past `out` go through these, with the bias padded.
    alignas(64) float edge[kRows * kPanel] = {};
    alignas(64) float edgeBias[kPanel] = {};
    const int edgeWidth = out - (panelCount - 1) * kPanel;
    if (epilogue.bias && edgeWidth < kPanel)
        std::memcpy(edgeBias, epilogue.bias + sz(panelCount - 1) * kPanel, sz(edgeWidth) * sizeof(float));

    for (int first = 0; first < m; first += kRowBlock) {
        const int last = std::min(m, first + kRowBlock);
        for (int pass = 0; pass < passes; ++pass) {
            const int k0 = pass * step, depth = std::min(step, in - k0);
            for (int p = 0; p < panelCount; ++p) {
                const int column = p * kPanel, width = std::min(kPanel, out - column);
                const float* bias = nullptr;
                if (pass == 0 && epilogue.bias)
                    bias = width == kPanel ? epilogue.bias + column : edgeBias;
                const Store store{bias, epilogue.scale, pass > 0 || epilogue.accumulate,
                                  pass == passes - 1 && epilogue.gelu};
                widen<V>(packed + (sz(p) * sz(in) + sz(k0)) * kPanel, sz(depth) * kPanel, widened);
                const float* b = widened;
                for (int r = first; r < last; r += kRows) {
                    const int height = std::min(kRows, last - r);
                    const float* rows = a + sz(r) * sz(lda) + sz(k0);
                    float* target = c + sz(r) * sz(ldc) + sz(column);
                    if (width == kPanel) {
                        kTiles[height](depth, rows, lda, b, target, ldc, store);
                        continue;
                    }
                    if (store.addToOutput)
                        for (int i = 0; i < height; ++i)
                            std::memcpy(edge + sz(i) * kPanel, target + sz(i) * sz(ldc),
                                        sz(width) * sizeof(float));
                    kTiles[height](depth, rows, lda, b, edge, kPanel, store);
                    for (int i = 0; i < height; ++i)
                        std::memcpy(target + sz(i) * sz(ldc), edge + sz(i) * kPanel,
                                    sz(width) * sizeof(float));
                }
            }
        }
    }
}

}  // namespace panels

}  // namespace
}  // namespace plumo::simd
