/*
 * Checks loadWhisperModel against model folders written by ModelWriter. It covers good folders in
 * every weight type and both mel sizes, folders damaged one way each, and weights holding a NaN or
 * an infinity. The helpers editHeader, replaceInFile and setWeight edit a written folder in place
 * before it is loaded. Each damaged case is matched on a part of its error text, so the message
 * must contain that part.
 */
#include "speech/JsonDocument.h"
#include "speech/WhisperModel.h"
#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/HalfPrecision.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>

namespace plumo::test {
namespace {

namespace fs = std::filesystem;

// Rewrites the safetensors header of `file` through `edit`, keeping the data bytes.
void editHeader(const fs::path& file, const std::function<void(yyjson_mut_doc*, yyjson_mut_val*)>& edit) {
    // A safetensors file is an 8-byte little-endian header length, the JSON header, then the data.
    std::string bytes = readFile(file);
    std::uint64_t length = 0;
    // Builds the length from the highest byte down: bytes 10 01 00 00 00 00 00 00 give 0x0110,
    // which is 272.
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    yyjson_doc* doc = yyjson_read(bytes.data() + 8, length, 0);
    // The header is edited through a mutable copy, so the read-only document can be freed at once.
    yyjson_mut_doc* mut = yyjson_doc_mut_copy(doc, nullptr);
    yyjson_doc_free(doc);
    edit(mut, yyjson_mut_doc_get_root(mut));
    size_t written = 0;
    // yyjson allocates the written text with malloc, so it is released with std::free.
    char* text = yyjson_mut_write(mut, 0, &written);
    yyjson_mut_doc_free(mut);
    std::string header(text, written);
    std::free(text);
    std::string out(8, '\0');
    // The new header's length is written back little-endian, whatever its new size.
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    // The data is appended unchanged; safetensors offsets count from the start of the data, so a
    // header of another size moves no tensor.
    writeFile(file, out + header + bytes.substr(8 + length));
}

// Only the first match is replaced. The ASSERT catches an edit that no longer matches
// ModelWriter's text, instead of loading an unchanged folder.
void replaceInFile(const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = readFile(file);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    writeFile(file, text.replace(at, from.size(), to));
}

TEST(ModelLoading, ReadsEveryWeightTypeAndBothMelSizes) {
    TempDir dir;
    // Three weight types times two mel sizes; only the 128-bin models are written as multilingual.
    for (auto dtype : {TensorType::f32, TensorType::f16, TensorType::bf16}) {
        for (int mels : {80, 128}) {
            ModelDimensions dims;
            dims.dtype = dtype;
            dims.melBins = mels;
            dims.multilingual = mels == 128;
            ASSERT_TRUE(ModelWriter(dims).write(dir / "m"));
            auto model = loadWhisperModel(dir / "m");
            ASSERT_TRUE(model.ok()) << model.error().description;
            const auto& m = *model.value();
            EXPECT_EQ(m.sizes.melBins, mels);
            EXPECT_EQ(m.vocabulary.multilingual, dims.multilingual);
            // The multilingual vocabulary written here holds four languages, and the English one
            // holds none.
            EXPECT_EQ(m.vocabulary.languages.size(), dims.multilingual ? 4u : 0u);
            EXPECT_GE(m.vocabulary.noSpeech, 0);
            EXPECT_EQ(m.encoderLayers.size(), 1u);
            // The decoder's self-attention key is loaded without a bias.
            EXPECT_EQ(m.decoderLayers[0].selfAttention.key.bias, nullptr);
            EXPECT_EQ(m.decoderNorm.weight[0], 1.0f);
        }
    }
}

TEST(ModelLoading, MalformedFoldersGiveReadableErrors) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string message;
    };
    const Case cases[] = {
        {"missing tensor",
         [](const fs::path& m) {
             editHeader(m / "model.safetensors", [](yyjson_mut_doc*, yyjson_mut_val* root) {
                 // The header loses the entry, but the data keeps its bytes.
                 yyjson_mut_obj_remove_key(root, "model.decoder.layer_norm.weight");
             });
         },
         "The model is incomplete: missing tensor model.decoder.layer_norm.weight."},
        {"wrong shape",
         [](const fs::path& m) {
             editHeader(m / "model.safetensors", [](yyjson_mut_doc* doc, yyjson_mut_val* root) {
                 yyjson_mut_val* entry = yyjson_mut_obj_get(root, "model.encoder.conv1.bias");
                 // [2, 32] holds 64 elements like the expected [64], so only the shape check can
                 // reject it.
                 yyjson_mut_obj_put(entry, yyjson_mut_str(doc, "shape"),
                                    yyjson_mut_arr_with_sint64(doc, std::array<int64_t, 2>{2, 32}.data(), 2));
             });
         },
         "tensor model.encoder.conv1.bias has shape [2, 32], expected [64]"},
        {"shape and data disagree",
         [](const fs::path& m) {
             editHeader(m / "model.safetensors", [](yyjson_mut_doc* doc, yyjson_mut_val* root) {
                 yyjson_mut_val* entry = yyjson_mut_obj_get(root, "model.encoder.conv1.bias");
                 // 65 floats need 260 bytes, but the offsets still span the bias's 256.
                 yyjson_mut_obj_put(entry, yyjson_mut_str(doc, "shape"),
                                    yyjson_mut_arr_with_sint64(doc, std::array<int64_t, 1>{65}.data(), 1));
             });
         },
         "the data of tensor model.encoder.conv1.bias does not match its shape"},
        {"bad dtype",
         [](const fs::path& m) {
             editHeader(m / "model.safetensors", [](yyjson_mut_doc* doc, yyjson_mut_val* root) {
                 yyjson_mut_val* entry = yyjson_mut_obj_get(root, "model.encoder.conv1.bias");
                 yyjson_mut_obj_put(entry, yyjson_mut_str(doc, "dtype"), yyjson_mut_str(doc, "I64"));
             });
         },
         "tensor model.encoder.conv1.bias has the unsupported dtype I64"},
        {"truncated file",
         [](const fs::path& m) {
             // The last 100 bytes go, so the final tensors' offsets run past the end of the file.
             fs::resize_file(m / "model.safetensors", fs::file_size(m / "model.safetensors") - 100);
         },
         "lies outside the file"},
        {"header length past the end",
         [](const fs::path& m) {
             std::string bytes = readFile(m / "model.safetensors");
             // The length becomes 0x7fffffffffffffff, far beyond any real file.
             bytes.replace(0, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
             writeFile(m / "model.safetensors", bytes);
         },
         "the header length runs past the end of the file"},
        {"header not JSON",
         [](const fs::path& m) {
             std::string bytes = readFile(m / "model.safetensors");
             // The first two header bytes become "[}", which no JSON parser accepts.
             bytes[8] = '[';
             bytes[9] = '}';
             writeFile(m / "model.safetensors", bytes);
         },
         "The model weights' header is not valid JSON"},
        {"weights too short", [](const fs::path& m) { writeFile(m / "model.safetensors", "abc"); },
         "the file is too short to hold a header"},
        {"bad config JSON", [](const fs::path& m) { writeFile(m / "config.json", "{\"d_model\": 64,"); },
         "The model's config.json is not valid JSON"},
        {"missing tokenizer", [](const fs::path& m) { fs::remove(m / "tokenizer.json"); },
         "The model file tokenizer.json is missing."},
        {"missing weights", [](const fs::path& m) { fs::remove(m / "model.safetensors"); },
         "The model file model.safetensors is missing."},
        {"unsupported mel bins",
         [](const fs::path& m) {
             // Only 80 and 128 mel bins are accepted.
             replaceInFile(m / "config.json", "\"num_mel_bins\": 80", "\"num_mel_bins\": 81");
         },
         "num_mel_bins must be 80 or 128"},
        {"missing size",
         [](const fs::path& m) { replaceInFile(m / "config.json", "\"d_model\"", "\"d_mod\""); },
         "The model's config.json is invalid: it has no d_model."},
        {"config larger than the weights",
         [](const fs::path& m) {
             // The config asks for a second decoder layer that the weights do not hold.
             replaceInFile(m / "config.json", "\"decoder_layers\": 1", "\"decoder_layers\": 2");
         },
         "missing tensor model.decoder.layers.1.self_attn_layer_norm.weight"},
        {"token out of range",
         [](const fs::path& m) {
             // A new key with 99999 is placed first, and the real key is renamed "x", so its old
             // value stays as valid JSON under a name the loader does not read.
             replaceInFile(m / "generation_config.json", "\"no_timestamps_token_id\"",
                           "\"no_timestamps_token_id\": 99999, \"x\"");
         },
         "no_timestamps_token_id is 99999, outside 0 to "},
        {"id past 32 bits is not wrapped",
         [](const fs::path& m) {
             // 4294967553 is 2^32 + 257; cut to 32 bits it would read as 257, so it must be
             // rejected, not wrapped.
             replaceInFile(m / "generation_config.json", "\"decoder_start_token_id\"",
                           "\"decoder_start_token_id\": 4294967553, \"x\"");
         },
         "generation_config.json is invalid: decoder_start_token_id is 4294967553, outside 0 to "},
        {"size written as text",
         [](const fs::path& m) {
             // A quoted number is refused, not parsed.
             replaceInFile(m / "config.json", "\"d_model\": 64", "\"d_model\": \"64\"");
         },
         "The model's config.json is invalid: d_model is not a number."},
        {"size with a fraction",
         [](const fs::path& m) { replaceInFile(m / "config.json", "\"d_model\": 64", "\"d_model\": 64.5"); },
         "The model's config.json is invalid: d_model is not a whole number."},
        {"suppressed tokens that are not numbers",
         [](const fs::path& m) {
             replaceInFile(m / "generation_config.json", "\"suppress_tokens\"",
                           "\"suppress_tokens\": [\"1\"], \"x\"");
         },
         "suppress_tokens is not a number"},
        {"tensors sharing their bytes",
         [](const fs::path& m) {
             editHeader(m / "model.safetensors", [](yyjson_mut_doc* doc, yyjson_mut_val* root) {
                 yyjson_mut_val* offsets =
                     yyjson_mut_obj_get(yyjson_mut_obj_get(root, "model.encoder.conv1.bias"), "data_offsets");
                 // The file's own tensors stay; 2,000 more all point at the same 256 bytes.
                 for (int i = 0; i < 2000; ++i) {
                     yyjson_mut_val* entry = yyjson_mut_obj(doc);
                     yyjson_mut_obj_add_str(doc, entry, "dtype", "F32");
                     yyjson_mut_obj_add_val(
                         doc, entry, "shape",
                         yyjson_mut_arr_with_sint64(doc, std::array<int64_t, 1>{64}.data(), 1));
                     yyjson_mut_obj_add_val(doc, entry, "data_offsets",
                                            yyjson_mut_val_mut_copy(doc, offsets));
                     yyjson_mut_obj_add(root, yyjson_mut_strcpy(doc, ("extra." + std::to_string(i)).c_str()),
                                        entry);
                 }
             });
         },
         "The model weights are damaged: the data of two tensors overlap."},
        {"one tensor overlapping another",
         [](const fs::path& m) {
             editHeader(m / "model.safetensors", [](yyjson_mut_doc* doc, yyjson_mut_val* root) {
                 yyjson_mut_val* first =
                     yyjson_mut_obj_get(yyjson_mut_obj_get(root, "model.encoder.conv1.bias"), "data_offsets");
                 // conv2.bias is given conv1.bias's offsets, so exactly two tensors overlap.
                 yyjson_mut_obj_put(yyjson_mut_obj_get(root, "model.encoder.conv2.bias"),
                                    yyjson_mut_str(doc, "data_offsets"), yyjson_mut_val_mut_copy(doc, first));
             });
         },
         "the data of two tensors overlap"},
        {"absurd number of tensors",
         [](const fs::path& m) {
             editHeader(m / "model.safetensors", [](yyjson_mut_doc* doc, yyjson_mut_val* root) {
                 // 70,000 empty tensors with zero bytes each: only their count is too large. The
                 // message is matched only up to "70".
                 for (int i = 0; i < 70000; ++i) {
                     yyjson_mut_val* entry = yyjson_mut_obj(doc);
                     yyjson_mut_obj_add_str(doc, entry, "dtype", "F32");
                     yyjson_mut_obj_add_val(
                         doc, entry, "shape",
                         yyjson_mut_arr_with_sint64(doc, std::array<int64_t, 1>{0}.data(), 1));
                     yyjson_mut_obj_add_val(
                         doc, entry, "data_offsets",
                         yyjson_mut_arr_with_sint64(doc, std::array<int64_t, 2>{0, 0}.data(), 2));
                     yyjson_mut_obj_add(root, yyjson_mut_strcpy(doc, ("empty." + std::to_string(i)).c_str()),
                                        entry);
                 }
             });
         },
         "The model weights are damaged: it lists 70"},
        {"tokenizer linked to a device",
         [](const fs::path& m) {
             fs::remove(m / "tokenizer.json");
             // A link to a device, not a regular file, is refused before it is read.
             fs::create_symlink("/dev/zero", m / "tokenizer.json");
         },
         "The model file tokenizer.json is not a regular file."},
        {"config as a pipe",
         [](const fs::path& m) {
             fs::remove(m / "config.json");
             // A pipe named config.json, which a plain read could wait on forever.
             ASSERT_EQ(::mkfifo((m / "config.json").c_str(), 0600), 0);
         },
         "The model file config.json is not a regular file."},
        {"weights as a pipe",
         [](const fs::path& m) {
             fs::remove(m / "model.safetensors");
             ASSERT_EQ(::mkfifo((m / "model.safetensors").c_str(), 0600), 0);
         },
         "The model file model.safetensors is not a regular file."},
        {"weights are a folder",
         [](const fs::path& m) {
             fs::remove(m / "model.safetensors");
             fs::create_directory(m / "model.safetensors");
         },
         "The model file model.safetensors is not a regular file."},
        {"tokenizer far too large",
         [](const fs::path& m) { fs::resize_file(m / "tokenizer.json", json::jsonFileLimit + 1); },
         "The model file tokenizer.json is too large"},
    };
    TempDir dir;
    // Each case damages its own freshly written folder, named after the case.
    for (const auto& c : cases) {
        const fs::path folder = dir / c.name;
        ASSERT_TRUE(ModelWriter(ModelDimensions{}).write(folder));
        c.damage(folder);
        auto model = loadWhisperModel(folder);
        ASSERT_FALSE(model.ok()) << c.name;
        EXPECT_NE(model.error().description.find(c.message), std::string::npos)
            << c.name << ": " << model.error().description;
    }
}

// Sets an element of tensor `name` in the weights file to `value`, in the tensor's own
// type: the fourth element, or with `last` the last one.
void setWeight(const fs::path& file, const std::string& name, bool last, float value) {
    std::string bytes = readFile(file);
    auto tensors = SafeTensors::parse({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(tensors.ok());
    const TensorEntry* entry = tensors.value().find(name);
    ASSERT_NE(entry, nullptr) << name;
    // With 64 floats, last picks index 63; otherwise the fourth element, index 3.
    const std::size_t index = last ? static_cast<std::size_t>(entry->elementCount()) - 1 : 3;
    // The byte position is the tensor's data pointer minus the start of the buffer, plus index
    // times the element size: index 3 of an f16 tensor lies 6 bytes in.
    const auto at =
        static_cast<std::size_t>(entry->data.data() - reinterpret_cast<const std::byte*>(bytes.data())) +
        index * elementSize(entry->type);
    // Keeps the float's raw bits for the f32 and bf16 cases.
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    switch (entry->type) {
        case TensorType::f32:
            std::memcpy(bytes.data() + at, &bits, 4);
            break;
        case TensorType::f16: {
            const std::uint16_t half = floatToHalf(value);
            std::memcpy(bytes.data() + at, &half, 2);
            break;
        }
        case TensorType::bf16: {
            // bfloat16 keeps the upper 16 bits: a quiet NaN's 0x7fc00000 gives 0x7fc0, and
            // negative infinity's 0xff800000 gives 0xff80, both still non-finite.
            const auto upper = static_cast<std::uint16_t>(bits >> 16);
            std::memcpy(bytes.data() + at, &upper, 2);
            break;
        }
    }
    writeFile(file, bytes);
}

// A NaN or an infinity in the weights makes the file damaged, whatever the tensor's
// stored type and however the loader converts it (kept as floats, copied to half
// precision, packed for either arithmetic). Every position and value in every type is
// the kernels' own test (HalfPrecisionTest.cpp); here one early and one last.
TEST(ModelLoading, NonFiniteWeightsMakeTheFileDamaged) {
    struct Poison {
        float value;
        bool last;  // the tensor's last element, else its fourth
    };
    // A NaN at the fourth element and negative infinity at the last.
    const Poison poisons[] = {{std::numeric_limits<float>::quiet_NaN(), false},
                              {-std::numeric_limits<float>::infinity(), true}};
    const char* tensors[] = {
        "model.encoder.conv1.bias",                           // a bias, kept as floats
        "model.decoder.layers.0.fc1.weight",                  // a matrix held in half precision
        "model.decoder.embed_tokens.weight",                  // the embedding, converted in pieces
        "model.encoder.layers.0.fc2.weight",                  // packed for the products
        "model.decoder.layers.0.encoder_attn.v_proj.weight",  // packed too
    };
    // bfloat16 products are tried only when the CPU reports support for them.
    std::vector<ProductPrecision> arithmetics = {ProductPrecision::f32};
    if (cpuFeatures().productsBfloat16)
        arithmetics.push_back(ProductPrecision::bf16);
    TempDir dir;
    for (auto dtype : {TensorType::f32, TensorType::f16, TensorType::bf16}) {
        ModelDimensions dims;
        dims.dtype = dtype;
        const fs::path folder = dir / typeName(dtype);
        ASSERT_TRUE(ModelWriter(dims).write(folder));
        const fs::path weights = folder / "model.safetensors";
        const std::string original = readFile(weights);
        // The untouched folder must load in every arithmetic, so a later failure is due to the
        // poison alone.
        for (auto arithmetic : arithmetics) {
            auto finite = loadWhisperModel(folder, {.arithmetic = arithmetic});
            ASSERT_TRUE(finite.ok()) << typeName(dtype) << ": " << finite.error().description;
        }
        for (const char* tensor : tensors) {
            for (auto [value, last] : poisons) {
                // The original bytes are restored before each poison, so the file holds one bad
                // value at a time.
                writeFile(weights, original);
                setWeight(weights, tensor, last, value);
                for (auto arithmetic : arithmetics) {
                    auto model = loadWhisperModel(folder, {.arithmetic = arithmetic});
                    ASSERT_FALSE(model.ok()) << typeName(dtype) << " " << tensor << " " << value;
                    // The message must name exactly the poisoned tensor, in every weight type and
                    // arithmetic.
                    EXPECT_EQ(model.error().description, "The model weights are damaged: tensor " +
                                                             std::string(tensor) +
                                                             " holds a value that is not a finite number.")
                        << typeName(dtype) << " " << value << " in " << static_cast<int>(arithmetic);
                }
            }
        }
    }
}

}  // namespace
}  // namespace plumo::test
