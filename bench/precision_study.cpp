// The engine's precision on models of the real sizes with random weights,
// against the same network computed in double precision (the computation of
// tests/speech/ReferenceTest.cpp and MelSpectrogramTest.cpp, made fast enough
// for the real sizes: blocked and on every core).
//
//   precision_study write DIR MODEL...        random models and planted-phrase models
//   precision_study engine DIR MODEL OUT      the engine's spectrogram, encoder output
//                                             and the logits of 30 decoding steps
//   precision_study reference DIR MODEL ENGINE OUT   the same in double precision,
//                                             fed the tokens the engine dump names
//   precision_study compare REFERENCE DUMP... the largest errors relative to the
//                                             reference's largest magnitude
//   precision_study tokens DIR MODEL          the greedy tokens of the planted-phrase
//                                             model for a 5-s clip
//
// MODEL: tiny.en tiny base.en base small.en small large-v3. The engine's
// arithmetic is its default for the build and environment (PLUMO_SPEECH_F32=1).
#include "BenchInputs.h"
#include "ModelSizes.h"

#include "speech/SafeTensors.h"
#include "speech/WhisperEngine.h"
#include "support/ModelWriter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plumo;
using bench::dimensionsOf;
namespace fs = std::filesystem;
using Matrix = std::vector<double>;

// Thirty logit rows are dumped per run: one after the prompt and one after each of the 29 tokens
// runEngine feeds. compare divides the reference's logit count by this number to find the
// vocabulary size.
constexpr int kSteps = 30;

// Converts a long count or index to size_t, so the index arithmetic below is done unsigned.
std::size_t sz(long n) {
    return static_cast<std::size_t>(n);
}

// What is compared: the spectrogram, the encoder's output, the logits of each step.
struct Dump {
    std::vector<int> tokens;  // the prompt, then the tokens fed after each step
    // Number of leading entries of tokens that form the prompt; each remaining entry is one token
    // fed by itself.
    int promptLength = 0;
    // mel and encoder are flat row-major matrices; logits holds kSteps rows of vocabulary size
    // each, back to back.
    std::vector<double> mel, encoder, logits;

    // Binary layout: promptLength as a raw int, then each vector as a 64-bit element count
    // followed by its raw elements, in the order tokens, mel, encoder, logits. read must follow
    // the same order, and the bytes are in the host's sizes and byte order.
    void write(const fs::path& file) const {
        std::ofstream out(file, std::ios::binary);
        // Generic lambda, so the same code writes the int token vector and the double vectors. The
        // byte count is the element count times that vector's element size, e.g. 10 doubles give
        // 80 bytes after the 8-byte count.
        auto put = [&](const auto& v) {
            const std::uint64_t n = v.size();
            out.write(reinterpret_cast<const char*>(&n), sizeof n);
            out.write(
                reinterpret_cast<const char*>(v.data()),
                static_cast<std::streamsize>(n * sizeof(typename std::decay_t<decltype(v)>::value_type)));
        };
        out.write(reinterpret_cast<const char*>(&promptLength), sizeof promptLength);
        put(tokens);
        put(mel);
        put(encoder);
        put(logits);
    }
    // Reads back the layout that write produces, sizing each vector from its stored count before
    // reading its elements into it.
    static Dump read(const fs::path& file) {
        Dump d;
        std::ifstream in(file, std::ios::binary);
        auto get = [&](auto& v) {
            std::uint64_t n = 0;
            in.read(reinterpret_cast<char*>(&n), sizeof n);
            v.resize(n);
            in.read(reinterpret_cast<char*>(v.data()),
                    static_cast<std::streamsize>(n * sizeof(typename std::decay_t<decltype(v)>::value_type)));
        };
        in.read(reinterpret_cast<char*>(&d.promptLength), sizeof d.promptLength);
        get(d.tokens);
        get(d.mel);
        get(d.encoder);
        get(d.logits);
        return d;
    }
};

// Five seconds of speech-like noise at the engine's sample rate; runEngine, runReference and
// tokens each take their audio from here.
std::vector<float> clip() {
    return bench::speechLikeNoise(5 * kSampleRate);
}

