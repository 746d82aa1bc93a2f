// Shapes and plumbing of the network with random weights.
#include "support/ModelWriter.h"
#include "speech/WhisperCompute.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>

// Counts the program's heap allocations while a test asks for it.
namespace {
// While the flag is true, every call to the replaced operator new adds one. The counters are
// atomics, so counts from other threads are not lost.
std::atomic<bool> countingAllocations{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (countingAllocations)
        ++allocations;
    // A zero-size request asks malloc for one byte so that a usable pointer comes back, and a null
    // result throws as operator new must.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form also goes to free, matching the malloc above.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace plumo::test {
namespace {

// Writes a model with random weights from seed 42 and loads it. On failure it records a non-fatal
// expectation and returns null, which callers then ASSERT against.
std::shared_ptr<const WhisperModel> randomModel(const TempDir& dir, ModelDimensions dims,
                                                const std::string& name) {
    EXPECT_TRUE(ModelWriter(dims).write(dir / name, 42));
    auto model = loadWhisperModel(dir / name);
    EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error().description);
    return model.ok() ? model.value() : nullptr;
}

// Normal samples with mean 0 and deviation 0.1, the same for a given seed.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> samples(count);
    for (auto& s : samples) s = n(random);
    return samples;
}

// Reads b at each index of a, so b must be at least as long as a.
double maxDifference(std::span<const float> a, std::span<const float> b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(a[i] - b[i])));
    return worst;
}

class Compute : public ::testing::Test {
  protected:
    TempDir dir;
};

// Decoding five tokens as one block keeps both the first and the last logits. Feeding the same
// tokens one at a time through the cache must reproduce both within 1e-4.
TEST_F(Compute, DecodingTokenByTokenMatchesOneBlockThroughTheCache) {
    ModelDimensions dims;
    dims.decoderLayers = 2;
    dims.encoderLayers = 2;
    auto model = randomModel(dir, dims, "m");
    ASSERT_TRUE(model);
    WhisperState state(*model);
    encodeWindow(*model, state, noise(16000 * 3, 1));

    const std::vector<int> tokens = {model->vocabulary.startOfTranscript, model->vocabulary.noTimestamps, 40,
                                     41, 42};
    decodeTokens(*model, state, tokens, true);
    const std::vector<float> blockLast = state.logits, blockFirst = state.firstLogits;
    for (float v : blockLast) ASSERT_TRUE(std::isfinite(v));

    // With cachedTokens back at zero, the next decode starts over at position zero instead of
    // appending.
    state.cachedTokens = 0;
    decodeTokens(*model, state, std::span(tokens).first(1));
    EXPECT_LT(maxDifference(state.logits, blockFirst), 1e-4);
    for (std::size_t i = 1; i < tokens.size(); ++i)
        decodeTokens(*model, state, std::span(tokens).subspan(i, 1));
    EXPECT_LT(maxDifference(state.logits, blockLast), 1e-4);
    // One token per call for five calls leaves five cached tokens.
    EXPECT_EQ(state.cachedTokens, 5);
}

TEST_F(Compute, DecodingATokenAllocatesNothing) {
    ModelDimensions dims;
    dims.textTokens = 40000;  // enough logits to split them over the cores
    auto model = randomModel(dir, dims, "wide");
    ASSERT_TRUE(model);
    WhisperState state(*model);
    encodeWindow(*model, state, noise(16000, 4));
    const int prompt[] = {model->vocabulary.startOfTranscript, model->vocabulary.noTimestamps};
    decodeTokens(*model, state, prompt);
    // The counter is reset before counting starts, so allocations made for the prompt do not
    // count.
    allocations = 0;
    countingAllocations = true;
    for (int token = 300; token < 310; ++token) decodeTokens(*model, state, std::span(&token, 1));
    countingAllocations = false;
    EXPECT_EQ(allocations.load(), 0);
    // The two prompt tokens plus ten single tokens make twelve.
    EXPECT_EQ(state.cachedTokens, 12);
}

TEST_F(Compute, TheAudioReachesTheLogits) {
    auto model = randomModel(dir, ModelDimensions{}, "m");
    ASSERT_TRUE(model);
    WhisperState state(*model);
    const int start = model->vocabulary.startOfTranscript;
    std::vector<std::vector<float>> logits;
    // Seed 2 must change the logits by more than 1e-3. The repeated seed 1 must match the first
    // run within 1e-5, so encodeWindow must replace what the previous window left.
    for (unsigned seed : {1u, 2u, 1u}) {
        encodeWindow(*model, state, noise(16000 * 2, seed));
        decodeTokens(*model, state, std::span(&start, 1));
        logits.push_back(state.logits);
    }
    EXPECT_GT(maxDifference(logits[0], logits[1]), 1e-3);  // other audio, other logits
    EXPECT_LT(maxDifference(logits[0], logits[2]), 1e-5);  // a new window forgets the last one
}

TEST_F(Compute, HalfPrecisionWeightsGiveNearlyTheSameLogits) {
    std::vector<std::vector<float>> logits;
    // The same seed-42 weights are stored as f32, f16 and bf16. bf16 keeps fewer mantissa bits
    // than f16, so its tolerance against f32 is looser: 0.1 against 0.02.
    for (auto dtype : {TensorType::f32, TensorType::f16, TensorType::bf16}) {
        ModelDimensions dims;
        dims.dtype = dtype;
        auto model = randomModel(dir, dims, typeName(dtype));
        ASSERT_TRUE(model);
        WhisperState state(*model);
        encodeWindow(*model, state, noise(16000, 3));
        const std::vector<int> tokens = {model->vocabulary.startOfTranscript, 65, 66};
        decodeTokens(*model, state, tokens);
        logits.push_back(state.logits);
    }
    EXPECT_LT(maxDifference(logits[0], logits[1]), 0.02);
    EXPECT_LT(maxDifference(logits[0], logits[2]), 0.1);
}

}  // namespace
}  // namespace plumo::test
