/*
 * Turns a safetensors file into named tensors whose bytes can be read as floats. MappedFile::open
 * maps the file read-only, SafeTensors::parse checks the header against those bytes and builds a
 * name-sorted map of TensorEntry, find looks a tensor up, and convertToFloat widens a tensor's
 * elements while rejecting non-finite values. Each entry's data span points into the mapped bytes,
 * so the MappedFile must stay alive and unmoved-from for as long as the parsed tensors are used.
 */
#include "speech/SafeTensors.h"

#include "speech/JsonDocument.h"
#include "speech/kernels/HalfPrecision.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace plumo {

// F16 and BF16 are both two bytes, so anything that is not F32 takes 2.
std::size_t elementSize(TensorType type) {
    return type == TensorType::f32 ? 4 : 2;
}

const char* typeName(TensorType type) {
    switch (type) {
        case TensorType::f32:
            return "F32";
        case TensorType::f16:
            return "F16";
        case TensorType::bf16:
            return "BF16";
    }
    return "?";
}

// An empty shape gives 1, a scalar, and any zero dimension gives 0.
std::int64_t TensorEntry::elementCount() const {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

Error damagedWeights(const std::string& what) {
    return Error::make("The model weights are damaged: " + what + ".");
}

Result<SafeTensors> SafeTensors::parse(std::span<const std::byte> file) {
    if (file.size() < 8)
        return damagedWeights("the file is too short to hold a header");
    std::uint64_t headerLength = 0;
    // Reads bytes 7 down to 0, so byte 0 ends up least significant; bytes 10 00 00 00 00 00 00 00
    // give a length of 16.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | std::to_integer<std::uint64_t>(file[i]);
    // Comparing against size minus 8, which the check above keeps from wrapping, avoids the
    // overflow that headerLength + 8 could hit.
    if (headerLength > file.size() - 8)
        return damagedWeights("the header length runs past the end of the file");
    std::string_view headerText(reinterpret_cast<const char*>(file.data() + 8), headerLength);
    auto doc = json::Document::parse(headerText, "The model weights' header");
    if (!doc)
        return doc.error();
    yyjson_val* root = doc.value().root();
    if (!yyjson_is_obj(root))
        return damagedWeights("the header is not a JSON object");

    // Offsets in the header count from here, the first byte after the header, not from the start
    // of the file.
    const std::span<const std::byte> data = file.subspan(8 + headerLength);
    // A real checkpoint has a few thousand tensors; far more is a hostile header.
    if (yyjson_obj_size(root) > maxTensors)
        return damagedWeights("it lists " + std::to_string(yyjson_obj_size(root)) + " tensors");
    SafeTensors result;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // [begin, end) of each tensor's bytes
    size_t index, count;
    yyjson_val *key, *value;
    yyjson_obj_foreach(root, index, count, key, value) {
        std::string name(yyjson_get_str(key), yyjson_get_len(key));
        // This reserved key holds free-form strings, not a tensor, so it takes no part in the
        // checks.
        if (name == "__metadata__")
            continue;
        if (!yyjson_is_obj(value))
            return damagedWeights("the entry of " + name + " is not an object");
        TensorEntry entry;
        auto dtype = json::string(value, "dtype");
        if (!dtype)
            return damagedWeights("tensor " + name + " has no dtype");
        if (*dtype == "F32") {
            entry.type = TensorType::f32;
        } else if (*dtype == "F16") {
            entry.type = TensorType::f16;
        } else if (*dtype == "BF16") {
            entry.type = TensorType::bf16;
        } else {
            return damagedWeights("tensor " + name + " has the unsupported dtype " + *dtype);
        }
        auto shape = json::integers(value, "shape");
        if (!shape)
            return damagedWeights("tensor " + name + " has no valid shape");
        std::uint64_t elements = 1;
        for (auto d : *shape) {
            // Dimensions are bounded so that the product cannot overflow before it is checked.
            if (d < 0 || d > (std::int64_t{1} << 32))
                return damagedWeights("tensor " + name + " has a bad dimension");
            // The count is compared with the byte size after every dimension, which is a loose
            // bound since each element takes at least two bytes; the exact size is checked against
            // data_offsets below.
            elements *= static_cast<std::uint64_t>(d);
            if (elements > data.size())
                return damagedWeights("tensor " + name + " is larger than the file");
        }
        auto offsets = json::integers(value, "data_offsets");
        if (!offsets || offsets->size() != 2)
            return damagedWeights("tensor " + name + " has no valid data_offsets");
        auto begin = (*offsets)[0], end = (*offsets)[1];
        // The check is on the relative end, so end <= data.size() with begin <= end keeps the
        // whole span inside data.
        if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > data.size())
            return damagedWeights("the data of tensor " + name + " lies outside the file");
        // For example, shape [3, 4] in F32 needs 12 * 4 = 48 bytes, so offsets [0, 48] pass and
        // [0, 40] fail.
        if (static_cast<std::uint64_t>(end - begin) != elements * elementSize(entry.type))
            return damagedWeights("the data of tensor " + name + " does not match its shape");
        entry.shape = std::move(*shape);
        entry.data = data.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
        // Zero-length tensors are left out, so an empty range sitting inside another tensor's
        // bytes is not reported as an overlap.
        if (end > begin)
            extents.emplace_back(static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end));
        // The map rejects a second tensor with the same name even if the JSON header itself kept
        // both keys.
        if (!result.tensors_.emplace(std::move(name), std::move(entry)).second)
            return damagedWeights("a tensor is listed twice");
    }
    // Each byte belongs to one tensor at most, so what the tensors hold is bounded by the file.
    std::sort(extents.begin(), extents.end());
    // After sorting by start, only neighbours need comparing; ranges that merely touch, such as
    // [0,48) and [48,96), are allowed.
    for (std::size_t i = 1; i < extents.size(); ++i)
        if (extents[i].first < extents[i - 1].second)
            return damagedWeights("the data of two tensors overlap");
    return result;
}

