/*
 * Collects the token ids Whisper decoding needs from a model's config.json, its
 * generation_config.json and the tokenizer's own tokens, and checks each id against `vocabSize`.
 * parseVocabulary parses both texts, requires each to be a JSON object and hands the documents to
 * readVocabulary. That function fills the fixed ids first, trying the generation file, then
 * config.json, then the tokenizer's token names. It then reads the languages, the suppression
 * lists and the set of non-text ids, refusing the files at the first rule they break.
 */
#include "speech/WhisperVocabulary.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace plumo {

// Linear search in file order, so with a duplicated code the first entry wins; an unknown code
// gives nullopt.
std::optional<int> WhisperVocabulary::languageToken(const std::string& code) const {
    for (const auto& language : languages)
        if (language.code == code)
            return language.token;
    return std::nullopt;
}

Result<WhisperVocabulary> readVocabulary(const json::Document& configDocument,
                                         const json::Document& generationDocument, const Tokenizer& tokenizer,
                                         int vocabSize) {
    yyjson_val* config = configDocument.root();
    yyjson_val* generation = generationDocument.root();
    const std::string gen = "generation_config.json";
    WhisperVocabulary v;
    // Tries the names in order and returns the first the tokenizer knows, so "<|nocaptions|>" is
    // used only when "<|nospeech|>" is absent; -1 when none is known.
    auto tokenOf = [&](std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (auto id = tokenizer.tokenId(name))
                return *id;
        return -1;
    };
    // Every id in the files names a token of the vocabulary; anything else is refused, never wrapped.
    std::optional<Error> failure;
    // A present but bad value records only the first error and still returns `otherwise`, so the
    // remaining reads go on; a missing value also yields `otherwise`.
    auto token = [&](yyjson_val* object, const char* key, const std::string& file, int otherwise) {
        auto id = json::boundedInteger(object, key, 0, vocabSize - 1, file);
        if (!id) {
            if (!failure)
                failure = id.error();
            return otherwise;
        }
        return id.value() ? static_cast<int>(*id.value()) : otherwise;
    };
    v.endOfText = token(config, "eos_token_id", "config.json", tokenOf({"<|endoftext|>"}));
    // The inner call runs first, so config.json's value is checked, and may record the error, even
    // when the generation file has its own.
    v.startOfTranscript = token(generation, "decoder_start_token_id", gen,
                                token(config, "decoder_start_token_id", "config.json", -1));
    v.noTimestamps = token(generation, "no_timestamps_token_id", gen, tokenOf({"<|notimestamps|>"}));
    v.noSpeech = tokenOf({"<|nospeech|>", "<|nocaptions|>"});
    v.startOfPrevious = tokenOf({"<|startofprev|>"});
    v.transcribe = tokenOf({"<|transcribe|>"});
    v.translate = tokenOf({"<|translate|>"});
    if (yyjson_val* tasks = yyjson_obj_get(generation, "task_to_id"); yyjson_is_obj(tasks)) {
        v.transcribe = token(tasks, "transcribe", gen, v.transcribe);
        v.translate = token(tasks, "translate", gen, v.translate);
    }
    // Range errors are reported only once all the fixed ids have been read, and the earliest one
    // wins.
    if (failure)
        return *failure;
    v.multilingual = json::boolean(generation, "is_multilingual").value_or(false);
    if (yyjson_val* languages = yyjson_obj_get(generation, "lang_to_id"); yyjson_is_obj(languages)) {
        size_t i, n;
        yyjson_val *key, *value;
        yyjson_obj_foreach(languages, i, n, key, value) {
            std::string name(yyjson_get_str(key), yyjson_get_len(key));
            // An entry must be an integer keyed like "<|de|>": size 6 gives substr(2, 2) = "de";
            // the size check refuses "<||>".
            if (!yyjson_is_int(value) || name.size() < 5 || !name.starts_with("<|") || !name.ends_with("|>"))
                return json::invalidFile(gen, "lang_to_id has a bad entry");
            auto id = yyjson_get_sint(value);
            if (id < 0 || id >= vocabSize)
                return json::invalidFile(gen, "the token of " + name + " is out of range");
            v.languages.push_back({name.substr(2, name.size() - 4), static_cast<int>(id)});
        }
    }
    if (v.multilingual && v.languages.empty())
        return json::invalidFile(gen, "a multilingual model has no lang_to_id");

    // The generation file's list is used unless the key is absent there, and then config.json's;
    // absent in both gives an empty list.
    auto ids = [&](const char* key) -> Result<std::vector<int>> {
        auto list = json::boundedIntegers(generation, key, 0, vocabSize - 1, gen);
        if (list && !list.value())
            list = json::boundedIntegers(config, key, 0, vocabSize - 1, "config.json");
        if (!list)
            return list.error();
        std::vector<int> out;
        for (auto id : list.value().value_or(std::vector<std::int64_t>{}))
            out.push_back(static_cast<int>(id));
        return out;
    };
    auto suppress = ids("suppress_tokens");
    if (!suppress)
        return suppress.error();
    v.suppressTokens = std::move(suppress.value());
    auto beginSuppress = ids("begin_suppress_tokens");
    if (!beginSuppress)
        return beginSuppress.error();
    v.beginSuppressTokens = std::move(beginSuppress.value());
    // With no list in either file, the default is the tokenizer's piece for a space, if it has
    // one, then end-of-text.
    if (v.beginSuppressTokens.empty()) {
        if (auto blank = tokenizer.tokenId(byteLevelPiece(" ")))
            v.beginSuppressTokens.push_back(*blank);
        v.beginSuppressTokens.push_back(v.endOfText);
    }

    struct Required {
        const char* name;
        int id;
    };
    // Each is -1 when no file and no token name supplied it, which this check refuses.
    for (auto [name, id] :
         {Required{"end-of-text", v.endOfText}, Required{"start-of-transcript", v.startOfTranscript},
          Required{"no-timestamps", v.noTimestamps}}) {
        if (id < 0 || id >= vocabSize)
            return json::invalidFile(gen, std::string("the ") + name + " token is missing or out of range");
    }
    // Task tokens are required only of a multilingual model.
    if (v.multilingual) {
        for (int id : {v.transcribe, v.translate})
            if (id < 0 || id >= vocabSize)
                return json::invalidFile(gen, "the task tokens are missing or out of range");
    }
    // These optional ids are dropped to -1 instead of refused.
    for (int* id : {&v.noSpeech, &v.startOfPrevious})
        if (*id >= vocabSize)
            *id = -1;

    // Every special token and everything from end-of-text on (tasks, languages, timestamps) is not text.
    std::set<int> special(tokenizer.specialIds().begin(), tokenizer.specialIds().end());
    // Both ids were checked above, so the range starts at a valid id: end-of-text 50257 with
    // vocabSize 51865 adds 50257 through 51864.
    for (int id = std::min(v.endOfText, v.startOfTranscript); id < vocabSize; ++id) special.insert(id);
    // The set keeps the list sorted and free of duplicates; tokenizer ids outside the vocabulary
    // are skipped.
    for (int id : special)
        if (id >= 0 && id < vocabSize)
            v.specialTokens.push_back(id);
    return v;
}

Result<WhisperVocabulary> parseVocabulary(std::string_view configJson, std::string_view generationJson,
                                          const Tokenizer& tokenizer, int vocabSize) {
    auto config = json::Document::parse(configJson, "The model's config.json");
    if (!config)
        return config.error();
    auto generation = json::Document::parse(generationJson, "The model's generation_config.json");
    if (!generation)
        return generation.error();
    if (!yyjson_is_obj(config.value().root()))
        return json::invalidFile("config.json", "it is not a JSON object");
    if (!yyjson_is_obj(generation.value().root()))
        return json::invalidFile("generation_config.json", "it is not a JSON object");
    return readVocabulary(config.value(), generation.value(), tokenizer, vocabSize);
}

}  // namespace plumo
