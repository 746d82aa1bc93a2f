#include "speech/WhisperModel.h"

#include "speech/JsonDocument.h"
#include "speech/kernels/ComputePool.h"
#include "speech/kernels/HalfPrecision.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace plumo {

std::optional<int> WhisperVocabulary::languageToken(const std::string& code) const {
    for (const auto& language : languages)
        if (language.code == code)
            return language.token;
    return std::nullopt;
}

namespace {

// Tells the kernel that the file-backed pages under these bytes may go; they come back from the file when
// read.
void madviseDontNeed(const void* data, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    auto begin = (first + page - 1) / page * page;
    auto end = (first + bytes) / page * page;
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Error configError(const std::string& file, const std::string& what) {
    return Error::make("The model's " + file + " is invalid: " + what + ".");
}

Result<int> requiredInt(yyjson_val* root, const char* key, const std::string& file, std::int64_t minimum,
                        std::int64_t maximum) {
    auto v = json::boundedInteger(root, key, minimum, maximum, file);
    if (!v)
        return v.error();
    if (!v.value())
        return configError(file, std::string("it has no ") + key);
    return static_cast<int>(*v.value());
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The weights whose products always have many rows: packed at load, and not copied as floats.
bool isPackedWeight(const std::string& name) {
    if (!name.ends_with(".weight"))
        return false;
    if (name == "model.encoder.conv1.weight" || name == "model.encoder.conv2.weight")
        return true;
    if (name.starts_with("model.encoder.layers."))
        return name.ends_with("_proj.weight") || name.ends_with(".fc1.weight") ||
               name.ends_with(".fc2.weight");
    return name.starts_with("model.decoder.layers.") &&
           (name.ends_with(".encoder_attn.k_proj.weight") || name.ends_with(".encoder_attn.v_proj.weight"));
}

// Hands out the tensors of one checkpoint as 32-bit floats, checking each shape.
class TensorReader {
  public:
    TensorReader(const SafeTensors& tensors, WhisperModel& model) : tensors_(tensors), model_(model) {
        std::size_t floats = 0;
        for (const auto& [name, entry] : tensors.tensors())
            if (!isPackedWeight(name))
                floats += static_cast<std::size_t>(entry.elementCount());
        model_.weights = FloatArena(floats);
    }

    // Asks for the [out][in] weights `name` to be packed into `target` by
    // packAll(); `target` must stay where it is until then.
    void packed(const std::string& name, std::vector<std::int64_t> shape, int in, int out,
                PackedMatrix& target) {
        const TensorEntry* entry = find(name, shape);
        if (!entry)
            return;
        model_.weightBytes += static_cast<std::size_t>(entry->elementCount()) * 4;
        requests_.push_back({name, entry, in, out, &target});
    }

    // Packs every weight asked for, into one block of the model's memory, in
    // parallel: each is a single-threaded reorder on one core.
    void packAll() {
        if (failure_ || requests_.empty())
            return;
        const auto precision = packedProductPrecision();
        auto rounded = [](std::size_t bytes) { return (bytes + 63) / 64 * 64; };
        std::vector<std::size_t> offsets;
        std::size_t total = 0;
        for (const auto& request : requests_) {
            offsets.push_back(total);
            total += rounded(PackedMatrix::bytesFor(request.in, request.out, precision));
        }
        model_.packedWeights = FloatArena(total / sizeof(float));
        auto* base = reinterpret_cast<std::byte*>(model_.packedWeights.take(total / sizeof(float)));

        std::mutex failures;
        std::optional<std::string> refused;
        bool outOfMemory = false;
        ComputePool::shared().run(static_cast<int>(requests_.size()), 1, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                const auto& request = requests_[static_cast<std::size_t>(i)];
                const TensorEntry& entry = *request.entry;
                const auto count = static_cast<std::size_t>(entry.elementCount());
                const auto address = reinterpret_cast<std::uintptr_t>(entry.data.data());
                const bool inPlace = entry.type == TensorType::f32 && address % alignof(float) == 0;
                try {
                    std::vector<float> converted;
                    const float* source = reinterpret_cast<const float*>(entry.data.data());
                    if (!inPlace) {
                        converted.resize(count);
                        convertToFloat(entry.type, entry.data.data(), count, converted.data());
                        source = converted.data();
                    }
                    *request.target = PackedMatrix::pack(source, request.in, request.out, precision,
                                                         base + offsets[static_cast<std::size_t>(i)]);
                } catch (const std::bad_alloc&) {
                    std::lock_guard lock(failures);
                    outOfMemory = true;
                } catch (const std::runtime_error& e) {
                    std::lock_guard lock(failures);
                    if (!refused)
                        refused = request.name + ": " + e.what();
                }
                // Only the packed copy is read from now on: the file's pages need not stay in memory.
                madviseDontNeed(entry.data.data(), entry.data.size());
            }
        });
        if (outOfMemory)
            throw std::bad_alloc();
        if (refused)
            failure_ = Error::make("The model could not be prepared: " + *refused + ".");
    }

    const float* take(const std::string& name, std::vector<std::int64_t> shape, bool mayStayInFile = false) {
        const TensorEntry* entry = find(name, shape);
        if (!entry)
            return nullptr;
        auto count = static_cast<std::size_t>(entry->elementCount());
        model_.weightBytes += count * 4;
        const auto address = reinterpret_cast<std::uintptr_t>(entry->data.data());
        if (mayStayInFile && entry->type == TensorType::f32 && address % alignof(float) == 0) {
            usesFile_ = true;
            return reinterpret_cast<const float*>(entry->data.data());
        }
        float* storage = model_.weights.take(count);  // sized for every tensor of the file, each taken once
        if (!storage) {
            failure_ = Error::make("The model could not be loaded: tensor " + name + " was read twice.");
            return nullptr;
        }
        convertToFloat(entry->type, entry->data.data(), count, storage);
        // The copy is what is read from now on: the file's pages need not stay in memory.
        madviseDontNeed(entry->data.data(), entry->data.size());
        return storage;
    }
    // Fills `l` where it stays: a packed layer is packed into it later.
    void linear(Linear& l, const std::string& prefix, int in, int out, bool bias = true) {
        l.in = in;
        l.out = out;
        if (isPackedWeight(prefix + ".weight")) {
            packed(prefix + ".weight", {out, in}, in, out, l.packed);
        } else {
            l.weight = take(prefix + ".weight", {out, in});
        }
        if (bias)
            l.bias = take(prefix + ".bias", {out});
    }
    Norm norm(const std::string& prefix, int d) {
        return {take(prefix + ".weight", {d}), take(prefix + ".bias", {d})};
    }
    void attention(Attention& a, const std::string& prefix, int d) {
        linear(a.query, prefix + ".q_proj", d, d);
        linear(a.key, prefix + ".k_proj", d, d, false);
        linear(a.value, prefix + ".v_proj", d, d);
        linear(a.out, prefix + ".out_proj", d, d);
    }

    const std::optional<Error>& failure() const { return failure_; }
    bool usesFile() const { return usesFile_; }

  private:
    struct PackRequest {
        std::string name;
        const TensorEntry* entry;
        int in, out;
        PackedMatrix* target;
    };

    // The entry of `name` if it has `shape`; else the failure is noted.
    const TensorEntry* find(const std::string& name, const std::vector<std::int64_t>& shape) {
        if (failure_)
            return nullptr;
        const TensorEntry* entry = tensors_.find(name);
        if (!entry) {
            failure_ = Error::make("The model is incomplete: missing tensor " + name + ".");
            return nullptr;
        }
        if (entry->shape != shape) {
            failure_ =
                Error::make("The model does not match its configuration: tensor " + name + " has shape " +
                            shapeText(entry->shape) + ", expected " + shapeText(shape) + ".");
            return nullptr;
        }
        return entry;
    }

    const SafeTensors& tensors_;
    WhisperModel& model_;
    std::optional<Error> failure_;
    bool usesFile_ = false;
    std::vector<PackRequest> requests_;
};

Result<void> readWeights(WhisperModel& model, const SafeTensors& tensors) {
    const auto& s = model.sizes;
    const int d = s.dModel;
    TensorReader r(tensors, model);
    // The layers are filled where they stay: their packed weights are written after the reading.
    model.encoderLayers.resize(static_cast<std::size_t>(s.encoderLayers));
    model.decoderLayers.resize(static_cast<std::size_t>(s.decoderLayers));
    r.packed("model.encoder.conv1.weight", {d, s.melBins, 3}, s.melBins * 3, d, model.conv1Packed);
    model.conv1Bias = r.take("model.encoder.conv1.bias", {d});
    r.packed("model.encoder.conv2.weight", {d, d, 3}, d * 3, d, model.conv2Packed);
    model.conv2Bias = r.take("model.encoder.conv2.bias", {d});
    model.encoderPositions = r.take("model.encoder.embed_positions.weight", {s.maxSourcePositions, d});
    for (int i = 0; i < s.encoderLayers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i);
        EncoderLayer& layer = model.encoderLayers[static_cast<std::size_t>(i)];
        layer.attentionNorm = r.norm(p + ".self_attn_layer_norm", d);
        r.attention(layer.selfAttention, p + ".self_attn", d);
        layer.mlpNorm = r.norm(p + ".final_layer_norm", d);
        r.linear(layer.fc1, p + ".fc1", d, s.encoderFfn);
        r.linear(layer.fc2, p + ".fc2", s.encoderFfn, d);
    }
    model.encoderNorm = r.norm("model.encoder.layer_norm", d);
    // With a half-precision output projection, only the rows of the tokens fed in are read.
    model.tokenEmbedding =
        r.take("model.decoder.embed_tokens.weight", {s.vocabSize, d}, halfPrecisionSupported());
    model.decoderPositions = r.take("model.decoder.embed_positions.weight", {s.maxTargetPositions, d});
    for (int i = 0; i < s.decoderLayers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i);
        DecoderLayer& layer = model.decoderLayers[static_cast<std::size_t>(i)];
        layer.selfAttentionNorm = r.norm(p + ".self_attn_layer_norm", d);
        r.attention(layer.selfAttention, p + ".self_attn", d);
        layer.crossAttentionNorm = r.norm(p + ".encoder_attn_layer_norm", d);
        r.attention(layer.crossAttention, p + ".encoder_attn", d);
        layer.mlpNorm = r.norm(p + ".final_layer_norm", d);
        r.linear(layer.fc1, p + ".fc1", d, s.decoderFfn);
        r.linear(layer.fc2, p + ".fc2", s.decoderFfn, d);
    }
    model.decoderNorm = r.norm("model.decoder.layer_norm", d);
    r.packAll();
    if (r.failure())
        return *r.failure();
    // Nothing points into the file when every tensor was converted: let it go.
    if (!r.usesFile())
        model.file = MappedFile();
    return {};
}