const TensorEntry* SafeTensors::find(const std::string& name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    // Non-blocking, so that opening a pipe does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Error::make("The model file " + path.filename().string() + " is missing.");
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Error::make("The model file " + path.filename().string() + " is not a regular file.");
    }
    MappedFile file;
    file.size_ = static_cast<std::size_t>(info.st_size);
    // An empty file is not mapped, because mmap rejects a zero length; data_ stays null and
    // bytes() is empty.
    if (file.size_ > 0) {
        void* p = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int code = errno;
            ::close(fd);
            return Error::make("The model file " + path.filename().string() +
                               " could not be mapped: " + std::strerror(code) + ".");
        }
        file.data_ = static_cast<const std::byte*>(p);
    }
    ::close(fd);
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // Running the destructor first unmaps this object's own mapping before it takes over the
        // other's, and the self-check keeps it from unmapping what it is about to keep.
        this->~MappedFile();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_)
        ::munmap(const_cast<std::byte*>(data_), size_);
}

namespace {

// Widens `count` elements through `bits` (element i to a float's bits), keeping
// the largest magnitude seen: above that of the largest float is infinity or NaN.
template <class Bits>
bool widen(std::size_t count, float* target, Bits bits) {
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t b = bits(i);
        // Masking the sign bit lets the largest magnitude be tracked with one unsigned maximum for
        // both signs.
        largest = std::max(largest, b & 0x7fffffffu);
        std::memcpy(target + i, &b, 4);
    }
    // 0x7f7fffff is the bit pattern of the largest finite float; any pattern above it has an
    // all-ones exponent, which means infinity or NaN.
    return largest <= 0x7f7fffffu;
}

std::uint16_t load16(const std::byte* source, std::size_t i) {
    // memcpy avoids reading an unaligned uint16_t straight from the mapped bytes.
    std::uint16_t h;
    std::memcpy(&h, source + 2 * i, 2);
    return h;
}

}  // namespace

bool convertToFloat(TensorType type, const std::byte* source, std::size_t count, float* target) {
    if (count == 0)
        return true;  // an empty tensor may come with no storage at all
    switch (type) {
        case TensorType::f32:
            return widen(count, target, [&](std::size_t i) {
                std::uint32_t b;
                std::memcpy(&b, source + 4 * i, 4);
                return b;
            });
        case TensorType::f16:
            return widen(count, target, [&](std::size_t i) {
                const float f = halfToFloat(load16(source, i));
                std::uint32_t b;
                std::memcpy(&b, &f, 4);
                return b;
            });
        case TensorType::bf16:
            return widen(count, target,
                         [&](std::size_t i) { return std::uint32_t{load16(source, i)} << 16; });
    }
    // Reached only for a TensorType value outside the three cases, which counts as failure.
    return false;
}

}  // namespace plumo
