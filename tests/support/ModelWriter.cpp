/*
 * Writes a synthetic Whisper-style model folder: config.json, generation_config.json,
 * tokenizer.json and model.safetensors. ModelWriter's constructor assigns every token id.
 * setTransitions may supply rules before write is called; write then emits the JSON files followed
 * by the weights, either random from a seed or a decoder built by hand so that each rule's `from`
 * token yields its `to` token with a chosen logit. Tensors are described as specs whose fill
 * functions run only while the tensor file is written, one tensor at a time. writeFixedTextModel
 * and writeSafetensors both build on this writer and its tensor-file routine.
 */
#include "support/ModelWriter.h"

#include "speech/Tokenizer.h"

#include <yyjson.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <set>
#include <sstream>

namespace plumo {

// The language codes in the order they receive token ids; realDimensions copies this list into
// every model, so a code's position here decides its token's id.
const std::vector<std::string>& whisperLanguageCodes() {
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
    return codes;
}

namespace {

// Fills the sizes shared by encoder and decoder; only the text-token count differs between
// multilingual and English-only models, and fields not set here keep ModelDimensions' defaults.
ModelDimensions realDimensions(bool multilingual, int d, int layers, int heads) {
    ModelDimensions dims;
    dims.dModel = d;
    dims.encoderLayers = dims.decoderLayers = layers;
    dims.encoderHeads = dims.decoderHeads = heads;
    dims.multilingual = multilingual;
    dims.languages = whisperLanguageCodes();
    dims.textTokens = multilingual ? 50257 : 50256;
    dims.timestampTokens = 1501;
    return dims;
}

// Converts a float to half bits by rebiasing the exponent from 127 to 15. For 1.0f the exponent
// becomes 15 and the result is 0x3c00.
std::uint16_t floatToHalf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffffu;
    // Results below the smallest normal half become subnormals; exponents below -10 give a signed
    // zero.
    if (exponent <= 0) {
        if (exponent < -10)
            return static_cast<std::uint16_t>(sign);
        // The implicit leading one is restored and shifted into a half subnormal's place. For
        // 2^-15 the exponent is 0 and the shift is 14, so 0x800000 >> 14 gives 0x200.
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        std::uint32_t half = mantissa >> shift;
        // Rounds up when the first dropped bit is set; a carry out of the mantissa lands in the
        // exponent field and yields the smallest normal.
        if ((mantissa >> (shift - 1)) & 1u)
            ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // A value too large for a half becomes infinity with the input's sign.
    if (exponent >= 31)
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    // Keeps the top ten mantissa bits. Bit 12, the first one dropped, decides rounding, and a
    // carry may raise the exponent, up to infinity at 0x7c00.
    std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    if (mantissa & 0x1000u)
        ++half;  // round half up
    return static_cast<std::uint16_t>(half);
}

// Formats a shape as a JSON array; for example, {4, 384} becomes [4,384].
std::string shapeJson(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

// A tensor whose values are made when it is written, so that large models never sit whole in memory.
struct TensorSpec {
    std::string name;
    std::vector<std::int64_t> shape;
    std::function<void(std::vector<float>&)> fill;
    // Returns the product of the dimensions; an empty shape counts one element.
    std::size_t count() const {
        std::size_t n = 1;
        for (auto d : shape) n *= static_cast<std::size_t>(d);
        return n;
    }
};

// Writes the safetensors layout: an eight-byte little-endian header length, a JSON header giving
// each tensor's dtype, shape and byte range, then the raw data in spec order. Offsets are relative
// to the start of the data, so two f16 tensors of shape {2, 3} get [0,12] and [12,24].
Result<void> writeTensorFile(const std::filesystem::path& file, const std::vector<TensorSpec>& specs,
                             TensorType type) {
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::size_t offset = 0;
    for (const auto& spec : specs) {
        const std::size_t bytes = spec.count() * elementSize(type);
        header += ",\"" + spec.name + "\":{\"dtype\":\"" + typeName(type) +
                  "\",\"shape\":" + shapeJson(spec.shape) + ",\"data_offsets\":[" + std::to_string(offset) +
                  "," + std::to_string(offset + bytes) + "]}";
        offset += bytes;
    }
    header += "}";
    while (header.size() % 8 != 0) header += ' ';  // keeps the data aligned

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        return Error::make("Cannot write " + file.string() + ".");
    // The length is written byte by byte, lowest first, so the prefix is little-endian whatever
    // the host's byte order.
    std::uint64_t length = header.size();
    char prefix[8];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    out.write(prefix, 8);
    out << header;
    std::vector<float> values;
    std::vector<std::uint16_t> halves;
    for (const auto& spec : specs) {
        // Each tensor is built in one reused buffer, zeroed first, so a fill that sets only some
        // entries leaves the rest at zero.
        values.assign(spec.count(), 0.0f);
        spec.fill(values);
        // f32 data is written as the host's raw floats; the other types go through a 16-bit
        // buffer.
        if (type == TensorType::f32) {
            out.write(reinterpret_cast<const char*>(values.data()),
                      static_cast<std::streamsize>(values.size() * 4));
            continue;
        }
        halves.resize(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (type == TensorType::f16) {
                halves[i] = floatToHalf(values[i]);
            } else {
                std::uint32_t bits;
                std::memcpy(&bits, &values[i], 4);
                // Keeps the upper 16 bits of the float, rounding to nearest with ties to even:
                // 0x7fff plus the lowest kept bit is added before the shift.
                halves[i] = static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
            }
        }
        out.write(reinterpret_cast<const char*>(halves.data()),
                  static_cast<std::streamsize>(halves.size() * 2));
    }
    // Closing before the check makes a failed final flush show up as an error.
    out.close();
    if (!out)
        return Error::make("Cannot write " + file.string() + ".");
    return {};
}

// Serialises doc and frees it in every case, so callers hand over ownership. A file that fails to
// open shows up in the stream state checked after close.
Result<void> writeJson(const std::filesystem::path& file, yyjson_mut_doc* doc) {
    size_t length = 0;
    char* text = yyjson_mut_write(doc, YYJSON_WRITE_PRETTY, &length);
    yyjson_mut_doc_free(doc);
    if (!text)
        return Error::make("Cannot serialise " + file.string() + ".");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text, static_cast<std::streamsize>(length));
    std::free(text);
    out.close();
    if (!out)
        return Error::make("Cannot write " + file.string() + ".");
    return {};
}

yyjson_mut_val* intArray(yyjson_mut_doc* doc, const std::vector<int>& ids) {
    yyjson_mut_val* array = yyjson_mut_arr(doc);
    for (int id : ids) yyjson_mut_arr_add_int(doc, array, id);
    return array;
}

}  // namespace

ModelDimensions tinyModelDimensions(bool multilingual) {
    return realDimensions(multilingual, 384, 4, 6);
}
ModelDimensions baseModelDimensions(bool multilingual) {
    return realDimensions(multilingual, 512, 6, 8);
}

// Assigns every token id. Word tokens follow the 256 byte tokens; special tokens start at the
// larger of the next free id and textTokens, in a fixed order, and the timestamp tokens come last.
// With three words and textTokens 50257, the words get 256 to 258, endOfText gets 50257 and
// startOfTranscript gets 50258.
ModelWriter::ModelWriter(ModelDimensions dimensions, std::vector<std::string> words)
    : dimensions_(std::move(dimensions)), words_(std::move(words)) {
    // An ffnDim of zero means four times dModel, for example 1536 for 384.
    if (dimensions_.ffnDim == 0)
        dimensions_.ffnDim = 4 * dimensions_.dModel;
    int next = 256;
    for (std::size_t i = 0; i < words_.size(); ++i) tokens_.words.push_back(next++);
    next = std::max(next, dimensions_.textTokens);
    // blank is the space byte's id, 32, since byte b's token id is b.
    tokens_.blank = ' ';
    tokens_.endOfText = next++;
    tokens_.startOfTranscript = next++;
    for (const auto& code : dimensions_.languages) tokens_.languages[code] = next++;
    tokens_.translate = next++;
    tokens_.transcribe = next++;
    tokens_.startOfLm = next++;
    tokens_.startOfPrevious = next++;
    tokens_.noSpeech = next++;
    tokens_.noTimestamps = next++;
    // next is now noTimestamps + 1, where the timestamp tokens begin, so they fill the ids up to
    // vocabularySize - 1.
    tokens_.vocabularySize = next + dimensions_.timestampTokens;
}

void ModelWriter::setTransitions(std::vector<Transition> transitions) {
    transitions_ = std::move(transitions);
}

// Writes the three JSON files and then the weights, stopping at the first failure; files already
// written stay in the folder.
Result<void> ModelWriter::write(const std::filesystem::path& folder, std::uint64_t seed) const {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return Error::make("Cannot create " + folder.string() + ": " + ec.message());
    const auto& dims = dimensions_;
    const auto& t = tokens_;
    const int d = dims.dModel, ffn = dims.ffnDim, vocab = t.vocabularySize;

    // config.json
    {
        yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val* root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
        yyjson_mut_obj_add_str(doc, root, "model_type", "whisper");
        yyjson_mut_obj_add_str(doc, root, "activation_function", "gelu");
        yyjson_mut_obj_add_int(doc, root, "d_model", d);
        yyjson_mut_obj_add_int(doc, root, "encoder_layers", dims.encoderLayers);
        yyjson_mut_obj_add_int(doc, root, "decoder_layers", dims.decoderLayers);
        yyjson_mut_obj_add_int(doc, root, "encoder_attention_heads", dims.encoderHeads);
        yyjson_mut_obj_add_int(doc, root, "decoder_attention_heads", dims.decoderHeads);
        yyjson_mut_obj_add_int(doc, root, "encoder_ffn_dim", ffn);
        yyjson_mut_obj_add_int(doc, root, "decoder_ffn_dim", ffn);
        yyjson_mut_obj_add_int(doc, root, "num_mel_bins", dims.melBins);
        yyjson_mut_obj_add_int(doc, root, "vocab_size", vocab);
        yyjson_mut_obj_add_int(doc, root, "max_source_positions", 1500);
        yyjson_mut_obj_add_int(doc, root, "max_target_positions", dims.maxTargetPositions);
        // bos, eos and pad all use endOfText.
        yyjson_mut_obj_add_int(doc, root, "bos_token_id", t.endOfText);
        yyjson_mut_obj_add_int(doc, root, "eos_token_id", t.endOfText);
        yyjson_mut_obj_add_int(doc, root, "pad_token_id", t.endOfText);
        yyjson_mut_obj_add_int(doc, root, "decoder_start_token_id", t.startOfTranscript);
        // blank and endOfText are suppressed at the start; the other suppressed tokens come from
        // suppressTokens_.
        yyjson_mut_obj_add_val(doc, root, "begin_suppress_tokens", intArray(doc, {t.blank, t.endOfText}));
        yyjson_mut_obj_add_val(doc, root, "suppress_tokens", intArray(doc, suppressTokens_));
        yyjson_mut_obj_add_bool(doc, root, "scale_embedding", false);
        if (auto r = writeJson(folder / "config.json", doc); !r)
            return r;
    }
    // generation_config.json
    {
        yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val* root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
        yyjson_mut_obj_add_int(doc, root, "decoder_start_token_id", t.startOfTranscript);
        yyjson_mut_obj_add_int(doc, root, "eos_token_id", t.endOfText);
        yyjson_mut_obj_add_int(doc, root, "pad_token_id", t.endOfText);
        yyjson_mut_obj_add_int(doc, root, "no_timestamps_token_id", t.noTimestamps);
        yyjson_mut_obj_add_int(doc, root, "max_length", dims.maxTargetPositions);
        yyjson_mut_obj_add_bool(doc, root, "is_multilingual", dims.multilingual);
        yyjson_mut_obj_add_val(doc, root, "begin_suppress_tokens", intArray(doc, {t.blank, t.endOfText}));
        yyjson_mut_obj_add_val(doc, root, "suppress_tokens", intArray(doc, suppressTokens_));
        // The language and task maps are written only for multilingual models.
        if (dims.multilingual) {
            yyjson_mut_val* languages = yyjson_mut_obj(doc);
            for (const auto& [code, id] : t.languages)
                yyjson_mut_obj_add(languages, yyjson_mut_strcpy(doc, ("<|" + code + "|>").c_str()),
                                   yyjson_mut_int(doc, id));
            yyjson_mut_obj_add_val(doc, root, "lang_to_id", languages);
            yyjson_mut_val* tasks = yyjson_mut_obj(doc);
            yyjson_mut_obj_add_int(doc, tasks, "transcribe", t.transcribe);
            yyjson_mut_obj_add_int(doc, tasks, "translate", t.translate);
            yyjson_mut_obj_add_val(doc, root, "task_to_id", tasks);
        }
        if (auto r = writeJson(folder / "generation_config.json", doc); !r)
            return r;
    }
    // tokenizer.json
    {
        yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val* root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
        yyjson_mut_obj_add_str(doc, root, "version", "1.0");
        yyjson_mut_val* added = yyjson_mut_arr(doc);
        // Every added token has stripping and normalisation turned off; only the timestamp tokens
        // are marked non-special.
        auto addToken = [&](int id, const std::string& content, bool special) {
            yyjson_mut_val* token = yyjson_mut_obj(doc);
            yyjson_mut_obj_add_int(doc, token, "id", id);
            yyjson_mut_obj_add_strcpy(doc, token, "content", content.c_str());
            yyjson_mut_obj_add_bool(doc, token, "single_word", false);
            yyjson_mut_obj_add_bool(doc, token, "lstrip", false);
            yyjson_mut_obj_add_bool(doc, token, "rstrip", false);
            yyjson_mut_obj_add_bool(doc, token, "normalized", false);
            yyjson_mut_obj_add_bool(doc, token, "special", special);
            yyjson_mut_arr_append(added, token);
        };
        addToken(t.endOfText, "<|endoftext|>", true);
        addToken(t.startOfTranscript, "<|startoftranscript|>", true);
        for (const auto& code : dims.languages) addToken(t.languages.at(code), "<|" + code + "|>", true);
        addToken(t.translate, "<|translate|>", true);
        addToken(t.transcribe, "<|transcribe|>", true);
        addToken(t.startOfLm, "<|startoflm|>", true);
        addToken(t.startOfPrevious, "<|startofprev|>", true);
        addToken(t.noSpeech, "<|nospeech|>", true);
        addToken(t.noTimestamps, "<|notimestamps|>", true);
        for (int i = 0; i < dims.timestampTokens; ++i) {
            char label[32];
            // Timestamp i is labelled with i·0.02 to two decimals: i = 0 gives <|0.00|> and i =
            // 1500 gives <|30.00|>.
            std::snprintf(label, sizeof label, "<|%.2f|>", i * 0.02);
            addToken(t.noTimestamps + 1 + i, label, false);
        }
        yyjson_mut_obj_add_val(doc, root, "added_tokens", added);
        yyjson_mut_val* pre = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_str(doc, pre, "type", "ByteLevel");
        yyjson_mut_obj_add_bool(doc, pre, "add_prefix_space", false);
        yyjson_mut_obj_add_val(doc, root, "pre_tokenizer", pre);
        yyjson_mut_val* decoder = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_str(doc, decoder, "type", "ByteLevel");
        yyjson_mut_obj_add_val(doc, root, "decoder", decoder);
        yyjson_mut_val* model = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_str(doc, model, "type", "BPE");
        yyjson_mut_val* vocabulary = yyjson_mut_obj(doc);
        std::set<std::string> used;
        auto addPiece = [&](const std::string& piece, int id) {
            used.insert(piece);
            yyjson_mut_obj_add(vocabulary, yyjson_mut_strcpy(doc, piece.c_str()), yyjson_mut_int(doc, id));
        };
        // Byte b maps to id b, matching the 256 ids the constructor leaves before the words.
        for (int b = 0; b < 256; ++b) addPiece(byteLevelPiece(std::string(1, static_cast<char>(b))), b);
        for (std::size_t i = 0; i < words_.size(); ++i) addPiece(byteLevelPiece(words_[i]), t.words[i]);
        // Ids between the last word and endOfText get filler pieces "x<id>", so the vocabulary has
        // no gaps. With textTokens 50257 and three words, these run from x259 to x50256.
        for (int id = 256 + static_cast<int>(words_.size()); id < t.endOfText; ++id)
            addPiece("x" + std::to_string(id), id);
        addPiece("<|endoftext|>", t.endOfText);
        yyjson_mut_obj_add_val(doc, model, "vocab", vocabulary);
        yyjson_mut_obj_add_val(doc, model, "merges", yyjson_mut_arr(doc));
        yyjson_mut_obj_add_val(doc, root, "model", model);
        if (auto r = writeJson(folder / "tokenizer.json", doc); !r)
            return r;
    }

    // Weights.
    auto random = std::make_shared<std::mt19937_64>(seed);
    using Fill = std::function<void(std::vector<float>&)>;
    // Every uniform fill draws from the one seeded generator in the order the tensors are written,
    // so the values depend on the seed and on the order of the add calls.
    auto uniform = [random](float scale) -> Fill {
        return [random, scale](std::vector<float>& v) {
            std::uniform_real_distribution<float> u(-scale, scale);
            for (auto& x : v) x = u(*random);
        };
    };
    auto constant = [](float c) -> Fill {
        return [c](std::vector<float>& v) { std::fill(v.begin(), v.end(), c); };
    };
    // Any transitions switch the decoder from random weights to the hand-set construction below;
    // the encoder is random either way.
    const bool handSet = !transitions_.empty();
    std::vector<TensorSpec> specs;
    // The fills capture this call's locals by reference; they run inside writeTensorFile, before
    // write returns.
    auto add = [&](std::string name, std::vector<std::int64_t> shape,
                   std::function<void(std::vector<float>&)> fill) {
        specs.push_back({std::move(name), std::move(shape), std::move(fill)});
    };
    // The weight has shape {out, in} and is drawn from ±1/sqrt(in), about ±0.051 for in = 384.
    // With zero set, the weight and bias are zero; without bias, only the weight is written.
    auto linear = [&](const std::string& prefix, int in, int out, bool bias, bool zero) {
        add(prefix + ".weight", {out, in},
            zero ? constant(0) : uniform(1.0f / std::sqrt(static_cast<float>(in))));
        if (bias)
            add(prefix + ".bias", {out}, zero ? constant(0) : uniform(0.02f));
    };
    auto norm = [&](const std::string& prefix) {
        add(prefix + ".weight", {d}, constant(1));
        add(prefix + ".bias", {d}, constant(0));
    };
    // k_proj has no bias. With zero set, all four projections and their biases are zero, so the
    // block outputs zero and the residual passes through unchanged.
    auto attention = [&](const std::string& prefix, bool zero) {
        linear(prefix + ".q_proj", d, d, true, zero);
        linear(prefix + ".k_proj", d, d, false, zero);
        linear(prefix + ".v_proj", d, d, true, zero);
        linear(prefix + ".out_proj", d, d, true, zero);
    };

    add("model.encoder.conv1.weight", {d, dims.melBins, 3}, uniform(1.0f / std::sqrt(3.0f * dims.melBins)));
    add("model.encoder.conv1.bias", {d}, uniform(0.02f));
    add("model.encoder.conv2.weight", {d, d, 3}, uniform(1.0f / std::sqrt(3.0f * d)));
    add("model.encoder.conv2.bias", {d}, uniform(0.02f));
    add("model.encoder.embed_positions.weight", {1500, d}, [d](std::vector<float>& v) {
        // Sinusoids: sines of the first half of the channels, cosines of the second.
        const int half = d / 2;
        // Frequencies fall geometrically, from 1 at channel 0 to 1/10000 at channel half - 1;
        // max(1, ...) avoids dividing by zero when d is 2 or 3.
        const double step = std::log(10000.0) / std::max(1, half - 1);
        for (int p = 0; p < 1500; ++p)
            for (int i = 0; i < half; ++i) {
                const double angle = p * std::exp(-step * i);
                v[static_cast<std::size_t>(p * d + i)] = static_cast<float>(std::sin(angle));
                v[static_cast<std::size_t>(p * d + half + i)] = static_cast<float>(std::cos(angle));
            }
    });
    for (int i = 0; i < dims.encoderLayers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i);
        norm(p + ".self_attn_layer_norm");
        attention(p + ".self_attn", false);
        norm(p + ".final_layer_norm");
        linear(p + ".fc1", d, ffn, true, false);
        linear(p + ".fc2", ffn, d, true, false);
    }
    norm("model.encoder.layer_norm");

