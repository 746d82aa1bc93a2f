#include "speech/WhisperCompute.h"

#include "speech/ComputePool.h"
#include "speech/HalfPrecision.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace plumo {

namespace {

constexpr float kNormEpsilon = 1e-5f;

std::size_t sz(long n) {
    return static_cast<std::size_t>(n);
}

// y[rows][out] = x[rows][in] · Wᵀ + b
void linear(const Linear& l, const float* x, int rows, float* y) {
    if (l.bias) {
        for (int r = 0; r < rows; ++r) std::copy_n(l.bias, l.out, y + sz(r) * sz(l.out));
    }
    if (rows == 1) {
        parallelGemv(l.out, l.in, l.weight, l.in, x, l.bias ? 1.0f : 0.0f, y);
    } else {
        parallelGemm(true, rows, l.out, l.in, 1.0f, x, l.in, l.weight, l.in, l.bias ? 1.0f : 0.0f, y, l.out);
    }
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

float gelu(float v) {
    return 0.5f * v * (1.0f + std::erf(v * 0.70710678f));
}

void geluInPlace(float* x, std::size_t count) {
    const int blocks = static_cast<int>((count + 4095) / 4096);
    ComputePool::shared().run(blocks, 4, [&](int begin, int end) {
        const std::size_t last = std::min(count, sz(end) * 4096);
        for (std::size_t i = sz(begin) * 4096; i < last; ++i) x[i] = gelu(x[i]);
    });
}

void softmaxRowPortable(float* row, int n) {
    float maximum = *std::max_element(row, row + n);
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        row[i] = std::exp(row[i] - maximum);
        sum += row[i];
    }
    const float inv = 1.0f / sum;
    for (int i = 0; i < n; ++i) row[i] *= inv;
}

// e^x for x <= 0 on eight lanes: 2^(x log2 e) split into an integer power, set
// in the exponent bits, and a polynomial for the fraction (relative error ~2e-7).
__attribute__((target("avx2,fma"))) __m256 exp8(__m256 x) {
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 t = _mm256_mul_ps(x, _mm256_set1_ps(1.44269504f));
    const __m256 n = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_sub_ps(t, n);
    __m256 p = _mm256_set1_ps(1.535336188e-4f);
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.339887440e-3f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.618437357e-3f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.550332471e-2f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.402264791e-1f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.931472028e-1f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
    const __m256i power =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(power));
}

__attribute__((target("avx2,fma"))) void softmaxRowAvx2(float* row, int n) {
    const int whole = n / 8 * 8;
    __m256 m8 = _mm256_set1_ps(-INFINITY);
    for (int i = 0; i < whole; i += 8) m8 = _mm256_max_ps(m8, _mm256_loadu_ps(row + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m8);
    float maximum = *std::max_element(lanes, lanes + 8);
    for (int i = whole; i < n; ++i) maximum = std::max(maximum, row[i]);

    const __m256 mx = _mm256_set1_ps(maximum);
    __m256 s8 = _mm256_setzero_ps();
    for (int i = 0; i < whole; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), mx));
        _mm256_storeu_ps(row + i, e);
        s8 = _mm256_add_ps(s8, e);
    }
    _mm256_store_ps(lanes, s8);
    float sum = 0;
    for (float v : lanes) sum += v;
    for (int i = whole; i < n; ++i) {
        row[i] = std::exp(row[i] - maximum);
        sum += row[i];
    }
    const __m256 inv = _mm256_set1_ps(1.0f / sum);
    for (int i = 0; i < whole; i += 8)
        _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inv));
    for (int i = whole; i < n; ++i) row[i] *= 1.0f / sum;
}

// Softmax of one row in place.
void softmaxRow(float* row, int n) {
    static const bool vector = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (vector) {
        softmaxRowAvx2(row, n);
    } else {
        softmaxRowPortable(row, n);
    }
}

// Full (non-causal) attention of `rows` queries over `keysCount` keys, head by
// head; queries, keys and values are [n][d] with heads side by side.
void attend(const float* q, const float* k, const float* v, int rows, int keysCount, int d, int heads,
            float* scores, float* out) {
    const int headSize = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    for (int h = 0; h < heads; ++h) {
        const std::size_t offset = sz(h) * sz(headSize);
        // Scores, softmax and the weighted values of a block of rows stay together on one core.
        ComputePool::shared().run(rows, 32, [&](int begin, int end) {
            const int n = end - begin;
            float* block = scores + sz(begin) * sz(keysCount);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, keysCount, headSize, scale,
                        q + sz(begin) * sz(d) + offset, d, k + offset, d, 0.0f, block, keysCount);
            for (int r = 0; r < n; ++r) softmaxRow(block + sz(r) * sz(keysCount), keysCount);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, headSize, keysCount, 1.0f, block,
                        keysCount, v + offset, d, 0.0f, out + sz(begin) * sz(d) + offset, d);
        });
    }
}