// Runs the engine stage by stage and dumps its spectrogram, final encoder activations and kSteps
// logit rows. The tokens are the prompt followed by 29 fixed ids, 300 + 37·i for i = 1..29 (337,
// 374, …, 1373). They therefore do not depend on what the engine would choose, and the reference
// can be fed the same ones.
int runEngine(const fs::path& folder, const fs::path& out) {
    auto loaded = loadWhisperModel(folder);
    if (!loaded) {
        std::printf("%s\n", loaded.error().description.c_str());
        return 1;
    }
    const auto& model = *loaded.value();
    const auto& v = model.vocabulary;
    Dump dump;
    dump.tokens = {v.startOfTranscript};
    // languageToken's result is dereferenced, so a multilingual vocabulary must have an "en"
    // token.
    if (v.multilingual)
        dump.tokens.insert(dump.tokens.end(), {*v.languageToken("en"), v.transcribe});
    dump.tokens.push_back(v.noTimestamps);
    // promptLength is 2 for English-only models (start of transcript, no-timestamps) and 4 for
    // multilingual ones (with language and transcribe between).
    dump.promptLength = static_cast<int>(dump.tokens.size());
    for (int i = 1; i < kSteps; ++i) dump.tokens.push_back(300 + 37 * i);

    WhisperState state(model);
    const auto audio = clip();
    encodeWindow(model, state, audio);
    dump.mel.assign(state.mel.begin(), state.mel.end());
    // The encoder output is the first maxSourcePositions × dModel values of state.normed, e.g.
    // 1500 positions of width 384 give 576,000 values; only that prefix is copied.
    const std::size_t nd = sz(model.sizes.maxSourcePositions) * sz(model.sizes.dModel);
    dump.encoder.assign(state.normed.begin(), state.normed.begin() + static_cast<long>(nd));
    // The whole prompt goes in one call and yields the first logit row. Each later call feeds a
    // single token from the list and appends one more row, so the decoding state carries over
    // between calls.
    decodeTokens(model, state, std::span(dump.tokens).first(sz(dump.promptLength)));
    dump.logits.insert(dump.logits.end(), state.logits.begin(), state.logits.end());
    for (std::size_t i = sz(dump.promptLength); i < dump.tokens.size(); ++i) {
        decodeTokens(model, state, std::span(dump.tokens).subspan(i, 1));
        dump.logits.insert(dump.logits.end(), state.logits.begin(), state.logits.end());
    }
    dump.write(out);
    return 0;
}

// ---- The network in double precision ----

void parallelFor(int count, const std::function<void(int)>& body) {
    // Threads take indices from a shared atomic counter until count is reached, so uneven items
    // balance across cores; body must tolerate concurrent calls for different indices.
    // hardware_concurrency may return 0, hence the floor of one thread.
    const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // next++ is atomic, so each index in [0, count) goes to exactly one thread.
            for (int i = next++; i < count; i = next++) body(i);
        });
    for (auto& thread : pool) thread.join();
}

