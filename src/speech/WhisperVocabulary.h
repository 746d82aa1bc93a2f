#pragma once

#include "platform/Error.h"
#include "speech/JsonDocument.h"
#include "speech/Tokenizer.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumo {

// The token ids that decoding needs (config.json, generation_config.json and
// the tokenizer's added tokens).
struct WhisperVocabulary {
    int endOfText = -1;
    int startOfTranscript = -1;
    int transcribe = -1;
    int translate = -1;
    int noTimestamps = -1;
    int noSpeech = -1;         // -1 when the tokenizer has none
    int startOfPrevious = -1;  // -1 when the tokenizer has none
    bool multilingual = false;
    std::vector<int> suppressTokens;       // never sampled
    std::vector<int> beginSuppressTokens;  // not sampled as the first token (blank and end of text)
    std::vector<int> specialTokens;        // never part of the text
    struct Language {
        std::string code;  // "de"
        int token;
    };
    std::vector<Language> languages;

    std::optional<int> languageToken(const std::string& code) const;
    bool isTimestamp(int id) const { return noTimestamps >= 0 && id > noTimestamps; }
};

// The token ids of a model's config.json and generation_config.json (both parsed,
// both JSON objects), each checked against a vocabulary of `vocabSize`.
Result<WhisperVocabulary> readVocabulary(const json::Document& config, const json::Document& generation,
                                         const Tokenizer& tokenizer, int vocabSize);
// The same from the files' texts (for tests and fuzzers), which need not be objects.
Result<WhisperVocabulary> parseVocabulary(std::string_view configJson, std::string_view generationJson,
                                          const Tokenizer& tokenizer, int vocabSize);

}  // namespace plumo