    if (!handSet) {
        add("model.decoder.embed_tokens.weight", {vocab, d}, uniform(0.05f));
        add("model.decoder.embed_positions.weight", {dims.maxTargetPositions, d}, uniform(0.02f));
        for (int i = 0; i < dims.decoderLayers; ++i) {
            const std::string p = "model.decoder.layers." + std::to_string(i);
            norm(p + ".self_attn_layer_norm");
            attention(p + ".self_attn", false);
            norm(p + ".encoder_attn_layer_norm");
            attention(p + ".encoder_attn", false);
            norm(p + ".final_layer_norm");
            linear(p + ".fc1", d, ffn, true, false);
            linear(p + ".fc2", ffn, d, true, false);
        }
        norm("model.decoder.layer_norm");
        return writeTensorFile(folder / "model.safetensors", specs, dims.dtype);
    }

    // Hand-set decoder. Each token of the rules gets its own zero-mean direction
    // u = e(2j) - e(2j+1); every other token embeds as zero. Every position adds the
    // same large anchor z, so that layer norms scale all rows alike. Attention is
    // switched off; the first layer's MLP has one hidden unit per rule that fires
    // on its `from` token and writes `to`'s direction (removing `from`'s), sized so
    // that after the final norm the logits are exactly the rules' values.
    std::vector<int> involved;
    // involved lists each token named by a rule once, in first-seen order; slot j gives that token
    // the channel pair 2j, 2j + 1.
    for (const auto& rule : transitions_)
        for (int id : {rule.from, rule.to})
            if (std::find(involved.begin(), involved.end(), id) == involved.end())
                involved.push_back(id);
    const int m = static_cast<int>(involved.size());
    // Each involved token needs a channel pair and the anchor needs one more, so three tokens need
    // a d of at least 8.
    if (d < 2 * m + 2)
        return Error::make("The hand-set model needs d_model of at least " + std::to_string(2 * m + 2) + ".");
    // Rule r uses hidden unit r, so there can be no more rules than ffn.
    if (static_cast<int>(transitions_.size()) > ffn)
        return Error::make("The hand-set model has more rules than hidden units.");
    auto slot = [&](int id) {
        return static_cast<int>(std::find(involved.begin(), involved.end(), id) - involved.begin());
    };
    const double anchor = 10.0, eps = 1e-5, gain = 10.0, unit = 10.0;
    // Every hand-set row has mean zero and squared norm 2 + anchor² (one token pair plus the
    // anchor pair), so sigma is what the layer norms divide by. For d = 384 it is sqrt(102/384 +
    // 1e-5), about 0.515.
    const double sigma = std::sqrt((2.0 + anchor * anchor) / d + eps);