// Compiled for AVX2 with FMA whatever the build's default target, so the running machine needs
// those instructions. The simd reduction lets the compiler vectorise the sum, which may reorder
// the additions.
__attribute__((target("avx2,fma"))) double dot(const double* a, const double* b, int n) {
    double sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// The checkpoint's tensors as floats, converted when asked for.
struct Checkpoint {
    MappedFile file;
    SafeTensors tensors;
    // Looks a tensor up by name and converts every element to float, whatever its stored type. A
    // missing name ends the process with status 1 instead of returning, and each call converts
    // afresh.
    std::vector<float> operator()(const std::string& name) const {
        const TensorEntry* entry = tensors.find(name);
        if (!entry) {
            std::printf("missing %s\n", name.c_str());
            std::exit(1);
        }
        std::vector<float> v(static_cast<std::size_t>(entry->elementCount()));
        convertToFloat(entry->type, entry->data.data(), v.size(), v.data());
        return v;
    }
};

// y[rows][out] = x[rows][in] · Wᵀ + b, W as floats [out][in], in blocks of outputs on every core.
Matrix linear(const Matrix& x, int rows, int in, const std::vector<float>& w, const std::vector<float>* b,
              int out) {
    // Output columns are split into blocks of 32, with one parallel task per block; each task
    // copies its block's weight rows into doubles once and reuses them for every input row. E.g.
    // out = 100 gives 4 blocks, the last with n = 4 outputs (96..99). Blocks write disjoint
    // columns of y.
    Matrix y(sz(rows) * sz(out));
    constexpr int kBlock = 32;
    parallelFor((out + kBlock - 1) / kBlock, [&](int block) {
        const int first = block * kBlock, n = std::min(kBlock, out - first);
        std::vector<double> weights(sz(n) * sz(in));
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = w[sz(first) * sz(in) + i];
        for (int r = 0; r < rows; ++r)
            for (int o = 0; o < n; ++o)
                y[sz(r) * sz(out) + sz(first + o)] =
                    (b ? (*b)[sz(first + o)] : 0.0) +
                    dot(x.data() + sz(r) * sz(in), weights.data() + sz(o) * sz(in), in);
    });
    return y;
}

// Layer normalisation of each row over its d values: mean and variance divided by d, epsilon 1e-5,
// then the per-column gain g and bias b.
Matrix norm(const Matrix& x, int rows, int d, const std::vector<float>& g, const std::vector<float>& b) {
    Matrix y(x.size());
    for (int r = 0; r < rows; ++r) {
        const double* row = x.data() + sz(r) * sz(d);
        double mean = 0, variance = 0;
        for (int i = 0; i < d; ++i) mean += row[i] / d;
        for (int i = 0; i < d; ++i) variance += (row[i] - mean) * (row[i] - mean) / d;
        for (int i = 0; i < d; ++i)
            y[sz(r) * sz(d) + sz(i)] = (row[i] - mean) / std::sqrt(variance + 1e-5) * g[sz(i)] + b[sz(i)];
    }
    return y;
}

// The exact GELU through the error function, not the tanh approximation.
double gelu(double v) {
    return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
}

// Attention of `rows` queries; row r sees keys [0, visible(r)).
Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, int rows, int keys, int d, int heads,
                 const std::function<int(int)>& visible) {
    // Each head works on its own slice of d/heads columns. Work is one parallel task per (head,
    // query row) pair, with item = h·rows + r, so tasks write disjoint parts of out.
    const int size = d / heads;
    Matrix out(sz(rows) * sz(d));
    parallelFor(heads * rows, [&](int item) {
        const int h = item / rows, r = item % rows;
        // visible(r) may exceed the key count (encoder and cross-attention pass 1 << 30), so n is
        // clamped to keys.
        const int n = std::min(keys, visible(r));
        std::vector<double> qh(q.begin() + static_cast<long>(sz(r) * sz(d) + sz(h) * sz(size)),
                               q.begin() + static_cast<long>(sz(r) * sz(d) + sz(h + 1) * sz(size)));
        std::vector<double> w(sz(n));
        // Scores are q·k scaled by 1/√size over the visible keys; top tracks the largest for the
        // softmax below.
        double top = -INFINITY;
        for (int j = 0; j < n; ++j) {
            w[sz(j)] =
                dot(qh.data(), k.data() + sz(j) * sz(d) + sz(h) * sz(size), size) / std::sqrt(double(size));
            top = std::max(top, w[sz(j)]);
        }
        double total = 0;
        // Subtracting the largest score before exp keeps every weight in (0, 1], so nothing
        // overflows. The weights are normalised by total only when the values are mixed.
        for (auto& value : w) total += value = std::exp(value - top);
        for (int i = 0; i < size; ++i) {
            double sum = 0;
            for (int j = 0; j < n; ++j) sum += w[sz(j)] * v[sz(j) * sz(d) + sz(h) * sz(size) + sz(i)];
            out[sz(r) * sz(d) + sz(h) * sz(size) + sz(i)] = sum / total;
        }
    });
    return out;
}

