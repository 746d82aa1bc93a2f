#include "speech/WeightReader.h"

#include "speech/kernels/ComputePool.h"
#include "speech/kernels/HalfPrecision.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plumo {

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
        if (!convertToFloat(entry->type, entry->data.data(), count, storage)) {
            failure_ = notFinite(name);
            return nullptr;
        }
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
            copies_.push_back(
                {name, entry, first, std::min(kConversionPiece, count - first), storage + first});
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
        // Set by each job for itself; the first in job order is the one named.
        std::vector<char> notFiniteIn(jobs.size(), 0);
        ComputePool::shared().run(static_cast<int>(jobs.size()), 1, [&](int begin, int end) {
            for (int j = begin; j < end; ++j) {
                const Job& job = jobs[static_cast<std::size_t>(j)];
                if (job.pack < 0) {
                    if (!copy(copies_[static_cast<std::size_t>(-1 - job.pack)]))
                        notFiniteIn[static_cast<std::size_t>(j)] = 1;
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
                } catch (const NonFiniteWeights&) {
                    notFiniteIn[static_cast<std::size_t>(j)] = 1;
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
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (notFiniteIn[j]) {
                const int pack = jobs[j].pack;
                failure_ = notFinite(pack >= 0 ? packs_[static_cast<std::size_t>(pack)].name
                                               : copies_[static_cast<std::size_t>(-1 - pack)].name);
                return;
            }
        }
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
        std::string name;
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

    // False when a value of the piece is not finite.
    static bool copy(const Copy& piece) {
        const TensorEntry& entry = *piece.entry;
        const Aligned source(entry, piece.first, piece.count);
        const bool finite = weightsToHalf(weightTypeOf(entry.type), source.data, piece.count, piece.target);
        const std::size_t size = elementSize(entry.type);
        madviseDontNeed(entry.data.data() + piece.first * size, piece.count * size);
        return finite;
    }

    static Error notFinite(const std::string& name) {
        return damagedWeights("tensor " + name + " holds a value that is not a finite number");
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

}  // namespace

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

}  // namespace plumo
