// The engine's encoder and decoder against a plain, loop-by-loop computation
// of the same network in double precision, on a small random model whose
// sizes leave partial blocks everywhere (rows, heads, products). The model's
// file is half precision, as the engine holds every weight matrix, so that
// with float arithmetic any difference is the engine's arithmetic.
#include "speech/SafeTensors.h"
#include "speech/WhisperCompute.h"
#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/HalfPrecision.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>

namespace plumo::test {
namespace {

using Matrix = std::vector<double>;  // row-major

// The weights as the checkpoint holds them, as floats.
struct Checkpoint {
    // Each tensor of the file under its name, widened to float from its stored type, so the
    // reference works on exactly the rounded weights the engine holds.
    std::map<std::string, std::vector<float>> values;

    // Maps the file, parses its tensor table, and converts each tensor into a vector sized to that
    // tensor's element count.
    static Checkpoint read(const std::filesystem::path& file) {
        Checkpoint checkpoint;
        auto mapped = MappedFile::open(file);
        EXPECT_TRUE(mapped.ok());
        auto tensors = SafeTensors::parse(mapped.value().bytes());
        EXPECT_TRUE(tensors.ok());
        for (const auto& [name, entry] : tensors.value().tensors()) {
            auto& v = checkpoint.values[name];
            v.resize(static_cast<std::size_t>(entry.elementCount()));
            convertToFloat(entry.type, entry.data.data(), v.size(), v.data());
        }
        return checkpoint;
    }
    // An absent name is reported as a failure that names the tensor, and gives null rather than
    // throwing.
    const float* operator[](const std::string& name) const {
        auto found = values.find(name);
        EXPECT_TRUE(found != values.end()) << name;
        return found != values.end() ? found->second.data() : nullptr;
    }
};

// Each linear layer of the model with its weights, from the checkpoint.
std::map<const Linear*, const float*> linearWeights(const WhisperModel& m, const Checkpoint& checkpoint) {
    // Keyed by the address of each Linear inside the loaded model, so Reference::linear can find
    // the checkpoint matrix for whatever layer object it is handed.
    std::map<const Linear*, const float*> weights;
    auto add = [&](const Linear& l, const std::string& name) { weights[&l] = checkpoint[name + ".weight"]; };
    // Only the ".weight" matrices are looked up here; linear() takes each layer's bias from the
    // model itself.
    auto addAttention = [&](const Attention& a, const std::string& prefix) {
        add(a.query, prefix + ".q_proj");
        add(a.key, prefix + ".k_proj");
        add(a.value, prefix + ".v_proj");
        add(a.out, prefix + ".out_proj");
    };
    for (std::size_t i = 0; i < m.encoderLayers.size(); ++i) {
        // For example, the query of encoder layer 1 becomes
        // "model.encoder.layers.1.self_attn.q_proj.weight".
        const std::string p = "model.encoder.layers." + std::to_string(i);
        addAttention(m.encoderLayers[i].selfAttention, p + ".self_attn");
        add(m.encoderLayers[i].fc1, p + ".fc1");
        add(m.encoderLayers[i].fc2, p + ".fc2");
    }
    for (std::size_t i = 0; i < m.decoderLayers.size(); ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i);
        addAttention(m.decoderLayers[i].selfAttention, p + ".self_attn");
        // The decoder's cross-attention is stored under the name encoder_attn.
        addAttention(m.decoderLayers[i].crossAttention, p + ".encoder_attn");
        add(m.decoderLayers[i].fc1, p + ".fc1");
        add(m.decoderLayers[i].fc2, p + ".fc2");
    }
    return weights;
}

// Runs the network loop by loop in double precision. Matrix and convolution weights come from the
// checkpoint; biases, norms and the conv biases come from the loaded model. It keeps references,
// so the model and the checkpoint must outlive it.
struct Reference {
    const WhisperModel& m;
    const Checkpoint& checkpoint;
    // Works as a default member initializer because m and checkpoint are declared, and so
    // initialized, before it.
    std::map<const Linear*, const float*> weights = linearWeights(m, checkpoint);

    // Row-major offset computed in size_t: with 72 columns, row 2 column 5 is 2*72+5 = 149.
    static std::size_t at(int row, int column, int columns) {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
               static_cast<std::size_t>(column);
    }
    // The exact erf form of GELU, not the tanh approximation.
    static double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