// Convolution with kernel 3 and padding 1 over time-major input [inRows][channels],
// as one matrix product over gathered columns; output [outRows][d].
void convolve(const float* input, int inRows, int channels, int stride, const float* weight,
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
    for (int t = 0; t < outRows; ++t) std::copy_n(bias, d, output + sz(t) * sz(d));
    parallelGemm(true, outRows, d, channels * 3, 1.0f, columns, channels * 3, weight, channels * 3, 1.0f,
                 output, d);
    geluInPlace(output, sz(outRows) * sz(d));
}

void addInPlace(float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

}  // namespace

WhisperState::WhisperState(const WhisperModel& model) : spectrogram(model.sizes.melBins) {
    const auto& s = model.sizes;
    const std::size_t d = sz(s.dModel), source = sz(s.maxSourcePositions), target = sz(s.maxTargetPositions);
    const std::size_t ffn = sz(std::max(s.encoderFfn, s.decoderFfn));
    mel.resize(sz(kWindowFrames) * sz(s.melBins));
    for (auto* buffer : {&x, &normed, &query, &key, &value, &mixed})
        buffer->resize(std::max(source, target) * d);
    const std::size_t wideSize = sz(kWindowFrames) * d;
    const std::size_t columnsSize = std::max(sz(kWindowFrames) * sz(s.melBins), source * d) * 3;
    const std::size_t scoresSize = source * std::max(source, target);
    const std::size_t hiddenSize = std::max(source, target) * ffn;
    scratch.resize(
        std::max({MelSpectrogram::workspaceSize(), wideSize + columnsSize, scoresSize + hiddenSize}));
    wide = scratch.data();
    columns = scratch.data() + wideSize;
    scores = scratch.data();
    hidden = scratch.data() + scoresSize;
    const std::size_t layers = sz(s.decoderLayers);
    crossKeys.resize(layers * source * d);
    crossValues.resize(layers * source * d);
    selfKeys.resize(layers * target * d);
    selfValues.resize(layers * target * d);
    logits.resize(sz(s.vocabSize));
    firstLogits.resize(sz(s.vocabSize));
}

void encodeWindow(const WhisperModel& model, WhisperState& state, std::span<const float> samples) {
    const auto& s = model.sizes;
    const int d = s.dModel, n = s.maxSourcePositions;
    const std::size_t nd = sz(n) * sz(d);
    state.spectrogram.compute(samples, state.mel, state.scratch);

    convolve(state.mel.data(), kWindowFrames, s.melBins, 1, model.conv1Weight, model.conv1Bias, d,
             state.columns, state.wide);
    convolve(state.wide, kWindowFrames, d, 2, model.conv2Weight, model.conv2Bias, d, state.columns,
             state.x.data());
    addInPlace(state.x.data(), model.encoderPositions, nd);

    for (const auto& layer : model.encoderLayers) {
        layerNorm(layer.attentionNorm, state.x.data(), n, d, state.normed.data());
        linear(layer.selfAttention.query, state.normed.data(), n, state.query.data());
        linear(layer.selfAttention.key, state.normed.data(), n, state.key.data());
        linear(layer.selfAttention.value, state.normed.data(), n, state.value.data());
        attend(state.query.data(), state.key.data(), state.value.data(), n, n, d, s.encoderHeads,
               state.scores, state.mixed.data());
        linear(layer.selfAttention.out, state.mixed.data(), n, state.normed.data());
        addInPlace(state.x.data(), state.normed.data(), nd);

        layerNorm(layer.mlpNorm, state.x.data(), n, d, state.normed.data());
        linear(layer.fc1, state.normed.data(), n, state.hidden);
        geluInPlace(state.hidden, sz(n) * sz(s.encoderFfn));
        linear(layer.fc2, state.hidden, n, state.normed.data());
        addInPlace(state.x.data(), state.normed.data(), nd);
    }
    layerNorm(model.encoderNorm, state.x.data(), n, d, state.normed.data());

    // The decoder's cross-attention keys and values depend only on the window.
    for (std::size_t i = 0; i < model.decoderLayers.size(); ++i) {
        const auto& cross = model.decoderLayers[i].crossAttention;
        linear(cross.key, state.normed.data(), n, state.crossKeys.data() + i * nd);
        linear(cross.value, state.normed.data(), n, state.crossValues.data() + i * nd);
    }
    state.cachedTokens = 0;
}

