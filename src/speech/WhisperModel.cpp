#include "speech/WhisperModel.h"

#include "platform/Log.h"
#include "speech/JsonDocument.h"
#include "speech/kernels/ComputePool.h"
#include "speech/kernels/HalfPrecision.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The weights whose products always have many rows: packed at load.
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

// The tensors kept as 32-bit floats: biases and norms, all one-dimensional.
bool isFloatTensor(const TensorEntry& entry) {
    return entry.shape.size() == 1;
}

WeightType weightTypeOf(TensorType type) {
    switch (type) {
        case TensorType::f16:
            return WeightType::f16;
        case TensorType::bf16:
            return WeightType::bf16;
        case TensorType::f32:
            break;
    }
    return WeightType::f32;
}

// Half-precision conversions are cut into pieces of this many values, so that a
// large embedding is shared out over the cores like the rest.
constexpr std::size_t kConversionPiece = std::size_t{1} << 20;

// Hands out the tensors of one checkpoint, checking each shape: biases and
// norms as 32-bit floats, weight matrices in 16 bits. The 16-bit copies and the
// packing are only noted while the model is read and done afterwards, in
// parallel, straight from the mapped file (convert()).
class TensorReader {
  public:
    TensorReader(const SafeTensors& tensors, WhisperModel& model) : tensors_(tensors), model_(model) {
        std::size_t floats = 0, halves = 0;
        for (const auto& [name, entry] : tensors.tensors()) {
            if (isPackedWeight(name))
                continue;
            (isFloatTensor(entry) ? floats : halves) += static_cast<std::size_t>(entry.elementCount());
        }
        model_.floats = FloatArena(floats);
        model_.halves = HalfArena(halves);
    }

    // Asks for the [out][in] weights `name` to be packed into `target` by
    // convert(); `target` must stay where it is until then.
    void packed(const std::string& name, std::vector<std::int64_t> shape, int in, int out,
                PackedMatrix& target) {
        const TensorEntry* entry = find(name, shape);
        if (!entry)
            return;
        model_.weightBytes += static_cast<std::size_t>(entry->elementCount()) * 4;
        packs_.push_back({name, entry, in, out, &target});
    }

    // A bias or norm, copied as floats now (they are small).
    const float* floats(const std::string& name, std::vector<std::int64_t> shape) {
        const TensorEntry* entry = find(name, shape);
        if (!entry)
            return nullptr;
        const auto count = static_cast<std::size_t>(entry->elementCount());
        model_.weightBytes += count * 4;
        float* storage = model_.floats.take(count);  // sized for every such tensor of the file
        if (!storage) {
            failure_ = Error::make("The model could not be loaded: tensor " + name + " was read twice.");
            return nullptr;
        }
        convertToFloat(entry->type, entry->data.data(), count, storage);
        model_.heldBytes += count * sizeof(float);
        return storage;
    }

    // A weight matrix in half precision, converted by convert().
    const std::uint16_t* halves(const std::string& name, std::vector<std::int64_t> shape) {
        const TensorEntry* entry = find(name, shape);
        if (!entry)
            return nullptr;
        const auto count = static_cast<std::size_t>(entry->elementCount());
        model_.weightBytes += count * 4;
        std::uint16_t* storage = model_.halves.take(count);
        if (!storage) {
            failure_ = Error::make("The model could not be loaded: tensor " + name + " was read twice.");
            return nullptr;
        }
        model_.heldBytes += count * sizeof(std::uint16_t);
        for (std::size_t first = 0; first < count; first += kConversionPiece)
            copies_.push_back({entry, first, std::min(kConversionPiece, count - first), storage + first});
        return storage;
    }

    // Fills `l` where it stays: a packed layer is packed into it later.
    void linear(Linear& l, const std::string& prefix, int in, int out, bool bias = true) {
        l.in = in;
        l.out = out;
        if (isPackedWeight(prefix + ".weight")) {
            packed(prefix + ".weight", {out, in}, in, out, l.packed);
        } else {
            l.weight = halves(prefix + ".weight", {out, in});
        }
        if (bias)
            l.bias = floats(prefix + ".bias", {out});
    }
    Norm norm(const std::string& prefix, int d) {
        return {floats(prefix + ".weight", {d}), floats(prefix + ".bias", {d})};
    }
    void attention(Attention& a, const std::string& prefix, int d) {
        linear(a.query, prefix + ".q_proj", d, d);
        linear(a.key, prefix + ".k_proj", d, d, false);
        linear(a.value, prefix + ".v_proj", d, d);
        linear(a.out, prefix + ".out_proj", d, d);
    }