    // y = x·Wᵀ + b. The weight is stored [out][in], so both x and the weight rows have l.in as
    // their stride. A null bias counts as zero.
    Matrix linear(const Linear& l, const Matrix& x, int rows) const {
        const float* weight = weights.at(&l);
        Matrix y(static_cast<std::size_t>(rows) * static_cast<std::size_t>(l.out));
        for (int r = 0; r < rows; ++r)
            for (int o = 0; o < l.out; ++o) {
                double sum = l.bias ? l.bias[o] : 0.0;
                for (int i = 0; i < l.in; ++i) sum += x[at(r, i, l.in)] * weight[at(o, i, l.in)];
                y[at(r, o, l.out)] = sum;
            }
        return y;
    }
    // Layer norm of each row, using the population variance (divided by d) plus 1e-5, then scaled
    // by n.weight and shifted by n.bias.
    Matrix norm(const Norm& n, const Matrix& x, int rows, int d) const {
        Matrix y(x.size());
        for (int r = 0; r < rows; ++r) {
            double mean = 0, variance = 0;
            for (int i = 0; i < d; ++i) mean += x[at(r, i, d)] / d;
            for (int i = 0; i < d; ++i) variance += (x[at(r, i, d)] - mean) * (x[at(r, i, d)] - mean) / d;
            for (int i = 0; i < d; ++i)
                y[at(r, i, d)] =
                    (x[at(r, i, d)] - mean) / std::sqrt(variance + 1e-5) * n.weight[i] + n.bias[i];
        }
        return y;
    }
    // Row r of the queries sees keys [0, visible(r)).
    template <class Visible>
    Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, int rows, int d, int heads,
                     Visible visible) const {
        // Head h owns columns [h*size, (h+1)*size) of q, k and v. In the test size is 72/3 = 24.
        const int size = d / heads;
        Matrix out(static_cast<std::size_t>(rows) * static_cast<std::size_t>(d));
        for (int h = 0; h < heads; ++h)
            for (int r = 0; r < rows; ++r) {
                // Keys past visible(r) are never scored, which masks the decoder causally without
                // needing -infinity entries.
                const int keys = visible(r);
                std::vector<double> w(static_cast<std::size_t>(keys));
                // Scores are scaled by 1/sqrt(size). Subtracting their maximum before exp keeps
                // every exponential at or below 1 and leaves the softmax unchanged.
                double maximum = -INFINITY, total = 0;
                for (int j = 0; j < keys; ++j) {
                    double dot = 0;
                    for (int i = 0; i < size; ++i)
                        dot += q[at(r, h * size + i, d)] * k[at(j, h * size + i, d)];
                    w[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(size));
                    maximum = std::max(maximum, w[static_cast<std::size_t>(j)]);
                }
                // Replaces each score with its exponential and sums them in one pass. The division
                // by the total is done once per output element.
                for (auto& value : w) total += value = std::exp(value - maximum);
                for (int i = 0; i < size; ++i) {
                    double sum = 0;
                    for (int j = 0; j < keys; ++j)
                        sum += w[static_cast<std::size_t>(j)] * v[at(j, h * size + i, d)];
                    out[at(r, h * size + i, d)] = sum / total;
                }
            }
        return out;
    }
    // Kernel of 3 with one row of zero padding, since a source row outside [0, inRows) is skipped.
    // The weight is laid out [d][channels][3], GELU follows, and there are inRows/stride output
    // rows. With a stride of 2 and 3000 rows, that gives 1500.
    Matrix convolve(const Matrix& in, int inRows, int channels, int stride, const float* w, const float* b,
                    int d) const {
        const int outRows = inRows / stride;
        Matrix out(static_cast<std::size_t>(outRows) * static_cast<std::size_t>(d));
        for (int t = 0; t < outRows; ++t)
            for (int o = 0; o < d; ++o) {
                double sum = b[o];
                for (int c = 0; c < channels; ++c)
                    for (int k = 0; k < 3; ++k) {
                        const int source = t * stride + k - 1;
                        if (source >= 0 && source < inRows)
                            sum += w[(static_cast<std::size_t>(o) * static_cast<std::size_t>(channels) +
                                      static_cast<std::size_t>(c)) *
                                         3 +
                                     static_cast<std::size_t>(k)] *
                                   in[at(source, c, channels)];
                    }
                out[at(t, o, d)] = gelu(sum);
            }
        return out;
    }
    // Residual add in place; y must have at least as many elements as x.
    static void add(Matrix& x, const Matrix& y) {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }

    // The encoder's output (after its final norm) for a spectrogram [3000][mel].
    Matrix encode(const std::vector<float>& mel) const {
        const auto& s = m.sizes;
        const int d = s.dModel, n = s.maxSourcePositions;
        // The first convolution maps mel bins to d channels at stride 1; the second halves the
        // rows at stride 2. The layers below treat the result as n rows.
        Matrix x = convolve(convolve(Matrix(mel.begin(), mel.end()), kWindowFrames, s.melBins, 1,
                                     checkpoint["model.encoder.conv1.weight"], m.conv1Bias, d),
                            kWindowFrames, d, 2, checkpoint["model.encoder.conv2.weight"], m.conv2Bias, d);
        const float* positions = checkpoint["model.encoder.embed_positions.weight"];
        // Position embeddings are added element-wise over the whole result.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += positions[i];
        for (const auto& layer : m.encoderLayers) {
            // Pre-norm residual: each sublayer reads a normed copy of x and adds its output back
            // onto x.
            Matrix h = norm(layer.attentionNorm, x, n, d);
            add(x, linear(layer.selfAttention.out,
                          attention(linear(layer.selfAttention.query, h, n),
                                    linear(layer.selfAttention.key, h, n),
                                    linear(layer.selfAttention.value, h, n), n, d, s.encoderHeads,
                                    [&](int) { return n; }),
                          n));
            Matrix hidden = linear(layer.fc1, norm(layer.mlpNorm, x, n, d), n);
            for (auto& value : hidden) value = gelu(value);
            add(x, linear(layer.fc2, hidden, n));
        }
        return norm(m.encoderNorm, x, n, d);
    }

    // The logits after the last of `tokens`, decoded in one pass.
    Matrix decode(const std::vector<int>& tokens, const Matrix& audio) const {
        const auto& s = m.sizes;
        const int d = s.dModel, rows = static_cast<int>(tokens.size()), n = s.maxSourcePositions;
        const float* embedding = checkpoint["model.decoder.embed_tokens.weight"];
        const float* positions = checkpoint["model.decoder.embed_positions.weight"];
        Matrix x(static_cast<std::size_t>(rows) * static_cast<std::size_t>(d));
        // Each row is its token's embedding row plus position row r; ids must be below vocabSize.
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < d; ++i)
                x[at(r, i, d)] =
                    embedding[at(tokens[static_cast<std::size_t>(r)], i, d)] + positions[at(r, i, d)];
        for (const auto& layer : m.decoderLayers) {
            Matrix h = norm(layer.selfAttentionNorm, x, rows, d);
            add(x, linear(layer.selfAttention.out,
                          attention(linear(layer.selfAttention.query, h, rows),
                                    linear(layer.selfAttention.key, h, rows),
                                    linear(layer.selfAttention.value, h, rows), rows, d, s.decoderHeads,
                                    [](int r) { return r + 1; }),
                          rows));
            h = norm(layer.crossAttentionNorm, x, rows, d);
            const Matrix q = linear(layer.crossAttention.query, h, rows);
            // Cross keys and values come from all n rows of the encoder output, and every query
            // row sees all of them.
            const Matrix k = linear(layer.crossAttention.key, audio, n);
            const Matrix v = linear(layer.crossAttention.value, audio, n);
            add(x, linear(layer.crossAttention.out,
                          attention(q, k, v, rows, d, s.decoderHeads, [&](int) { return n; }), rows));
            Matrix hidden = linear(layer.fc1, norm(layer.mlpNorm, x, rows, d), rows);
            for (auto& value : hidden) value = gelu(value);
            add(x, linear(layer.fc2, hidden, rows));
        }
        // Only the last row is normed and projected, because only the logits after the final token
        // are compared.
        const Matrix last = norm(m.decoderNorm, Matrix(x.end() - d, x.end()), 1, d);
        Matrix logits(static_cast<std::size_t>(s.vocabSize));
        // The token embedding matrix also serves as the output projection: logit t is the dot
        // product of the last row with embedding row t.
        for (int t = 0; t < s.vocabSize; ++t)
            for (int i = 0; i < d; ++i)
                logits[static_cast<std::size_t>(t)] +=
                    last[static_cast<std::size_t>(i)] * embedding[at(t, i, d)];
        return logits;
    }
};

// The largest difference relative to the largest magnitude of the reference.
template <class A>
double relativeError(const A& actual, const Matrix& expected) {
    // Only the first expected.size() elements of actual are read. The 1e-12 floor keeps an
    // all-zero reference from dividing by zero.
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(actual[i]) - expected[i]));
        scale = std::max(scale, std::abs(expected[i]));
    }
    return worst / std::max(scale, 1e-12);
}

struct Arithmetic {
    // The product precision that the model is loaded with, paired with the error bounds that
    // precision must meet.
    ProductPrecision precision;
    // Largest differences relative to the largest reference value.
    double encoder, logits;
};

