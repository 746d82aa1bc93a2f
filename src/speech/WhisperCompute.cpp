#include "speech/WhisperCompute.h"

#include "speech/kernels/ComputePool.h"
#include "speech/kernels/HalfPrecision.h"
#include "speech/kernels/MatrixProduct.h"
#include "speech/kernels/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numeric>
#include <type_traits>

namespace plumo {

namespace {

constexpr float kNormEpsilon = 1e-5f;
// Attention works through blocks of this many query rows, whose scores stay in
// the core's own cache between the two products.
constexpr int kAttentionRows = 64;
// At most this many parts per head in one row's attention over the window.
constexpr int kMaxAttentionParts = 16;
// Below this many weights a one-row product is done on one core: sharing it costs more than it saves.
constexpr long kSharedGemvWeights = 100'000;
// Below this many multiply-adds the same holds for a product of several rows.
constexpr long kSharedGemmWork = 4'000'000;

std::size_t sz(long n) {
    return static_cast<std::size_t>(n);
}

enum class Into { store, add };
enum class Then { nothing, gelu };

// One row's products with several matrices W[out][in] of the same input, as in a
// decoding step: the outputs of all of them are shared out over the cores as
// one job, each a dot product over a row of its W.
struct RowProduct {
    const std::uint16_t* weight;  // half precision
    const float* bias;
    int out;
    float* y;
};

void projectOneRow(std::initializer_list<RowProduct> products, int in, const float* x,
                   Into into = Into::store, Then then = Then::nothing) {
    auto& pool = ComputePool::shared();
    int total = 0;
    for (const auto& p : products) total += p.out;
    // Many short products in a row, where each extra range costs more than balancing saves.
    const int grain =
        static_cast<long>(total) * in < kSharedGemvWeights ? total : std::max(16, total / pool.threads());
    pool.run(total, grain, [&](int begin, int end) {
        int first = 0;  // the first output of the current matrix in [0, total)
        for (const auto& p : products) {
            const int from = std::max(begin, first), to = std::min(end, first + p.out);
            if (from < to) {
                const int row = from - first, n = to - from;
                dotRows(p.weight + sz(row) * sz(in), n, in, in, x, p.y + row, 1.0f,
                        p.bias ? p.bias + row : nullptr, into == Into::add);
                if (then == Then::gelu)
                    geluInPlace(p.y + row, sz(n));
            }
            first += p.out;
        }
    });
}

RowProduct rowProduct(const Linear& l, float* y) {
    return {l.weight, l.bias, l.out, y};
}

// Several rows' products with half-precision W[out][in] (the decoder's prompt):
// the outputs are shared out over the cores, and each core takes its weights'
// rows a few at a time through every row of x, so that they are read from
// memory once and from the cache for the other rows.
void projectRows(const std::uint16_t* weight, const float* bias, int in, int out, const float* x, int rows,
                 float* y, Into into, Then then) {
    constexpr int kOutputs = 32;
    auto& pool = ComputePool::shared();
    pool.run(out, std::max(kOutputs, out / pool.threads()), [&](int begin, int end) {
        for (int first = begin; first < end; first += kOutputs) {
            const int n = std::min(kOutputs, end - first);
            for (int r = 0; r < rows; ++r) {
                float* target = y + sz(r) * sz(out) + sz(first);
                dotRows(weight + sz(first) * sz(in), n, in, in, x + sz(r) * sz(in), target, 1.0f,
                        bias ? bias + first : nullptr, into == Into::add);
                if (then == Then::gelu)
                    geluInPlace(target, sz(n));
            }
        }
    });
}

// y[rows][out] = x[rows][in] · Wᵀ + b, stored in y or added to it, then the
// activation, with W packed or as half-precision [out][in] rows. A product of
// many rows with packed W is cut into blocks of rows shared out over the
// cores; bias, addition and activation are fused into each block's product.
// Products with W as rows share out the outputs instead.
void project(const std::uint16_t* weight, const PackedMatrix& packed, const float* bias, int in, int out,
             const float* x, int rows, float* y, Into into = Into::store, Then then = Then::nothing) {
    if (!packed) {
        if (rows == 1) {
            projectOneRow({{weight, bias, out, y}}, in, x, into, then);
        } else {
            projectRows(weight, bias, in, out, x, rows, y, into, then);
        }
        return;
    }
    auto& pool = ComputePool::shared();
    const Epilogue epilogue{.bias = bias, .accumulate = into == Into::add, .gelu = then == Then::gelu};
    // Blocks of equal size (the last one shorter), so that each product has at most two shapes of kernel.
    const long work = static_cast<long>(rows) * out * in;
    const int parts = work < kSharedGemmWork ? 1 : std::clamp(rows / 16, 1, pool.ranges());
    const int block = (rows + parts - 1) / parts;
    const int blocks = (rows + block - 1) / block;
    pool.run(blocks, 1, [&](int begin, int end) {
        for (int b = begin; b < end; ++b) {
            const int first = b * block, n = std::min(block, rows - first);
            const float* source = x + sz(first) * sz(in);
            float* target = y + sz(first) * sz(out);
            multiply(n, source, in, packed, target, out, epilogue);
        }
    });
}

void linear(const Linear& l, const float* x, int rows, float* y, Into into = Into::store,
            Then then = Then::nothing) {
    project(l.weight, l.packed, l.bias, l.in, l.out, x, rows, y, into, then);
}

void layerNormRow(const Norm& n, const float* x, int d, float* y) {
    double mean = 0, var = 0;
    for (int i = 0; i < d; ++i) mean += x[i];
    mean /= d;
    for (int i = 0; i < d; ++i) var += (x[i] - mean) * (x[i] - mean);
    const auto inv = static_cast<float>(1.0 / std::sqrt(var / d + kNormEpsilon));
    const auto m = static_cast<float>(mean);
    for (int i = 0; i < d; ++i) y[i] = (x[i] - m) * inv * n.weight[i] + n.bias[i];
}

void layerNorm(const Norm& n, const float* x, int rows, int d, float* y) {
    ComputePool::shared().run(rows, 64, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) layerNormRow(n, x + sz(r) * sz(d), d, y + sz(r) * sz(d));
    });
}

