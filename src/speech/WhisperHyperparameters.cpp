/*
 * Reads and checks a Whisper model's sizes from its parsed config.json. Each size comes through
 * requiredInt from a table of key, destination and bounds; then cross-checks let through only 80
 * or 128 mel bins, head counts that divide d_model and exactly 1500 encoder positions.
 * parseHyperparameters parses the text first and hands the document on; every failure names
 * config.json.
 */
#include "speech/WhisperHyperparameters.h"

#include <cstdint>
#include <string>

namespace plumo {

namespace {

// A successful read that carries no value is reported as the key missing; the int cast keeps the
// value, since every maximum in the table fits in an int.
Result<int> requiredInt(yyjson_val* root, const char* key, const std::string& file, std::int64_t minimum,
                        std::int64_t maximum) {
    auto v = json::boundedInteger(root, key, minimum, maximum, file);
    if (!v)
        return v.error();
    if (!v.value())
        return json::invalidFile(file, std::string("it has no ") + key);
    return static_cast<int>(*v.value());
}

}  // namespace

Result<WhisperHyperparameters> readHyperparameters(const json::Document& config) {
    const std::string file = "config.json";
    yyjson_val* root = config.root();
    if (!yyjson_is_obj(root))
        return json::invalidFile(file, "it is not a JSON object");
    WhisperHyperparameters h;
    struct Field {
        const char* key;
        int* target;
        std::int64_t minimum, maximum;
    };
    // Read in table order, and the first failure is returned, so it alone is reported.
    const Field fields[] = {
        {"d_model", &h.dModel, 1, 8192},
        {"encoder_layers", &h.encoderLayers, 1, 128},
        {"decoder_layers", &h.decoderLayers, 1, 128},
        {"encoder_attention_heads", &h.encoderHeads, 1, 256},
        {"decoder_attention_heads", &h.decoderHeads, 1, 256},
        {"encoder_ffn_dim", &h.encoderFfn, 1, 65536},
        {"decoder_ffn_dim", &h.decoderFfn, 1, 65536},
        {"num_mel_bins", &h.melBins, 1, 1024},
        {"vocab_size", &h.vocabSize, 1, 1 << 20},
        {"max_source_positions", &h.maxSourcePositions, 1, 1 << 16},
        {"max_target_positions", &h.maxTargetPositions, 1, 1 << 16},
    };
    for (const auto& f : fields) {
        auto v = requiredInt(root, f.key, file, f.minimum, f.maximum);
        if (!v)
            return v.error();
        *f.target = v.value();
    }
    if (h.melBins != 80 && h.melBins != 128)
        return json::invalidFile(file, "num_mel_bins must be 80 or 128");
    // With d_model 384, 6 heads pass at 64 values each while 7 heads fail; the minimum of 1 keeps
    // the modulo from dividing by zero.
    if (h.dModel % h.encoderHeads != 0 || h.dModel % h.decoderHeads != 0)
        return json::invalidFile(file, "d_model is not a multiple of the attention heads");
    // A window is 30 seconds: 3000 spectrogram frames, halved by the second convolution.
    if (h.maxSourcePositions != 1500)
        return json::invalidFile(file, "max_source_positions must be 1500");
    return h;
}

Result<WhisperHyperparameters> parseHyperparameters(std::string_view configJson) {
    auto config = json::Document::parse(configJson, "The model's config.json");
    if (!config)
        return config.error();
    return readHyperparameters(config.value());
}

}  // namespace plumo
