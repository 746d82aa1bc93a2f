#pragma once

#include "platform/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace plumo {

enum class TensorType { f32, f16, bf16 };

std::size_t elementSize(TensorType type);
const char* typeName(TensorType type);

// One tensor as the file's header describes it. `data` points into the file's
// bytes and has been checked to hold exactly the shape's element count.
struct TensorEntry {
    TensorType type = TensorType::f32;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> data;

    std::int64_t elementCount() const;
};

// The tensors of a safetensors file: an 8-byte little-endian header length, a
// JSON header, then the tensor bytes. Every length and offset of the header is
// checked against the file before anything is handed out; tensors whose bytes
// overlap, or more than `maxTensors` of them, make the file damaged, so that the
// tensors together never hold more than the file.
class SafeTensors {
  public:
    static constexpr std::size_t maxTensors = 65536;

    // `file` is the whole file; it must outlive the result.
    static Result<SafeTensors> parse(std::span<const std::byte> file);

    const TensorEntry* find(const std::string& name) const;
    const std::map<std::string, TensorEntry>& tensors() const { return tensors_; }

  private:
    std::map<std::string, TensorEntry> tensors_;
};

// A read-only memory map of a whole file.
class MappedFile {
  public:
    static Result<MappedFile> open(const std::filesystem::path& path);
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {data_, size_}; }

  private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// Converts `count` elements of a tensor's bytes to 32-bit floats; false when any
// of them is NaN or infinite.
bool convertToFloat(TensorType type, const std::byte* source, std::size_t count, float* target);

// "The model weights are damaged: <what>."
Error damagedWeights(const std::string& what);

}  // namespace plumo