// The encoder's attention operands: floats, or bfloat16 where the products multiply it.
void copyOperand(const float* from, int count, float* to) {
    std::copy_n(from, count, to);
}
void copyOperand(const float* from, int count, std::uint16_t* to) {
    roundToBfloat16(from, sz(count), to);
}

// Full (non-causal) self-attention of n rows; queries, keys and values are
// [n][d] with heads side by side. They are first copied head by head into
// `byHead` (3 × n × d floats), as T (floats, or bfloat16 for bfloat16
// products), since the product library's fast kernels take only dense operands
// and run strided ones at a fraction of the speed. Every (head, block of rows)
// is then one piece of work: scores, softmax and weighted values of a block
// stay together on one core, in that core's part of `scratch` (threads ×
// kAttentionRows × n floats). The blocks' outputs are gathered head by head
// (in float queries' place, else after the bfloat16 copies), then copied back
// into `out` ([n][d]).
template <class T>
void attendAs(const float* q, const float* k, const float* v, int n, int d, int heads, float* scratch,
              float* byHead, float* out) {
    const int headSize = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    const std::size_t headCount = sz(n) * sz(headSize);
    T* queries = reinterpret_cast<T*>(byHead);
    T* keys = queries + sz(heads) * headCount;
    T* values = keys + sz(heads) * headCount;
    float* outputs =
        std::is_same_v<T, float> ? byHead : reinterpret_cast<float*>(values + sz(heads) * headCount);
    // Element (h, r, i) of a by-head copy; in [n][d] it is at r · d + h · headSize + i.
    auto at = [&](int h, int r) { return sz(h) * headCount + sz(r) * sz(headSize); };
    auto& pool = ComputePool::shared();
    pool.run(n, 64, [&](int begin, int end) {
        for (int h = 0; h < heads; ++h) {
            for (int r = begin; r < end; ++r) {
                const std::size_t from = sz(r) * sz(d) + sz(h) * sz(headSize);
                copyOperand(q + from, headSize, queries + at(h, r));
                copyOperand(k + from, headSize, keys + at(h, r));
                copyOperand(v + from, headSize, values + at(h, r));
            }
        }
    });
    const int blocks = (n + kAttentionRows - 1) / kAttentionRows;
    pool.run(heads * blocks, 1, [&](int begin, int end, int slot) {
        float* scores = scratch + sz(slot) * kAttentionRows * sz(n);
        for (int item = begin; item < end; ++item) {
            const int h = item / blocks, first = item % blocks * kAttentionRows;
            const int rows = std::min(kAttentionRows, n - first);
            // scores = scale · q kᵀ, k's rows read as columns; then the scores' rows weigh v's rows.
            multiply(rows, n, headSize, queries + at(h, first), headSize, keys + at(h, 0), 1, headSize,
                     scores, n, {.scale = scale});
            for (int r = 0; r < rows; ++r) softmaxInPlace(scores + sz(r) * sz(n), n);
            if constexpr (std::is_same_v<T, float>) {
                multiply(rows, headSize, n, scores, n, values + at(h, 0), headSize, 1, outputs + at(h, first),
                         headSize);
            } else {
                // The weights rounded in place, row after row, into a dense matrix at the
                // start of the scores: row r's lands on floats of rows up to r already read.
                auto* weights = reinterpret_cast<std::uint16_t*>(scores);
                for (int r = 0; r < rows; ++r)
                    roundToBfloat16(scores + sz(r) * sz(n), sz(n), weights + sz(r) * sz(n));
                multiply(rows, headSize, n, weights, n, values + at(h, 0), headSize, 1,
                         outputs + at(h, first), headSize);
            }
        }
    });
    pool.run(n, 64, [&](int begin, int end) {
        for (int h = 0; h < heads; ++h) {
            for (int r = begin; r < end; ++r)
                std::copy_n(outputs + at(h, r), headSize, out + sz(r) * sz(d) + sz(h) * sz(headSize));
        }
    });
}

