/*
 * Loads a model folder into a WhisperModel and chooses the arithmetic of its packed products.
 * Loading reads config.json, generation_config.json, tokenizer.json, the vocabulary and
 * model.safetensors in that order and returns the first error; the sizes come first because the
 * vocabulary and weights are checked against them. bfloat16 is chosen only when requested or
 * defaulted and the processor multiplies it, float otherwise. The environment variable
 * PLUMO_SPEECH_F32 is read for the default and again for the log line.
 */
#include "speech/WhisperModel.h"

#include "platform/Log.h"
#include "speech/JsonDocument.h"
#include "speech/SafeTensors.h"
#include "speech/WeightReader.h"
#include "speech/kernels/CpuFeatures.h"

#include <cstdlib>
#include <cstring>

namespace plumo {

namespace {

// PLUMO_SPEECH_F32=1: float arithmetic whatever the processor offers.
bool floatForced() {
    const char* forced = std::getenv("PLUMO_SPEECH_F32");
    return forced && std::strcmp(forced, "1") == 0;
}

// Forcing float wins over the processor; without it the processor's bfloat16 support decides.
ProductPrecision arithmeticFor(bool forced) {
    return !forced && cpuFeatures().productsBfloat16 ? ProductPrecision::bf16 : ProductPrecision::f32;
}

// Tells apart four cases: for example, a processor that multiplies bfloat16 with float forced logs
// "float products (PLUMO_SPEECH_F32=1)".
void logArithmetic(ProductPrecision chosen, bool forced) {
    const bool native = cpuFeatures().productsBfloat16;
    std::string line = "[Plumo] Speech engine: 16-bit weights, ";
    if (chosen == ProductPrecision::bf16) {
        line += "bfloat16 products (the processor multiplies bfloat16; PLUMO_SPEECH_F32=1 forces float)";
    } else if (native && forced) {
        line += "float products (PLUMO_SPEECH_F32=1)";
    } else if (native) {
        line += "float products";
    } else {
        line += "float products (the processor does not multiply bfloat16)";
    }
    systemLog(line);
}

}  // namespace

ProductPrecision speechArithmetic() {
    return arithmeticFor(floatForced());
}

Result<std::shared_ptr<const WhisperModel>> loadWhisperModel(const std::filesystem::path& folder,
                                                             const WhisperLoadOptions& options) {
    std::error_code ec;
    // The error_code overload turns a filesystem error into the missing-folder message instead of
    // throwing.
    if (!std::filesystem::is_directory(folder, ec))
        return Error::make("The model folder " + folder.string() + " does not exist.");

    auto model = std::make_shared<WhisperModel>();
    auto configText = json::readModelFile(folder / "config.json", json::jsonFileLimit);
    if (!configText)
        return configText.error();
    auto config = json::Document::parse(configText.value(), "The model's config.json");
    if (!config)
        return config.error();
    auto sizes = readHyperparameters(config.value());
    if (!sizes)
        return sizes.error();
    model->sizes = sizes.value();
    auto generation = json::Document::load(folder / "generation_config.json");
    if (!generation)
        return generation.error();
    if (!yyjson_is_obj(generation.value().root()))
        return json::invalidFile("generation_config.json", "it is not a JSON object");
    auto tokenizer = Tokenizer::load(folder / "tokenizer.json");
    if (!tokenizer)
        return tokenizer.error();
    model->tokenizer = std::move(tokenizer.value());
    auto vocabulary =
        readVocabulary(config.value(), generation.value(), model->tokenizer, model->sizes.vocabSize);
    if (!vocabulary)
        return vocabulary.error();
    model->vocabulary = std::move(vocabulary.value());

    const bool forced = floatForced();
    // A requested arithmetic overrides both the environment variable and the processor.
    const ProductPrecision wanted = options.arithmetic.value_or(arithmeticFor(forced));
    // A bfloat16 request on a processor that cannot multiply bfloat16 falls back to float, so the
    // model never selects products the processor lacks.
    model->arithmetic =
        wanted == ProductPrecision::bf16 && !cpuFeatures().productsBfloat16 ? ProductPrecision::f32 : wanted;

    // The file is mapped only while it is read: every weight is copied out of it.
    auto file = MappedFile::open(folder / "model.safetensors");
    if (!file)
        return file.error();
    // The tensors view the mapped bytes, which stay mapped until this function returns, after
    // readWeights has copied every weight out.
    auto tensors = SafeTensors::parse(file.value().bytes());
    if (!tensors)
        return tensors.error();
    if (auto r = readWeights(*model, tensors.value()); !r)
        return r.error();
    // Logged only after the weights are read, so failed loads log nothing here.
    logArithmetic(model->arithmetic, forced);
    return std::shared_ptr<const WhisperModel>(std::move(model));
}

}  // namespace plumo
