#pragma once

#include "platform/Error.h"
#include "speech/SafeTensors.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace plumo {

// Writes complete Whisper model folders in the hub's layout (config.json,
// generation_config.json, tokenizer.json, model.safetensors) for tests,
// benchmarks and end-to-end runs. Weights are random (seeded) or hand-set so
// that the decoder follows a fixed table of token transitions.
//
//   ModelWriter writer(ModelDimensions{}, {" hello", " world"});
//   const auto& t = writer.tokens();
//   writer.setTransitions({{t.noTimestamps, t.word(0), 15}, {t.word(0), t.word(1), 15},
//                          {t.word(1), t.endOfText, 15}});
//   writer.write(folder);                                  // answers " hello world" to any audio
//
// or simply writeFixedTextModel(folder, " hello world").

// The sizes of a model. The defaults make a tiny model that loads and runs in
// milliseconds; tinyModelDimensions() and baseModelDimensions() give real sizes.
struct ModelDimensions {
    int dModel = 64;
    int encoderLayers = 1;
    int decoderLayers = 1;
    int encoderHeads = 2;
    int decoderHeads = 2;
    int ffnDim = 0;  // 0: four times dModel
    int melBins = 80;
    int maxTargetPositions = 448;
    bool multilingual = false;
    // Language codes of the language tokens, in token order (both kinds of model carry them).
    std::vector<std::string> languages = {"en", "de", "fr", "es"};
    // Text tokens before the first special token; 0: the 256 byte tokens and the words only.
    int textTokens = 0;
    int timestampTokens = 0;  // "<|0.00|>" and on, after the other special tokens
    TensorType dtype = TensorType::f32;
};

// The 99 language codes of the real models, in their token order.
const std::vector<std::string>& whisperLanguageCodes();
// The real sizes of the tiny (d 384, 4+4 layers, 6 heads) and base (d 512, 6+6 layers,
// 8 heads) models, with the full vocabulary (51864 English-only, 51865 multilingual).
ModelDimensions tinyModelDimensions(bool multilingual);
ModelDimensions baseModelDimensions(bool multilingual);

// The token ids of a written model.
struct ModelTokens {
    int endOfText = -1;
    int startOfTranscript = -1;
    int translate = -1;
    int transcribe = -1;
    int startOfLm = -1;
    int startOfPrevious = -1;
    int noSpeech = -1;
    int noTimestamps = -1;
    int blank = -1;  // the single blank " "
    int vocabularySize = 0;
    std::map<std::string, int> languages;  // "de" -> "<|de|>"
    std::vector<int> words;                // the extra words, in the order given

    int word(std::size_t index) const { return words.at(index); }
    int language(const std::string& code) const { return languages.at(code); }
    static int byte(unsigned char b) { return b; }  // the byte tokens come first
};

class ModelWriter {
  public:
    // A hand-set decoder rule: after `from` comes `to` with this logit; every
    // token without a rule has logit 0.
    struct Transition {
        int from;
        int to;
        float logit;
    };

    // `words` become vocabulary entries after the byte tokens (" hello" is one token).
    explicit ModelWriter(ModelDimensions dimensions, std::vector<std::string> words = {});

    const ModelTokens& tokens() const { return tokens_; }
    const ModelDimensions& dimensions() const { return dimensions_; }

    // Hand-sets the decoder so that, whatever the audio and the position, the
    // logits after each token are those of the rules (exact up to rounding). The
    // encoder keeps random weights. Needs dModel >= 2 * (tokens in the rules) + 2
    // and at most ffnDim rules.
    void setTransitions(std::vector<Transition> transitions);
    // The model's own suppressed tokens (config and generation config).
    void setSuppressTokens(std::vector<int> tokens) { suppressTokens_ = std::move(tokens); }

    // Writes the folder (created if missing); weights drawn from `seed`.
    Result<void> write(const std::filesystem::path& folder, std::uint64_t seed = 1) const;

  private:
    ModelDimensions dimensions_;
    std::vector<std::string> words_;
    ModelTokens tokens_;
    std::vector<Transition> transitions_;
    std::vector<int> suppressTokens_;
};

// A model that answers `text` to any audio: its blank-led words (" hello",
// " world", all different) are emitted one token each, then the end of text.
// A multilingual model also detects `language` in any audio.
Result<void> writeFixedTextModel(const std::filesystem::path& folder, const std::string& text,
                                 ModelDimensions dimensions = {}, const std::string& language = "en",
                                 std::uint64_t seed = 1);

// Writes a safetensors file from named tensors of the given shapes (values as floats,
// stored in `type`).
struct TensorData {
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};
Result<void> writeSafetensors(const std::filesystem::path& file, const std::vector<TensorData>& tensors,
                              TensorType type);

}  // namespace plumo