void attend(ProductPrecision arithmetic, const float* q, const float* k, const float* v, int n, int d,
            int heads, float* scratch, float* byHead, float* out) {
    if (arithmetic == ProductPrecision::bf16) {
        attendAs<std::uint16_t>(q, k, v, n, d, heads, scratch, byHead, out);
    } else {
        attendAs<float>(q, k, v, n, d, heads, scratch, byHead, out);
    }
}

// How many parts each head's keys are cut into: enough for every core to have
// an equal share of the parts, none shorter than kShortestPart keys.
int attentionParts(int heads, int keysCount) {
    constexpr int kShortestPart = 128;
    const int threads = ComputePool::shared().threads();
    const int parts = threads / std::gcd(heads, threads);
    return std::clamp(std::min(parts, keysCount / kShortestPart), 1, kMaxAttentionParts);
}

// Where a cache holds key (or value) r of head h: at h · head + r · row halves.
// The self-attention caches grow a row of all heads at a time ([n][d]); the
// cross-attention caches, written once per window, hold each head's rows
// together ([heads][n][head size]), which a decoding step reads as one stretch.
struct CacheLayout {
    long row;
    std::size_t head;
};

// One query row over `keysCount` keys and values, as `layout` places them.
// Each head's keys are cut into parts so that every core has work over a long
// context (the window's): each part's softmax and weighted values are found on
// their own, in the slot's part of `scratch` and the part's place in
// `partials`, then merged by their largest scores and sums of exponentials.
// The keys and values are half precision, as the caches hold them.
void attendOneRow(const float* q, const std::uint16_t* k, const std::uint16_t* v, CacheLayout layout,
                  int keysCount, int d, int heads, float* scratch, std::size_t scratchPerSlot,
                  float* partials, float* out) {
    const int headSize = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    const int parts = attentionParts(heads, keysCount);
    const int partSize = (keysCount + parts - 1) / parts;
    const std::size_t partialSize = sz(headSize) + 2;
    // A short context is quicker on one core.
    const int grain = static_cast<long>(keysCount) * d < kSharedGemvWeights ? heads * parts : 1;
    ComputePool::shared().run(heads * parts, grain, [&](int begin, int end, int slot) {
        float* weights = scratch + sz(slot) * scratchPerSlot;
        for (int item = begin; item < end; ++item) {
            const int h = item / parts, first = item % parts * partSize;
            const int n = std::min(partSize, keysCount - first);
            const std::size_t offset = sz(h) * layout.head + sz(first) * sz(layout.row);
            float* partial = partials + sz(item) * partialSize;
            if (n <= 0) {  // a part past the last key weighs nothing
                std::fill(partial, partial + headSize, 0.0f);
                partial[headSize] = -INFINITY;
                partial[headSize + 1] = 0.0f;
                continue;
            }
            dotRows(k + offset, n, headSize, layout.row, q + sz(h) * sz(headSize), weights, scale);
            const float largest = *std::max_element(weights, weights + n);
            partial[headSize] = largest;
            partial[headSize + 1] = static_cast<float>(sumOfExponentials(weights, n, largest));
            softmaxInPlace(weights, n);
            weightedRowSum(v + offset, n, headSize, layout.row, weights, partial);
        }
    });
    for (int h = 0; h < heads; ++h) {
        const float* headPartials = partials + sz(h) * sz(parts) * partialSize;
        float* target = out + sz(h) * sz(headSize);
        if (parts == 1) {
            std::copy(headPartials, headPartials + headSize, target);
            continue;
        }
        float largest = headPartials[headSize];
        for (int p = 1; p < parts; ++p)
            largest = std::max(largest, headPartials[sz(p) * partialSize + sz(headSize)]);
        std::fill(target, target + headSize, 0.0f);
        double total = 0;
        for (int p = 0; p < parts; ++p) {
            const float* partial = headPartials + sz(p) * partialSize;
            const double share =
                partial[headSize + 1] * std::exp(static_cast<double>(partial[headSize] - largest));
            total += share;
            for (int i = 0; i < headSize; ++i) target[i] += static_cast<float>(share) * partial[i];
        }
        const auto inverse = static_cast<float>(1.0 / total);
        for (int i = 0; i < headSize; ++i) target[i] *= inverse;
    }
}