    // Packs and converts every weight asked for, in parallel over the cores:
    // each piece is read from the mapped file once, and its pages are released
    // as soon as it is done.
    void convert(ProductPrecision precision) {
        if (failure_)
            return;
        auto rounded = [](std::size_t bytes) { return (bytes + 63) / 64 * 64; };
        std::vector<std::size_t> offsets;
        std::size_t total = 0;
        for (const auto& request : packs_) {
            offsets.push_back(total);
            total += rounded(PackedMatrix::bytesFor(request.in, request.out, precision));
        }
        model_.heldBytes += total;
        model_.packedWeights = FloatArena(total / sizeof(float));
        auto* base = reinterpret_cast<std::byte*>(model_.packedWeights.take(total / sizeof(float)));

        // The largest first, so that the last ones to start are short.
        struct Job {
            std::size_t bytes;
            int pack;  // index into packs_, or -1 - index into copies_
        };
        std::vector<Job> jobs;
        for (std::size_t i = 0; i < packs_.size(); ++i)
            jobs.push_back({packs_[i].entry->data.size(), static_cast<int>(i)});
        for (std::size_t i = 0; i < copies_.size(); ++i)
            jobs.push_back(
                {copies_[i].count * elementSize(copies_[i].entry->type), -1 - static_cast<int>(i)});
        std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
            return a.bytes != b.bytes ? a.bytes > b.bytes : a.pack < b.pack;
        });

        std::mutex failures;
        std::optional<std::string> refused;
        bool outOfMemory = false;
        ComputePool::shared().run(static_cast<int>(jobs.size()), 1, [&](int begin, int end) {
            for (int j = begin; j < end; ++j) {
                const Job& job = jobs[static_cast<std::size_t>(j)];
                if (job.pack < 0) {
                    copy(copies_[static_cast<std::size_t>(-1 - job.pack)]);
                    continue;
                }
                const auto& request = packs_[static_cast<std::size_t>(job.pack)];
                try {
                    const Aligned source(*request.entry, 0,
                                         static_cast<std::size_t>(request.entry->elementCount()));
                    *request.target = PackedMatrix::pack(source.data, weightTypeOf(request.entry->type),
                                                         request.in, request.out, precision,
                                                         base + offsets[static_cast<std::size_t>(job.pack)]);
                } catch (const std::bad_alloc&) {
                    std::lock_guard lock(failures);
                    outOfMemory = true;
                } catch (const std::runtime_error& e) {
                    std::lock_guard lock(failures);
                    if (!refused)
                        refused = request.name + ": " + e.what();
                }
                madviseDontNeed(request.entry->data.data(), request.entry->data.size());
            }
        });
        if (outOfMemory)
            throw std::bad_alloc();
        if (refused)
            failure_ = Error::make("The model could not be prepared: " + *refused + ".");
    }

    const std::optional<Error>& failure() const { return failure_; }

  private:
    struct PackRequest {
        std::string name;
        const TensorEntry* entry;
        int in, out;
        PackedMatrix* target;
    };
    struct Copy {
        const TensorEntry* entry;
        std::size_t first, count;  // elements
        std::uint16_t* target;
    };

    // Elements [first, first + count) of a tensor where its type's alignment holds:
    // in the file, or (a file whose offsets are odd) in a copy of its own.
    struct Aligned {
        Aligned(const TensorEntry& entry, std::size_t first, std::size_t count) {
            const std::size_t size = elementSize(entry.type);
            const std::byte* bytes = entry.data.data() + first * size;
            if (reinterpret_cast<std::uintptr_t>(bytes) % size == 0) {
                data = bytes;
                return;
            }
            copy.resize((count * size + 3) / 4);
            std::memcpy(copy.data(), bytes, count * size);
            data = copy.data();
        }
        const void* data;
        std::vector<float> copy;
    };

    static void copy(const Copy& piece) {
        const TensorEntry& entry = *piece.entry;
        const Aligned source(entry, piece.first, piece.count);
        switch (entry.type) {
            case TensorType::f32:
                convertToHalf(static_cast<const float*>(source.data), piece.count, piece.target);
                break;
            case TensorType::f16:
                std::memcpy(piece.target, source.data, piece.count * sizeof(std::uint16_t));
                break;
            case TensorType::bf16:
                convertBfloat16ToHalf(static_cast<const std::uint16_t*>(source.data), piece.count,
                                      piece.target);
                break;
        }
        const std::size_t size = elementSize(entry.type);
        madviseDontNeed(entry.data.data() + piece.first * size, piece.count * size);
    }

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
    std::vector<PackRequest> packs_;
    std::vector<Copy> copies_;
};