// Convolution (kernel 3, padding 1) as gathered columns times the weights [out][in][3], then GELU.
Matrix convolve(const Matrix& in, int inRows, int channels, int stride, const std::vector<float>& w,
                const std::vector<float>& b, int d) {
    // Output row t reads input rows t·stride−1, t·stride and t·stride+1, zero outside the input;
    // e.g. stride 2 and t = 0 reads rows −1 (zero), 0 and 1. The gathered layout [t][channel][k]
    // matches the weights' [out][in][3], so one linear call with in = channels·3 does the
    // convolution. outRows rounds down.
    const int outRows = inRows / stride;
    Matrix columns(sz(outRows) * sz(channels) * 3);
    for (int t = 0; t < outRows; ++t)
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < 3; ++k) {
                const int source = t * stride + k - 1;
                columns[(sz(t) * sz(channels) + sz(c)) * 3 + sz(k)] =
                    source >= 0 && source < inRows ? in[sz(source) * sz(channels) + sz(c)] : 0.0;
            }
    Matrix y = linear(columns, outRows, channels * 3, w, &b, d);
    for (auto& value : y) value = gelu(value);
    return y;
}

// Element-wise x += y; y must be at least as long as x.
void add(Matrix& x, const Matrix& y) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// The log-mel spectrogram by a direct DFT of each frame (MelSpectrogramTest's, over the whole window).
Matrix directLogMel(const std::vector<float>& audio, int bins) {
    // Copies the clip into a zero-filled window of kWindowSamples; the clip must not be longer
    // than that.
    std::vector<double> x(kWindowSamples, 0.0);
    std::copy(audio.begin(), audio.end(), x.begin());
    // mel and hz are inverse piecewise maps: 3/200 mel per hertz below 1 kHz (15 mel at 1 kHz),
    // logarithmic above with 27 mel per factor of 6.4. The bins + 2 edges are evenly spaced in mel
    // from 0 up to 8 kHz.
    auto mel = [](double f) { return f < 1000 ? 3 * f / 200 : 15 + 27 * std::log(f / 1000) / std::log(6.4); };
    auto hz = [](double m) { return m < 15 ? 200 * m / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); };
    std::vector<double> edges;
    for (int i = 0; i < bins + 2; ++i) edges.push_back(hz(mel(8000.0) * i / (bins + 1)));
    // The Hann-windowed DFT basis is tabulated once, kFrequencyBins × kFftSize values each for
    // cosine and sine, and only read by the frame tasks.
    std::vector<double> cosines(sz(kFrequencyBins) * kFftSize), sines(cosines.size());
    for (int k = 0; k < kFrequencyBins; ++k)
        for (int n = 0; n < kFftSize; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFftSize);
            cosines[sz(k) * kFftSize + sz(n)] = w * std::cos(2 * std::numbers::pi * k * n / kFftSize);
            sines[sz(k) * kFftSize + sz(n)] = w * std::sin(2 * std::numbers::pi * k * n / kFftSize);
        }
    Matrix out(sz(kWindowFrames) * sz(bins));
    parallelFor(kWindowFrames, [&](int t) {
        std::vector<double> frame(kFftSize), power(kFrequencyBins);
        for (int n = 0; n < kFftSize; ++n) {
            // Frame t is centred on t·kHopLength. Indices before the start or past the end reflect
            // about the first or last sample without repeating it, e.g. i = −3 reads sample 3 and
            // i = kWindowSamples + 1 reads kWindowSamples − 3.
            long i = static_cast<long>(t) * kHopLength + n - kFftSize / 2;
            if (i < 0)
                i = -i;
            if (i >= kWindowSamples)
                i = 2 * (kWindowSamples - 1) - i;
            frame[sz(n)] = x[sz(i)];
        }
        for (int k = 0; k < kFrequencyBins; ++k) {
            const double re = dot(frame.data(), cosines.data() + sz(k) * kFftSize, kFftSize);
            const double im = dot(frame.data(), sines.data() + sz(k) * kFftSize, kFftSize);
            power[sz(k)] = re * re + im * im;
        }
        for (int m = 0; m < bins; ++m) {
            double energy = 0;
            const double lo = edges[sz(m)], mid = edges[sz(m + 1)], hi = edges[sz(m + 2)];
            for (int k = 0; k < kFrequencyBins; ++k) {
                // Bin k lies at 8000·k/(kFrequencyBins−1) Hz. Each mel filter is a triangle rising
                // from lo to 1 at mid and falling to 0 at hi, scaled by 2/(hi−lo), which gives it
                // unit area.
                const double f = 8000.0 * k / (kFrequencyBins - 1);
                const double weight =
                    std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid))) * 2 / (hi - lo);
                energy += weight * power[sz(k)];
            }
            // Energy is floored at 1e-10 before log10, so an empty band gives −10 instead of
            // −infinity.
            out[sz(t) * sz(bins) + sz(m)] = std::log10(std::max(energy, 1e-10));
        }
    });
    // Values more than 8 below the maximum of the whole spectrogram are raised to that floor, then
    // every value maps to (v + 4)/4. E.g. a maximum of 2 raises everything below −6, mapping −6 to
    // −0.5 and 2 to 1.5.
    const double top = *std::max_element(out.begin(), out.end());
    for (auto& v : out) v = (std::max(v, top - 8) + 4) / 4;
    return out;
}