Result<WhisperVocabulary> readVocabulary(yyjson_val* config, yyjson_val* generation,
                                         const Tokenizer& tokenizer, int vocabSize) {
    const std::string gen = "generation_config.json";
    WhisperVocabulary v;
    auto tokenOf = [&](std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (auto id = tokenizer.tokenId(name))
                return *id;
        return -1;
    };
    // Every id in the files names a token of the vocabulary; anything else is refused, never wrapped.
    std::optional<Error> failure;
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
    if (failure)
        return *failure;
    v.multilingual = json::boolean(generation, "is_multilingual").value_or(false);
    if (yyjson_val* languages = yyjson_obj_get(generation, "lang_to_id"); yyjson_is_obj(languages)) {
        size_t i, n;
        yyjson_val *key, *value;
        yyjson_obj_foreach(languages, i, n, key, value) {
            std::string name(yyjson_get_str(key), yyjson_get_len(key));
            if (!yyjson_is_int(value) || name.size() < 5 || !name.starts_with("<|") || !name.ends_with("|>"))
                return configError(gen, "lang_to_id has a bad entry");
            auto id = yyjson_get_sint(value);
            if (id < 0 || id >= vocabSize)
                return configError(gen, "the token of " + name + " is out of range");
            v.languages.push_back({name.substr(2, name.size() - 4), static_cast<int>(id)});
        }
    }
    if (v.multilingual && v.languages.empty())
        return configError(gen, "a multilingual model has no lang_to_id");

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
    if (v.beginSuppressTokens.empty()) {
        if (auto blank = tokenizer.tokenId(byteLevelPiece(" ")))
            v.beginSuppressTokens.push_back(*blank);
        v.beginSuppressTokens.push_back(v.endOfText);
    }

    struct Required {
        const char* name;
        int id;
    };
    for (auto [name, id] :
         {Required{"end-of-text", v.endOfText}, Required{"start-of-transcript", v.startOfTranscript},
          Required{"no-timestamps", v.noTimestamps}}) {
        if (id < 0 || id >= vocabSize)
            return configError(gen, std::string("the ") + name + " token is missing or out of range");
    }
    if (v.multilingual) {
        for (int id : {v.transcribe, v.translate})
            if (id < 0 || id >= vocabSize)
                return configError(gen, "the task tokens are missing or out of range");
    }
    for (int* id : {&v.noSpeech, &v.startOfPrevious})
        if (*id >= vocabSize)
            *id = -1;

    // Every special token and everything from end-of-text on (tasks, languages, timestamps) is not text.
    std::set<int> special(tokenizer.specialIds().begin(), tokenizer.specialIds().end());
    for (int id = std::min(v.endOfText, v.startOfTranscript); id < vocabSize; ++id) special.insert(id);
    for (int id : special)
        if (id >= 0 && id < vocabSize)
            v.specialTokens.push_back(id);
    return v;
}

}  // namespace