void decodeTokens(const WhisperModel& model, WhisperState& state, std::span<const int> tokens,
                  bool wantFirst) {
    const auto& s = model.sizes;
    const int d = s.dModel, heads = s.decoderHeads, headSize = d / heads, source = s.maxSourcePositions;
    const int start = state.cachedTokens;
    // The cache holds maxTargetPositions tokens; the policy never feeds more, and nothing is written past it.
    const int rows = std::min(static_cast<int>(tokens.size()), s.maxTargetPositions - start);
    if (rows <= 0)
        return;
    const std::size_t rd = sz(rows) * sz(d);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    float* x = state.x.data();

    for (int r = 0; r < rows; ++r) {
        const float* token = model.tokenEmbedding + sz(tokens[sz(r)]) * sz(d);
        const float* position = model.decoderPositions + sz(start + r) * sz(d);
        for (int i = 0; i < d; ++i) x[sz(r) * sz(d) + sz(i)] = token[i] + position[i];
    }

    for (std::size_t l = 0; l < model.decoderLayers.size(); ++l) {
        const auto& layer = model.decoderLayers[l];
        float* keys = state.selfKeys.data() + l * sz(s.maxTargetPositions) * sz(d);
        float* values = state.selfValues.data() + l * sz(s.maxTargetPositions) * sz(d);

        // Causal self-attention over the cache, which the new rows extend.
        for (int r = 0; r < rows; ++r)
            layerNormRow(layer.selfAttentionNorm, x + sz(r) * sz(d), d, state.normed.data() + sz(r) * sz(d));
        linear(layer.selfAttention.query, state.normed.data(), rows, state.query.data());
        linear(layer.selfAttention.key, state.normed.data(), rows, keys + sz(start) * sz(d));
        linear(layer.selfAttention.value, state.normed.data(), rows, values + sz(start) * sz(d));
        for (int r = 0; r < rows; ++r) {
            const int visible = start + r + 1;
            for (int h = 0; h < heads; ++h) {
                const std::size_t offset = sz(h) * sz(headSize);
                float* w = state.scores;
                cblas_sgemv(CblasRowMajor, CblasNoTrans, visible, headSize, scale, keys + offset, d,
                            state.query.data() + sz(r) * sz(d) + offset, 1, 0.0f, w, 1);
                softmaxRow(w, visible);
                cblas_sgemv(CblasRowMajor, CblasTrans, visible, headSize, 1.0f, values + offset, d, w, 1,
                            0.0f, state.mixed.data() + sz(r) * sz(d) + offset, 1);
            }
        }
        linear(layer.selfAttention.out, state.mixed.data(), rows, state.normed.data());
        addInPlace(x, state.normed.data(), rd);

        // Cross-attention over the window's keys and values.
        const float* crossKeys = state.crossKeys.data() + l * sz(source) * sz(d);
        const float* crossValues = state.crossValues.data() + l * sz(source) * sz(d);
        for (int r = 0; r < rows; ++r)
            layerNormRow(layer.crossAttentionNorm, x + sz(r) * sz(d), d, state.normed.data() + sz(r) * sz(d));
        linear(layer.crossAttention.query, state.normed.data(), rows, state.query.data());
        if (rows == 1) {
            for (int h = 0; h < heads; ++h) {
                const std::size_t offset = sz(h) * sz(headSize);
                float* w = state.scores;
                cblas_sgemv(CblasRowMajor, CblasNoTrans, source, headSize, scale, crossKeys + offset, d,
                            state.query.data() + offset, 1, 0.0f, w, 1);
                softmaxRow(w, source);
                cblas_sgemv(CblasRowMajor, CblasTrans, source, headSize, 1.0f, crossValues + offset, d, w, 1,
                            0.0f, state.mixed.data() + offset, 1);
            }
        } else {
            attend(state.query.data(), crossKeys, crossValues, rows, source, d, heads, state.scores,
                   state.mixed.data());
        }
        linear(layer.crossAttention.out, state.mixed.data(), rows, state.normed.data());
        addInPlace(x, state.normed.data(), rd);

        for (int r = 0; r < rows; ++r)
            layerNormRow(layer.mlpNorm, x + sz(r) * sz(d), d, state.normed.data() + sz(r) * sz(d));
        linear(layer.fc1, state.normed.data(), rows, state.hidden);
        for (std::size_t i = 0; i < sz(rows) * sz(s.decoderFfn); ++i) state.hidden[i] = gelu(state.hidden[i]);
        linear(layer.fc2, state.hidden, rows, state.normed.data());
        addInPlace(x, state.normed.data(), rd);
    }
    state.cachedTokens = start + rows;

    // Logits against the token embedding.
    auto project = [&](int row, std::vector<float>& out) {
        layerNormRow(model.decoderNorm, x + sz(row) * sz(d), d, state.normed.data());
        if (!model.outputProjectionHalf.empty()) {
            halfGemv(s.vocabSize, d, model.outputProjectionHalf.data(), state.normed.data(), out.data());
        } else {
            parallelGemv(s.vocabSize, d, model.tokenEmbedding, d, state.normed.data(), 0.0f, out.data());
        }
    };
    project(rows - 1, state.logits);
    if (wantFirst)
        project(0, state.firstLogits);
}

}  // namespace plumo