    add("model.decoder.embed_tokens.weight", {vocab, d}, [&, d](std::vector<float>& v) {
        for (int j = 0; j < m; ++j) {
            v[static_cast<std::size_t>(involved[static_cast<std::size_t>(j)]) * static_cast<std::size_t>(d) +
              static_cast<std::size_t>(2 * j)] = 1;
            v[static_cast<std::size_t>(involved[static_cast<std::size_t>(j)]) * static_cast<std::size_t>(d) +
              static_cast<std::size_t>(2 * j + 1)] = -1;
        }
    });
    add("model.decoder.embed_positions.weight", {dims.maxTargetPositions, d}, [=](std::vector<float>& v) {
        for (int p = 0; p < dims.maxTargetPositions; ++p) {
            // The anchor pair ±anchor/√2 adds anchor² = 100 to every row's squared norm and keeps
            // the row's mean at zero.
            v[static_cast<std::size_t>(p * d + 2 * m)] = static_cast<float>(anchor / std::numbers::sqrt2);
            v[static_cast<std::size_t>(p * d + 2 * m + 1)] =
                static_cast<float>(-anchor / std::numbers::sqrt2);
        }
    });
    // Per `from` token: the scale that turns the rules' logits into residual coefficients.
    std::map<int, double> beta;
    std::map<int, int> rulesFrom;
    for (const auto& rule : transitions_) {
        beta[rule.from] += static_cast<double>(rule.logit) * rule.logit;
        ++rulesFrom[rule.from];
    }
    // Solves 2·gain·β = sqrt((anchor² + 2β²·S)/d + eps) for β, where S is the sum of squared
    // logits from that token, so each `to` pair, read as the difference of its two channels after
    // the final norm, equals its logit. This needs 2S/d below 4·gain² = 400; one rule of 15 at d =
    // 384 gives 2·225/384, about 1.17.
    for (auto& [from, sumSquares] : beta)
        sumSquares = std::sqrt((anchor * anchor / d + eps) / (4 * gain * gain - 2 * sumSquares / d));
    // This is GELU of unit, about 10, the output of each hidden unit that fires; fc2 divides by it
    // so that each unit contributes exact coefficients.
    const double activated = unit * 0.5 * (1.0 + std::erf(unit / std::numbers::sqrt2));
    for (int i = 0; i < dims.decoderLayers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i);
        norm(p + ".self_attn_layer_norm");
        attention(p + ".self_attn", true);
        norm(p + ".encoder_attn_layer_norm");
        attention(p + ".encoder_attn", true);
        norm(p + ".final_layer_norm");
        // Only layer 0 has an MLP; the later layers' MLPs are all zero, so the residual reaches
        // the final norm as layer 0 left it.
        if (i > 0) {
            linear(p + ".fc1", d, ffn, true, true);
            linear(p + ".fc2", ffn, d, true, true);
            continue;
        }
        add(p + ".fc1.weight", {ffn, d}, [&, d](std::vector<float>& v) {
            // After the first norm, a from-token's pair reads ±1/sigma, so weights of
            // ±unit·sigma/2 give a pre-activation of exactly unit = 10 for that token and zero for
            // every other.
            const double c = unit * sigma / 2.0;
            for (std::size_t r = 0; r < transitions_.size(); ++r) {
                const int j = slot(transitions_[r].from);
                v[r * static_cast<std::size_t>(d) + static_cast<std::size_t>(2 * j)] = static_cast<float>(c);
                v[r * static_cast<std::size_t>(d) + static_cast<std::size_t>(2 * j + 1)] =
                    static_cast<float>(-c);
            }
        });
        add(p + ".fc1.bias", {ffn}, constant(0));
        add(p + ".fc2.weight", {d, ffn}, [&, ffn](std::vector<float>& v) {
            for (std::size_t r = 0; r < transitions_.size(); ++r) {
                const auto& rule = transitions_[r];
                // toward writes β·logit onto the `to` pair. away removes the `from` pair, with
                // each of that token's rules taking an equal share, so together they cancel its
                // ±1.
                const double toward = beta[rule.from] * rule.logit / activated;
                const double away = 1.0 / (rulesFrom[rule.from] * activated);
                const int to = slot(rule.to), from = slot(rule.from);
                auto at = [&](int row) -> float& {
                    return v[static_cast<std::size_t>(row) * static_cast<std::size_t>(ffn) + r];
                };
                at(2 * to) += static_cast<float>(toward);
                at(2 * to + 1) -= static_cast<float>(toward);
                at(2 * from) -= static_cast<float>(away);
                at(2 * from + 1) += static_cast<float>(away);
            }
        });
        add(p + ".fc2.bias", {d}, constant(0));
    }
    // The final norm's weight of 10 is the gain that β was solved for.
    add("model.decoder.layer_norm.weight", {d}, constant(static_cast<float>(gain)));
    add("model.decoder.layer_norm.bias", {d}, constant(0));
    return writeTensorFile(folder / "model.safetensors", specs, dims.dtype);
}