// Recomputes in double precision what runEngine dumped, from config.json and model.safetensors in
// the folder. If the config or checkpoint cannot be read or parsed, it returns 1 without a
// message; a missing tensor exits from Checkpoint.
int runReference(const fs::path& folder, const fs::path& engineDump, const fs::path& out) {
    std::ifstream configFile(folder / "config.json");
    const std::string configText((std::istreambuf_iterator<char>(configFile)),
                                 std::istreambuf_iterator<char>());
    auto parsed = parseHyperparameters(configText);
    if (!parsed)
        return 1;
    const auto s = parsed.value();
    auto mapped = MappedFile::open(folder / "model.safetensors");
    if (!mapped)
        return 1;
    auto tensors = SafeTensors::parse(mapped.value().bytes());
    if (!tensors)
        return 1;
    const Checkpoint c{std::move(mapped.value()), std::move(tensors.value())};
    // Only the engine dump's tokens and prompt length are used, so both runs score the same token
    // sequence.
    const Dump engine = Dump::read(engineDump);
    Dump dump;
    dump.tokens = engine.tokens;
    dump.promptLength = engine.promptLength;

    const int d = s.dModel, n = s.maxSourcePositions;
    dump.mel = directLogMel(clip(), s.melBins);
    // The first convolution keeps all kWindowFrames rows at stride 1, and the second halves them
    // at stride 2. The result is then treated as n = maxSourcePositions rows, so kWindowFrames / 2
    // must equal it.
    Matrix x =
        convolve(convolve(dump.mel, kWindowFrames, s.melBins, 1, c("model.encoder.conv1.weight"),
                          c("model.encoder.conv1.bias"), d),
                 kWindowFrames, d, 2, c("model.encoder.conv2.weight"), c("model.encoder.conv2.bias"), d);
    {
        const auto positions = c("model.encoder.embed_positions.weight");
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += positions[i];
    }
    // residual += layer p's attention block `name` ("self_attn", "encoder_attn"): the block's norm of the
    // residual gives the queries, and the keys and values too unless `memory` (the encoder's output) does.
    auto attentionBlock = [&](const std::string& p, const std::string& name, Matrix& residual, int rows,
                              const Matrix* memory, int heads, const std::function<int(int)>& visible) {
        // Builds tensor names from the layer prefix and block name, e.g. model.encoder.layers.0
        // and self_attn give model.encoder.layers.0.self_attn.q_proj.weight.
        auto w = [&](const std::string& part) { return c(p + "." + name + part); };
        const Matrix h = norm(residual, rows, d, w("_layer_norm.weight"), w("_layer_norm.bias"));
        const Matrix& source = memory ? *memory : h;
        const int keys = memory ? n : rows;
        // The key projection is computed without a bias; the query, value and output projections
        // add theirs.
        const auto qb = w(".q_proj.bias"), vb = w(".v_proj.bias"), ob = w(".out_proj.bias");
        const Matrix q = linear(h, rows, d, w(".q_proj.weight"), &qb, d);
        const Matrix k = linear(source, keys, d, w(".k_proj.weight"), nullptr, d);
        const Matrix v = linear(source, keys, d, w(".v_proj.weight"), &vb, d);
        add(residual, linear(attention(q, k, v, rows, keys, d, heads, visible), rows, d,
                             w(".out_proj.weight"), &ob, d));
    };
    // residual += layer p's feed-forward block.
    auto mlpBlock = [&](const std::string& p, Matrix& residual, int rows, int ffn) {
        const Matrix h =
            norm(residual, rows, d, c(p + ".final_layer_norm.weight"), c(p + ".final_layer_norm.bias"));
        const auto b1 = c(p + ".fc1.bias"), b2 = c(p + ".fc2.bias");
        Matrix hidden = linear(h, rows, d, c(p + ".fc1.weight"), &b1, ffn);
        for (auto& value : hidden) value = gelu(value);
        add(residual, linear(hidden, rows, ffn, c(p + ".fc2.weight"), &b2, d));
    };

    // Encoder self-attention and cross-attention see every key: 1 << 30 exceeds any key count, and
    // attention clamps it.
    auto all = [](int) { return 1 << 30; };
    for (int l = 0; l < s.encoderLayers; ++l) {
        const std::string p = "model.encoder.layers." + std::to_string(l);
        attentionBlock(p, "self_attn", x, n, nullptr, s.encoderHeads, all);
        mlpBlock(p, x, n, s.encoderFfn);
        std::fprintf(stderr, "encoder layer %d\n", l);
    }
    const Matrix audio =
        norm(x, n, d, c("model.encoder.layer_norm.weight"), c("model.encoder.layer_norm.bias"));
    dump.encoder = audio;

    // Every token in one causal pass; the logits after the prompt and after each token fed.
    const int rows = static_cast<int>(dump.tokens.size());
    // Decoder input for all tokens at once: each token's embedding row plus the position embedding
    // of its index.
    Matrix y(sz(rows) * sz(d));
    {
        const auto embedding = c("model.decoder.embed_tokens.weight");
        const auto positions = c("model.decoder.embed_positions.weight");
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < d; ++i)
                y[sz(r) * sz(d) + sz(i)] =
                    embedding[sz(dump.tokens[sz(r)]) * sz(d) + sz(i)] + positions[sz(r) * sz(d) + sz(i)];
    }
    // Row r attends to tokens 0..r only, so one pass over all tokens gives each row what feeding
    // the tokens one by one would.
    auto causal = [](int r) { return r + 1; };
    for (int l = 0; l < s.decoderLayers; ++l) {
        const std::string p = "model.decoder.layers." + std::to_string(l);
        attentionBlock(p, "self_attn", y, rows, nullptr, s.decoderHeads, causal);
        attentionBlock(p, "encoder_attn", y, rows, &audio, s.decoderHeads, all);
        mlpBlock(p, y, rows, s.decoderFfn);
        std::fprintf(stderr, "decoder layer %d\n", l);
    }
    const Matrix last =
        norm(y, rows, d, c("model.decoder.layer_norm.weight"), c("model.decoder.layer_norm.bias"));
    // Logits come from row promptLength − 1 onward: the last prompt row gives the first step and
    // each fed token's row the next. That is rows − first = kSteps rows, as in runEngine. The
    // output projection reuses the token embedding matrix.
    const int first = dump.promptLength - 1;
    const Matrix tail(last.begin() + static_cast<long>(sz(first) * sz(d)), last.end());
    dump.logits = linear(tail, rows - first, d, c("model.decoder.embed_tokens.weight"), nullptr, s.vocabSize);
    dump.write(out);
    return 0;
}