Result<WhisperHyperparameters> parseHyperparameters(std::string_view configJson) {
    const std::string file = "config.json";
    auto doc = json::Document::parse(configJson, "The model's config.json");
    if (!doc)
        return doc.error();
    yyjson_val* root = doc.value().root();
    if (!yyjson_is_obj(root))
        return configError(file, "it is not a JSON object");
    WhisperHyperparameters h;
    struct Field {
        const char* key;
        int* target;
        std::int64_t minimum, maximum;
    };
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
        return configError(file, "num_mel_bins must be 80 or 128");
    if (h.dModel % h.encoderHeads != 0 || h.dModel % h.decoderHeads != 0)
        return configError(file, "d_model is not a multiple of the attention heads");
    // A window is 30 seconds: 3000 spectrogram frames, halved by the second convolution.
    if (h.maxSourcePositions != 1500)
        return configError(file, "max_source_positions must be 1500");
    return h;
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
        return configError("config.json", "it is not a JSON object");
    if (!yyjson_is_obj(generation.value().root()))
        return configError("generation_config.json", "it is not a JSON object");
    return readVocabulary(config.value().root(), generation.value().root(), tokenizer, vocabSize);
}

Result<std::shared_ptr<const WhisperModel>> loadWhisperModel(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return Error::make("The model folder " + folder.string() + " does not exist.");

    auto model = std::make_shared<WhisperModel>();
    auto configText = json::readModelFile(folder / "config.json", json::jsonFileLimit);
    if (!configText)
        return configText.error();
    auto configDoc = json::Document::parse(configText.value(), "The model's config.json");
    if (!configDoc)
        return configDoc.error();
    auto sizes = parseHyperparameters(configText.value());
    if (!sizes)
        return sizes.error();
    model->sizes = sizes.value();
    auto generationDoc = json::Document::load(folder / "generation_config.json");
    if (!generationDoc)
        return generationDoc.error();
    if (!yyjson_is_obj(generationDoc.value().root()))
        return configError("generation_config.json", "it is not a JSON object");
    auto tokenizer = Tokenizer::load(folder / "tokenizer.json");
    if (!tokenizer)
        return tokenizer.error();
    model->tokenizer = std::move(tokenizer.value());
    auto vocabulary = readVocabulary(configDoc.value().root(), generationDoc.value().root(), model->tokenizer,
                                     model->sizes.vocabSize);
    if (!vocabulary)
        return vocabulary.error();
    model->vocabulary = std::move(vocabulary.value());

    auto file = MappedFile::open(folder / "model.safetensors");
    if (!file)
        return file.error();
    model->file = std::move(file.value());
    auto tensors = SafeTensors::parse(model->file.bytes());
    if (!tensors)
        return tensors.error();
    if (auto r = readWeights(*model, tensors.value()); !r)
        return r.error();
    if (halfPrecisionSupported()) {
        const auto count =
            static_cast<std::size_t>(model->sizes.vocabSize) * static_cast<std::size_t>(model->sizes.dModel);
        model->outputProjectionHalf.resize(count);
        convertToHalf(model->tokenEmbedding, count, model->outputProjectionHalf.data());
        // The full-precision rows are now read only for the few tokens fed in; when they lie in the
        // mapped file, the kernel may drop them (converted copies must stay: dropping would zero them).
        const auto mapped = model->file.bytes();
        const auto* first = reinterpret_cast<const std::byte*>(model->tokenEmbedding);
        if (!mapped.empty() && first >= mapped.data() &&
            first + count * sizeof(float) <= mapped.data() + mapped.size())
            madviseDontNeed(model->tokenEmbedding, count * sizeof(float));
    }
    return std::shared_ptr<const WhisperModel>(std::move(model));
}

}  // namespace plumo