// Float arithmetic on the half-precision weights matches to float rounding;
// the logits also carry the rounding of the attention caches, which hold their
// keys and values in half precision (about 1e-4 here). bfloat16 products round
// the rows and the weights to 8 bits of mantissa.
const Arithmetic kArithmetics[] = {
    {ProductPrecision::f32, 1e-5, 5e-4},
    {ProductPrecision::bf16, 3e-2, 3e-2},
};

TEST(Reference, EncoderAndDecoderComputeTheNetwork) {
    TempDir dir;
    ModelDimensions dims;
    dims.dModel = 72;  // three heads of 24: no product is a whole number of vector blocks
    dims.encoderHeads = 3;
    dims.decoderHeads = 3;
    dims.encoderLayers = 2;
    dims.decoderLayers = 2;
    dims.dtype = TensorType::f16;
    ASSERT_TRUE(ModelWriter(dims).write(dir / "m", 7));
    const Checkpoint checkpoint = Checkpoint::read(dir / "m" / "model.safetensors");

    // A fixed seed makes the noise, and so the comparison, the same on every run.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> samples(16000 * 7 + 123);  // a partial window
    for (auto& s : samples) s = noise(random);

    for (const Arithmetic& arithmetic : kArithmetics) {
        // bf16 products are tried only where the CPU reports support for them; otherwise that pass
        // is skipped.
        if (arithmetic.precision == ProductPrecision::bf16 && !cpuFeatures().productsBfloat16)
            continue;
        SCOPED_TRACE(arithmetic.precision == ProductPrecision::bf16 ? "bf16" : "f32");
        // Reloaded for each pass so its products use this precision; the next check makes sure the
        // loader kept it.
        auto loaded = loadWhisperModel(dir / "m", {.arithmetic = arithmetic.precision});
        ASSERT_TRUE(loaded.ok()) << loaded.error().description;
        const WhisperModel& model = *loaded.value();
        ASSERT_EQ(model.arithmetic, arithmetic.precision);
        // Built on this loaded model, so it uses its biases, norms and Linear addresses.
        const Reference reference{model, checkpoint};

        WhisperState state(model);
        encodeWindow(model, state, samples);
        // The reference reads the engine's own spectrogram, so only the network is compared, not
        // the mel front end.
        const std::vector<float> mel(state.mel.begin(), state.mel.end());
        const Matrix audio = reference.encode(mel);
        // n*d elements, which is also the size of one layer's block in the cross-attention cache.
        const std::size_t nd = audio.size();
        EXPECT_LT(relativeError(state.normed, audio), arithmetic.encoder);

        // The cross-attention keys of the last decoder layer, from the encoder's output.
        const auto& lastCross = model.decoderLayers.back().crossAttention;
        const Matrix keys = reference.linear(lastCross.key, audio, model.sizes.maxSourcePositions);
        // The cache holds them in half precision, each head's rows together.
        std::vector<float> byHead(nd), cachedKeys(nd);
        // With two decoder layers, the last layer's block starts nd halves into the cache.
        convertFromHalf(state.crossKeys.data() + nd, nd, byHead.data());
        const int heads = model.sizes.decoderHeads, headSize = model.sizes.dModel / heads;
        const int rows = model.sizes.maxSourcePositions;
        // Regroups [head][row][headSize] into row-major [row][d]. For example, head 1 row 0 moves
        // from offset rows*24 to offset 24.
        for (int h = 0; h < heads; ++h)
            for (int r = 0; r < rows; ++r)
                std::copy_n(byHead.begin() + (static_cast<long>(h) * rows + r) * headSize, headSize,
                            cachedKeys.begin() + static_cast<long>(r) * model.sizes.dModel + h * headSize);
        // The bound is at least 1e-3 because the cache's half-precision rounding exceeds the
        // float-arithmetic bound.
        EXPECT_LT(relativeError(cachedKeys, keys), std::max(arithmetic.encoder, 1e-3));

        // A prompt in one pass (several rows), then tokens one at a time through the cache.
        std::vector<int> tokens = {model.vocabulary.startOfTranscript, model.vocabulary.noTimestamps, 40};
        // Three rows in one pass fill the self-attention cache. The reference recomputes the whole
        // sequence each time, so a match also checks the engine's reuse of that cache.
        decodeTokens(model, state, tokens);
        EXPECT_LT(relativeError(state.logits, reference.decode(tokens, audio)), arithmetic.logits);
        // Each later token goes in alone against the cache, while the reference decodes the whole
        // growing list.
        for (int token : {41, 200}) {
            tokens.push_back(token);
            decodeTokens(model, state, std::span(&token, 1));
            EXPECT_LT(relativeError(state.logits, reference.decode(tokens, audio)), arithmetic.logits)
                << "after token " << token;
        }
    }
}

}  // namespace
}  // namespace plumo::test