// Convolution with kernel 3 and padding 1 over time-major input [inRows][channels],
// as one matrix product over gathered columns, then GELU; output [outRows][d].
void convolve(const float* input, int inRows, int channels, int stride, const PackedMatrix& weight,
              const float* bias, int d, float* columns, float* output) {
    const int outRows = inRows / stride;
    ComputePool::shared().run(outRows, 64, [&](int begin, int end) {
        for (int t = begin; t < end; ++t) {
            float* col = columns + sz(t) * sz(channels) * 3;
            for (int k = 0; k < 3; ++k) {
                const int source = t * stride + k - 1;
                for (int c = 0; c < channels; ++c)
                    col[sz(c) * 3 + sz(k)] =
                        source >= 0 && source < inRows ? input[sz(source) * sz(channels) + sz(c)] : 0.0f;
            }
        }
    });
    project(nullptr, weight, bias, channels * 3, d, columns, outRows, output, Into::store, Then::gelu);
}

// Rounds x ([rows][d], heads side by side) to half precision into y, each
// head's rows together ([heads][rows][d / heads]), shared out over the cores.
void storeHalvesByHead(const float* x, int rows, int d, int heads, std::uint16_t* y) {
    const int headSize = d / heads;
    ComputePool::shared().run(rows, 64, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            for (int h = 0; h < heads; ++h)
                convertToHalf(x + sz(r) * sz(d) + sz(h) * sz(headSize), sz(headSize),
                              y + (sz(h) * sz(rows) + sz(r)) * sz(headSize));
        }
    });
}

// x += y with y in half precision.
void addInPlace(float* x, const std::uint16_t* y, std::size_t count) {
    constexpr std::size_t kBlock = 4096;
    const int blocks = static_cast<int>((count + kBlock - 1) / kBlock);
    ComputePool::shared().run(blocks, 8, [&](int begin, int end) {
        float widened[kBlock];
        for (int b = begin; b < end; ++b) {
            const std::size_t first = sz(b) * kBlock, n = std::min(kBlock, count - first);
            convertFromHalf(y + first, n, widened);
            for (std::size_t i = 0; i < n; ++i) x[first + i] += widened[i];
        }
    });
}

}  // namespace

