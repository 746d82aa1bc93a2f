// Any bytes as a model's config.json and generation_config.json (split at the first
// NUL byte): reading them gives an error or sizes and token ids that all fit.
#include "speech/WhisperModel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// A small vocabulary with every special token the reader looks up.
const plumo::Tokenizer& tokenizer() {
    static const plumo::Tokenizer instance = plumo::Tokenizer::parse(R"({
        "model": {"vocab": {"a": 0, "b": 1, "\u0120": 2, "c": 3}},
        "added_tokens": [
            {"id": 4, "content": "<|endoftext|>", "special": true},
            {"id": 5, "content": "<|startoftranscript|>", "special": true},
            {"id": 6, "content": "<|en|>", "special": true},
            {"id": 7, "content": "<|de|>", "special": true},
            {"id": 8, "content": "<|translate|>", "special": true},
            {"id": 9, "content": "<|transcribe|>", "special": true},
            {"id": 10, "content": "<|startofprev|>", "special": true},
            {"id": 11, "content": "<|nospeech|>", "special": true},
            {"id": 12, "content": "<|notimestamps|>", "special": true}
        ]})")
                                                 .value();
    return instance;
}

bool fits(int id, int size) {
    return id >= 0 && id < size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    std::string_view config = input.substr(0, split);
    std::string_view generation =
        split == std::string_view::npos ? std::string_view("{}") : input.substr(split + 1);

    auto sizes = plumo::parseHyperparameters(config);
    // A real vocabulary has some 50,000 tokens; fewer keeps each run short and reaches the same checks.
    const int vocabSize = sizes ? std::min(sizes.value().vocabSize, 4096) : 64;
    if (sizes) {
        const auto& h = sizes.value();
        if (h.dModel < 1 || h.dModel % h.encoderHeads != 0 || h.dModel % h.decoderHeads != 0 ||
            (h.melBins != 80 && h.melBins != 128) || h.maxSourcePositions != 1500)
            __builtin_trap();
    }
    auto vocabulary = plumo::parseVocabulary(config, generation, tokenizer(), vocabSize);
    if (!vocabulary)
        return 0;
    const auto& v = vocabulary.value();
    for (int id : {v.endOfText, v.startOfTranscript, v.noTimestamps})
        if (!fits(id, vocabSize))
            __builtin_trap();
    for (const auto* list : {&v.suppressTokens, &v.beginSuppressTokens, &v.specialTokens})
        for (int id : *list)
            if (!fits(id, vocabSize))
                __builtin_trap();
    for (const auto& language : v.languages)
        if (!fits(language.token, vocabSize))
            __builtin_trap();
    return 0;
}