// Builds a model whose decoder follows one fixed chain: the language token when multilingual, then
// each word in turn, then endOfText, with every step at logit 15.
Result<void> writeFixedTextModel(const std::filesystem::path& folder, const std::string& text,
                                 ModelDimensions dimensions, const std::string& language,
                                 std::uint64_t seed) {
    std::vector<std::string> words;
    // Splits before each space after the first character, so spaces stay at the front of the next
    // word: "hello world" gives "hello" and " world", and empty text gives no words.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = text.find(' ', i + 1);
        if (next == std::string::npos)
            next = text.size();
        words.push_back(text.substr(i, next - i));
        i = next;
    }
    ModelWriter writer(std::move(dimensions), words);
    const auto& t = writer.tokens();
    constexpr float sure = 15.0f;
    std::vector<ModelWriter::Transition> rules;
    if (writer.dimensions().multilingual)
        rules.push_back({t.startOfTranscript, t.language(language), sure});
    // The chain begins after noTimestamps, so an empty text gives the single rule noTimestamps to
    // endOfText.
    int previous = t.noTimestamps;
    for (int word : t.words) {
        rules.push_back({previous, word, sure});
        previous = word;
    }
    rules.push_back({previous, t.endOfText, sure});
    writer.setTransitions(std::move(rules));
    return writer.write(folder, seed);
}

// Each tensor's values are copied up to its shape's size; a shorter list leaves the rest at zero
// and a longer one is cut. The fills refer to `tensors`, which outlives the call.
Result<void> writeSafetensors(const std::filesystem::path& file, const std::vector<TensorData>& tensors,
                              TensorType type) {
    std::vector<TensorSpec> specs;
    for (const auto& tensor : tensors)
        specs.push_back({tensor.name, tensor.shape, [&tensor](std::vector<float>& v) {
                             std::copy_n(tensor.values.begin(), std::min(v.size(), tensor.values.size()),
                                         v.begin());
                         }});
    return writeTensorFile(file, specs, type);
}

}  // namespace plumo