WhisperState::WhisperState(const WhisperModel& model) : spectrogram(model.sizes.melBins) {
    const auto& s = model.sizes;
    const std::size_t d = sz(s.dModel), source = sz(s.maxSourcePositions), target = sz(s.maxTargetPositions);
    const std::size_t ffn = sz(std::max(s.encoderFfn, s.decoderFfn));
    const std::size_t rows = std::max(source, target) * d;
    const std::size_t wideSize = sz(kWindowFrames) * d;
    const std::size_t columnsSize = std::max(sz(kWindowFrames) * sz(s.melBins), source * d) * 3;
    scoresPerSlot = sz(kAttentionRows) * std::max(source, target);
    const std::size_t scoresSize = sz(ComputePool::shared().threads()) * scoresPerSlot;
    // The hidden layer's rows, or the encoder attention's by-head copies of queries, keys and values.
    const std::size_t hiddenSize = std::max(source, target) * std::max(ffn, 3 * d);
    const std::size_t scratchSize =
        std::max({MelSpectrogram::workspaceSize(), wideSize + columnsSize, scoresSize + hiddenSize});
    const std::size_t layers = sz(s.decoderLayers);

    // Every part starts on a cache line of its own.
    struct Part {
        std::size_t count, size, offset;
    };
    std::vector<Part> parts;
    std::size_t bytes = 0;
    auto part = [&](std::size_t count, std::size_t size) {
        parts.push_back({count, size, bytes});
        bytes += (count * size + 63) / 64 * 64;
        return parts.size() - 1;
    };
    const std::size_t melPart = part(sz(kWindowFrames) * sz(s.melBins), sizeof(float));
    const std::size_t scratchPart = part(scratchSize, sizeof(float));
    std::size_t rowParts[6];
    for (auto& p : rowParts) p = part(rows, sizeof(float));
    const std::size_t cachePart[] = {part(layers * source * d, 2), part(layers * source * d, 2),
                                     part(layers * target * d, 2), part(layers * target * d, 2)};
    memory.resize(bytes);
    auto floats = [&](std::size_t p) {
        return std::span(reinterpret_cast<float*>(memory.data() + parts[p].offset), parts[p].count);
    };
    auto halves = [&](std::size_t p) {
        return std::span(reinterpret_cast<std::uint16_t*>(memory.data() + parts[p].offset), parts[p].count);
    };
    mel = floats(melPart);
    scratch = floats(scratchPart);
    x = floats(rowParts[0]);
    normed = floats(rowParts[1]);
    query = floats(rowParts[2]);
    key = floats(rowParts[3]);
    value = floats(rowParts[4]);
    mixed = floats(rowParts[5]);
    crossKeys = halves(cachePart[0]);
    crossValues = halves(cachePart[1]);
    selfKeys = halves(cachePart[2]);
    selfValues = halves(cachePart[3]);
    wide = scratch.data();
    columns = scratch.data() + wideSize;
    scores = scratch.data();
    hidden = scratch.data() + scoresSize;
    logits.resize(sz(s.vocabSize));
    firstLogits.resize(sz(s.vocabSize));
    const int heads = std::max(1, s.decoderHeads);
    partials.resize(sz(heads) * kMaxAttentionParts * (sz(s.dModel / heads) + 2));
}

void encodeWindow(const WhisperModel& model, WhisperState& state, std::span<const float> samples) {
    const auto& s = model.sizes;
    const int d = s.dModel, n = s.maxSourcePositions;
    const std::size_t nd = sz(n) * sz(d);
    float* x = state.x.data();
    float* normed = state.normed.data();
    state.spectrogram.compute(samples, state.mel, state.scratch);

    convolve(state.mel.data(), kWindowFrames, s.melBins, 1, model.conv1Packed, model.conv1Bias, d,
             state.columns, state.wide);
    convolve(state.wide, kWindowFrames, d, 2, model.conv2Packed, model.conv2Bias, d, state.columns, x);
    addInPlace(x, model.encoderPositions, nd);

    for (const auto& layer : model.encoderLayers) {
        layerNorm(layer.attentionNorm, x, n, d, normed);
        linear(layer.selfAttention.query, normed, n, state.query.data());
        linear(layer.selfAttention.key, normed, n, state.key.data());
        linear(layer.selfAttention.value, normed, n, state.value.data());
        attend(model.arithmetic, state.query.data(), state.key.data(), state.value.data(), n, d,
               s.encoderHeads, state.scores, state.hidden, state.mixed.data());
        linear(layer.selfAttention.out, state.mixed.data(), n, x, Into::add);

        layerNorm(layer.mlpNorm, x, n, d, normed);
        linear(layer.fc1, normed, n, state.hidden, Into::store, Then::gelu);
        linear(layer.fc2, state.hidden, n, x, Into::add);
    }
    layerNorm(model.encoderNorm, x, n, d, normed);

    // The decoder's cross-attention keys and values depend only on the window.
    for (std::size_t i = 0; i < model.decoderLayers.size(); ++i) {
        const auto& cross = model.decoderLayers[i].crossAttention;
        linear(cross.key, normed, n, state.key.data());
        linear(cross.value, normed, n, state.value.data());
        storeHalvesByHead(state.key.data(), n, d, s.decoderHeads, state.crossKeys.data() + i * nd);
        storeHalvesByHead(state.value.data(), n, d, s.decoderHeads, state.crossValues.data() + i * nd);
    }
    state.cachedTokens = 0;
}

