// How a loaded model holds its weights (every matrix once, in 16 bits), which
// arithmetic it multiplies them with, the switch that forces float arithmetic,
// and that the planted-phrase models answer their phrase whatever the
// arithmetic and the clip's length.
#include "platform/Log.h"
#include "speech/SafeTensors.h"
#include "speech/WhisperEngine.h"
#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/HalfPrecision.h"
#include "speech/kernels/PackedProductAvx2.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

// The arithmetics this processor can run: float everywhere, bfloat16 where it multiplies it.
std::vector<ProductPrecision> arithmetics() {
    std::vector<ProductPrecision> all = {ProductPrecision::f32};
    if (cpuFeatures().productsBfloat16)
        all.push_back(ProductPrecision::bf16);
    return all;
}

const char* nameOf(ProductPrecision p) {
    return p == ProductPrecision::bf16 ? "bf16" : "f32";
}

std::vector<float> tensorOf(const std::filesystem::path& file, const std::string& name) {
    auto mapped = MappedFile::open(file);
    EXPECT_TRUE(mapped.ok());
    auto tensors = SafeTensors::parse(mapped.value().bytes());
    EXPECT_TRUE(tensors.ok());
    const TensorEntry* entry = tensors.value().find(name);
    EXPECT_NE(entry, nullptr) << name;
    std::vector<float> values(entry ? static_cast<std::size_t>(entry->elementCount()) : 0);
    if (entry)
        convertToFloat(entry->type, entry->data.data(), values.size(), values.data());
    return values;
}

// An F32 file is held in half precision, rounded once, with no F32 copy of any matrix:
// the decoder's own weights and the embedding as the file's values rounded, the packed
// layers at two bytes a weight, and all held in about half the file's bytes.
TEST(WeightStore, AnF32FileIsHeldInSixteenBits) {
    TempDir dir;
    ModelDimensions dims;
    dims.dModel = 96;
    ASSERT_TRUE(ModelWriter(dims).write(dir / "m", 5));
    const auto file = dir / "m" / "model.safetensors";
    for (ProductPrecision arithmetic : arithmetics()) {
        SCOPED_TRACE(nameOf(arithmetic));
        auto loaded = loadWhisperModel(dir / "m", {.arithmetic = arithmetic});
        ASSERT_TRUE(loaded.ok()) << loaded.error().description;
        const WhisperModel& m = *loaded.value();
        EXPECT_EQ(m.arithmetic, arithmetic);

        struct Held {
            const char* tensor;
            const std::uint16_t* halves;
        };
        const auto& layer = m.decoderLayers[0];
        for (const Held& held :
             {Held{"model.decoder.layers.0.fc1.weight", layer.fc1.weight},
              Held{"model.decoder.layers.0.self_attn.q_proj.weight", layer.selfAttention.query.weight},
              Held{"model.decoder.embed_tokens.weight", m.tokenEmbedding},
              Held{"model.decoder.embed_positions.weight", m.decoderPositions},
              Held{"model.encoder.embed_positions.weight", m.encoderPositions}}) {
            ASSERT_NE(held.halves, nullptr) << held.tensor;
            const auto values = tensorOf(file, held.tensor);
            std::vector<std::uint16_t> rounded(values.size());
            convertToHalf(values.data(), values.size(), rounded.data());
            EXPECT_TRUE(std::equal(rounded.begin(), rounded.end(), held.halves)) << held.tensor;
        }

        // The packed layers: no F32 weights, two bytes a weight (oneDNN pads its blocks a little).
        const Linear& fc1 = m.encoderLayers[0].fc1;
        EXPECT_EQ(fc1.weight, nullptr);
        EXPECT_EQ(fc1.packed.precision(), arithmetic);
        const auto weights = static_cast<std::size_t>(fc1.in) * static_cast<std::size_t>(fc1.out);
        EXPECT_GE(fc1.packed.bytes(), 2 * weights);
        EXPECT_LE(fc1.packed.bytes(), 2 * weights + 2 * static_cast<std::size_t>(fc1.in) * 64);

        // Half the file's bytes, and a little more for the biases and norms (F32) and oneDNN's padding.
        EXPECT_LT(static_cast<double>(m.heldBytes), 0.6 * static_cast<double>(m.weightBytes));
        EXPECT_GT(static_cast<double>(m.heldBytes), 0.45 * static_cast<double>(m.weightBytes));
    }
}