Result<void> readWeights(WhisperModel& model, const SafeTensors& tensors) {
    const auto& s = model.sizes;
    const int d = s.dModel;
    TensorReader r(tensors, model);
    // The layers are filled where they stay: their packed weights are written after the reading.
    model.encoderLayers.resize(static_cast<std::size_t>(s.encoderLayers));
    model.decoderLayers.resize(static_cast<std::size_t>(s.decoderLayers));
    r.packed("model.encoder.conv1.weight", {d, s.melBins, 3}, s.melBins * 3, d, model.conv1Packed);
    model.conv1Bias = r.floats("model.encoder.conv1.bias", {d});
    r.packed("model.encoder.conv2.weight", {d, d, 3}, d * 3, d, model.conv2Packed);
    model.conv2Bias = r.floats("model.encoder.conv2.bias", {d});
    model.encoderPositions = r.halves("model.encoder.embed_positions.weight", {s.maxSourcePositions, d});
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
    model.tokenEmbedding = r.halves("model.decoder.embed_tokens.weight", {s.vocabSize, d});
    model.decoderPositions = r.halves("model.decoder.embed_positions.weight", {s.maxTargetPositions, d});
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
    r.convert(model.arithmetic);
    if (r.failure())
        return *r.failure();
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

ProductPrecision speechArithmetic() {
    const char* forced = std::getenv("PLUMO_SPEECH_F32");
    if (forced && std::strcmp(forced, "1") == 0)
        return ProductPrecision::f32;
    return nativeBfloat16Products() ? ProductPrecision::bf16 : ProductPrecision::f32;
}

namespace {

void logArithmetic(ProductPrecision chosen) {
    const char* forced = std::getenv("PLUMO_SPEECH_F32");
    const bool native = nativeBfloat16Products();
    std::string line = "[Plumo] Speech engine: 16-bit weights, ";
    if (chosen == ProductPrecision::bf16) {
        line += "bfloat16 products (the processor multiplies bfloat16; PLUMO_SPEECH_F32=1 forces float)";
    } else if (native && forced && std::strcmp(forced, "1") == 0) {
        line += "float products (PLUMO_SPEECH_F32=1)";
    } else if (native) {
        line += "float products";
    } else {
        line += "float products (the processor does not multiply bfloat16)";
    }
    systemLog(line);
}

}  // namespace

Result<std::shared_ptr<const WhisperModel>> loadWhisperModel(const std::filesystem::path& folder,
                                                             const WhisperLoadOptions& options) {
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

    const ProductPrecision wanted = options.arithmetic.value_or(speechArithmetic());
    model->arithmetic =
        wanted == ProductPrecision::bf16 && !nativeBfloat16Products() ? ProductPrecision::f32 : wanted;

    // The file is mapped only while it is read: every weight is copied out of it.
    auto file = MappedFile::open(folder / "model.safetensors");
    if (!file)
        return file.error();
    auto tensors = SafeTensors::parse(file.value().bytes());
    if (!tensors)
        return tensors.error();
    if (auto r = readWeights(*model, tensors.value()); !r)
        return r.error();
    logArithmetic(model->arithmetic);
    return std::shared_ptr<const WhisperModel>(std::move(model));
}

}  // namespace plumo