void decodeTokens(const WhisperModel& model, WhisperState& state, std::span<const int> tokens,
                  bool wantFirst) {
    const auto& s = model.sizes;
    const int d = s.dModel, heads = s.decoderHeads, source = s.maxSourcePositions;
    const int start = state.cachedTokens;
    // The cache holds maxTargetPositions tokens; the policy never feeds more, and nothing is written past it.
    const int rows = std::min(static_cast<int>(tokens.size()), s.maxTargetPositions - start);
    if (rows <= 0)
        return;
    float* x = state.x.data();
    float* normed = state.normed.data();
    float* query = state.query.data();
    float* mixed = state.mixed.data();
    auto normRows = [&](const Norm& norm) {
        for (int r = 0; r < rows; ++r) layerNormRow(norm, x + sz(r) * sz(d), d, normed + sz(r) * sz(d));
    };

    for (int r = 0; r < rows; ++r) {
        float* row = x + sz(r) * sz(d);
        float* position = normed;  // free until the first norm
        convertFromHalf(model.tokenEmbedding + sz(tokens[sz(r)]) * sz(d), sz(d), row);
        convertFromHalf(model.decoderPositions + sz(start + r) * sz(d), sz(d), position);
        for (int i = 0; i < d; ++i) row[i] += position[i];
    }

    for (std::size_t l = 0; l < model.decoderLayers.size(); ++l) {
        const auto& layer = model.decoderLayers[l];
        std::uint16_t* keys = state.selfKeys.data() + l * sz(s.maxTargetPositions) * sz(d);
        std::uint16_t* values = state.selfValues.data() + l * sz(s.maxTargetPositions) * sz(d);

        // Causal self-attention over the cache, which the new rows extend: row r sees the tokens up to its
        // own. The new keys and values are found as floats, then rounded into the cache.
        normRows(layer.selfAttentionNorm);
        float* newKeys = state.key.data();
        float* newValues = state.value.data();
        if (rows == 1) {
            projectOneRow(
                {rowProduct(layer.selfAttention.query, query), rowProduct(layer.selfAttention.key, newKeys),
                 rowProduct(layer.selfAttention.value, newValues)},
                d, normed);
        } else {
            linear(layer.selfAttention.query, normed, rows, query);
            linear(layer.selfAttention.key, normed, rows, newKeys);
            linear(layer.selfAttention.value, normed, rows, newValues);
        }
        convertToHalf(newKeys, sz(rows) * sz(d), keys + sz(start) * sz(d));
        convertToHalf(newValues, sz(rows) * sz(d), values + sz(start) * sz(d));
        for (int r = 0; r < rows; ++r)
            attendOneRow(query + sz(r) * sz(d), keys, values, {d, sz(d / heads)}, start + r + 1, d, heads,
                         state.scores, state.scoresPerSlot, state.partials.data(), mixed + sz(r) * sz(d));
        linear(layer.selfAttention.out, mixed, rows, x, Into::add);

        // Cross-attention over the window's keys and values.
        const std::uint16_t* crossKeys = state.crossKeys.data() + l * sz(source) * sz(d);
        const std::uint16_t* crossValues = state.crossValues.data() + l * sz(source) * sz(d);
        normRows(layer.crossAttentionNorm);
        linear(layer.crossAttention.query, normed, rows, query);
        for (int r = 0; r < rows; ++r)
            attendOneRow(query + sz(r) * sz(d), crossKeys, crossValues,
                         {d / heads, sz(source) * sz(d / heads)}, source, d, heads, state.scores,
                         state.scoresPerSlot, state.partials.data(), mixed + sz(r) * sz(d));
        linear(layer.crossAttention.out, mixed, rows, x, Into::add);

        normRows(layer.mlpNorm);
        linear(layer.fc1, normed, rows, state.hidden, Into::store, Then::gelu);
        linear(layer.fc2, state.hidden, rows, x, Into::add);
    }
    state.cachedTokens = start + rows;

    // Logits against the token embedding.
    auto logitsOf = [&](int row, std::vector<float>& out) {
        layerNormRow(model.decoderNorm, x + sz(row) * sz(d), d, normed);
        projectOneRow({{model.tokenEmbedding, nullptr, s.vocabSize, out.data()}}, d, normed);
    };
    logitsOf(rows - 1, state.logits);
    if (wantFirst)
        logitsOf(0, state.firstLogits);
}

}  // namespace plumo