// The largest difference over the largest magnitude of the reference; for the logits, of each step, the worst
// step.
double relativeError(const std::vector<double>& actual, const std::vector<double>& expected,
                     std::size_t piece) {
    // A size mismatch or an empty reference yields NaN, which the table prints as nan.
    if (actual.size() != expected.size() || expected.empty())
        return NAN;
    double result = 0;
    // The reference is cut into pieces of piece elements. Each piece's worst absolute difference
    // is divided by that piece's largest reference magnitude, floored at 1e-300, and the worst
    // ratio is returned; e.g. differences up to 0.02 where the reference peaks at 4 give 0.005.
    for (std::size_t first = 0; first < expected.size(); first += piece) {
        double worst = 0, scale = 0;
        for (std::size_t i = first; i < std::min(expected.size(), first + piece); ++i) {
            worst = std::max(worst, std::abs(actual[i] - expected[i]));
            scale = std::max(scale, std::abs(expected[i]));
        }
        result = std::max(result, worst / std::max(scale, 1e-300));
    }
    return result;
}

int compare(const fs::path& referenceFile, const std::vector<fs::path>& dumps) {
    const Dump reference = Dump::read(referenceFile);
    // The vocabulary size is inferred from the reference alone, so every dump is expected to hold
    // kSteps rows of that size.
    const std::size_t vocab = reference.logits.size() / kSteps;
    for (const auto& file : dumps) {
        const Dump dump = Dump::read(file);
        // Which logit is largest at each step, as greedy decoding would choose.
        int agree = 0;
        for (int step = 0; step < kSteps; ++step) {
            // Index of the largest logit in this step's row; on ties max_element returns the
            // first.
            auto top = [&](const std::vector<double>& l) {
                const auto begin = l.begin() + static_cast<long>(sz(step) * vocab);
                return std::max_element(begin, begin + static_cast<long>(vocab)) - begin;
            };
            agree += top(dump.logits) == top(reference.logits);
        }
        // One Markdown table row per dump: the file name, then the relative errors of the
        // spectrogram, the encoder and the logits (worst step), then how many steps' top tokens
        // agree with the reference.
        std::printf("| %s | %.1e | %.1e | %.1e | %d / %d |\n", file.filename().string().c_str(),
                    relativeError(dump.mel, reference.mel, dump.mel.size()),
                    relativeError(dump.encoder, reference.encoder, dump.encoder.size()),
                    relativeError(dump.logits, reference.logits, vocab), agree, kSteps);
    }
    return 0;
}