// PLUMO_SPEECH_F32=1 forces float arithmetic; without it bfloat16 is the default where the
// processor multiplies it. Each load says once which it took.
TEST(WeightStore, TheSwitchForcesFloatArithmeticAndTheChoiceIsLogged) {
    TempDir dir;
    ASSERT_TRUE(ModelWriter(ModelDimensions{}).write(dir / "m"));
    std::mutex mutex;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view, std::string_view line) {
        std::lock_guard lock(mutex);
        if (line.starts_with("[Plumo] Speech engine: 16-bit weights"))
            lines.emplace_back(line);
    });

    struct Case {
        const char* setting;  // null: unset
        ProductPrecision expected;
        const char* line;
    };
    const bool native = cpuFeatures().productsBfloat16;
    const Case cases[] = {
        {"1", ProductPrecision::f32,
         native ? "[Plumo] Speech engine: 16-bit weights, float products (PLUMO_SPEECH_F32=1)"
                : "[Plumo] Speech engine: 16-bit weights, float products (the processor does not multiply "
                  "bfloat16)"},
        {nullptr, native ? ProductPrecision::bf16 : ProductPrecision::f32,
         native ? "[Plumo] Speech engine: 16-bit weights, bfloat16 products (the processor multiplies "
                  "bfloat16; PLUMO_SPEECH_F32=1 forces float)"
                : "[Plumo] Speech engine: 16-bit weights, float products (the processor does not multiply "
                  "bfloat16)"},
        {"0", native ? ProductPrecision::bf16 : ProductPrecision::f32, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        if (c.setting) {
            setenv("PLUMO_SPEECH_F32", c.setting, 1);
        } else {
            unsetenv("PLUMO_SPEECH_F32");
        }
        EXPECT_EQ(speechArithmetic(), c.expected);
        {
            std::lock_guard lock(mutex);
            lines.clear();
        }
        auto loaded = loadWhisperModel(dir / "m");
        ASSERT_TRUE(loaded.ok()) << loaded.error().description;
        EXPECT_EQ(loaded.value()->arithmetic, c.expected);
        EXPECT_EQ(loaded.value()->encoderLayers[0].fc1.packed.precision(), c.expected);
        std::lock_guard lock(mutex);
        ASSERT_EQ(lines.size(), 1u);
        if (c.line) {
            EXPECT_EQ(lines[0], c.line);
        }
    }
    unsetenv("PLUMO_SPEECH_F32");
    setLogSink({});

    // Asking for bfloat16 where the processor cannot multiply it gives float.
    auto asked = loadWhisperModel(dir / "m", {.arithmetic = ProductPrecision::bf16});
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(asked.value()->arithmetic, native ? ProductPrecision::bf16 : ProductPrecision::f32);
}

// The planted phrase comes back whole in every window of a 30-s and a 60-s clip, from
// files of each type, in each arithmetic: the 16-bit store and bfloat16 change no token.
// One model has the real sizes of tiny.en, whose full vocabulary makes the logits long.
TEST(WeightStore, PlantedPhrasesSurviveEveryArithmeticAndLongClips) {
    TempDir dir;
    const std::string text = " every weight counts twice";
    ModelDimensions small;
    small.dModel = 96;
    small.multilingual = true;
    ModelDimensions tinySize = tinyModelDimensions(false);
    tinySize.dtype = TensorType::f16;
    struct Model {
        const char* name;
        ModelDimensions dims;
    };
    std::vector<Model> models = {{"tiny.en-f16", tinySize}};
    for (TensorType type : {TensorType::f32, TensorType::f16, TensorType::bf16}) {
        small.dtype = type;
        models.push_back({typeName(type), small});
    }
    std::vector<float> minute(16000 * 60);
    for (std::size_t i = 0; i < minute.size(); ++i)
        minute[i] =
            0.1f * std::sin(static_cast<float>(i) * 0.05f) * std::sin(static_cast<float>(i) * 0.0003f);

    for (const Model& model : models) {
        ASSERT_TRUE(writeFixedTextModel(dir / model.name, text, model.dims));
        for (ProductPrecision arithmetic : arithmetics()) {
            SCOPED_TRACE(std::string(model.name) + ", " + nameOf(arithmetic));
            auto loaded = loadWhisperModel(dir / model.name, {.arithmetic = arithmetic});
            ASSERT_TRUE(loaded.ok()) << loaded.error().description;
            WhisperTranscriber transcriber(loaded.value());
            for (int seconds : {30, 60}) {
                const auto windows = transcriber.transcribe(
                    std::span(minute).first(16000 * static_cast<std::size_t>(seconds)), {});
                if (seconds == 30) {
                    ASSERT_EQ(windows.size(), 1u);
                } else {
                    ASSERT_GE(windows.size(), 2u);
                }
                for (const auto& window : windows) EXPECT_EQ(window.text, text) << seconds << " s";
            }
        }
    }
}

}  // namespace
}  // namespace plumo::test