// Transcribes the clip with the planted-phrase model in folder and prints the token ids of the
// first window, space-separated. windows.at(0) throws if the transcription returned no windows.
int tokens(const fs::path& folder) {
    auto loaded = loadWhisperModel(folder);
    if (!loaded)
        return 1;
    WhisperTranscriber transcriber(loaded.value());
    const auto windows = transcriber.transcribe(clip(), {});
    std::string text;
    for (int t : windows.at(0).tokens) text += std::to_string(t) + " ";
    std::printf("%s\n", text.c_str());
    return 0;
}

}  // namespace

// Dispatches on the subcommand and argument count; anything else prints the usage line and returns
// 2. For write, each model name from args[2] on produces a random-weight model (seed 17) and a
// planted-phrase model named with "-planted" in DIR; any failure returns 1.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "write") {
        for (std::size_t i = 2; i < args.size(); ++i) {
            const auto dims = dimensionsOf(args[i], /*half=*/false);
            if (!dims)
                return 1;
            if (auto r = ModelWriter(*dims).write(fs::path(args[1]) / args[i], 17); !r)
                return 1;
            if (auto r = writeFixedTextModel(fs::path(args[1]) / (args[i] + "-planted"),
                                             bench::madeUpWords(20), *dims);
                !r)
                return 1;
        }
        return 0;
    }
    if (args.size() == 4 && args[0] == "engine")
        return runEngine(fs::path(args[1]) / args[2], args[3]);
    if (args.size() == 5 && args[0] == "reference")
        return runReference(fs::path(args[1]) / args[2], args[3], args[4]);
    if (args.size() >= 3 && args[0] == "compare")
        return compare(args[1], std::vector<fs::path>(args.begin() + 2, args.end()));
    if (args.size() == 3 && args[0] == "tokens")
        return tokens(fs::path(args[1]) / (args[2] + "-planted"));
    std::printf("usage: see the top of bench/precision_study.cpp\n");
    return 2;
}
