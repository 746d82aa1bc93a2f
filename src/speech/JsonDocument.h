#pragma once

#include "platform/Error.h"

#include <yyjson.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumo::json {

// An owned, read-only yyjson document.
class Document {
  public:
    // Parses `text`; `what` names the source in the error ("config.json").
    static Result<Document> parse(std::string_view text, const std::string& what);
    // Reads and parses a whole file.
    static Result<Document> load(const std::filesystem::path& file);

    yyjson_val* root() const { return yyjson_doc_get_root(doc_.get()); }

  private:
    struct Free {
        void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
    };
    std::unique_ptr<yyjson_doc, Free> doc_;
};

// "The model's <file> is invalid: <what>."
Error invalidFile(const std::string& file, const std::string& what);

// The whole of a model's file. Only a regular file (a link to one is followed) of at
// most `limit` bytes is read: a device, a pipe or a folder is refused at once.
Result<std::string> readModelFile(const std::filesystem::path& file, std::uint64_t limit);
// The largest JSON file of a model that is read (tokenizer.json is a few MB).
constexpr std::uint64_t jsonFileLimit = 64ull << 20;

// A whole number in [minimum, maximum]: none when the member is missing, an error
// ("The model's <file> is invalid: <key> is not a number.") when it is there but is
// anything else or out of range.
Result<std::optional<std::int64_t>> boundedInteger(yyjson_val* object, const char* key, std::int64_t minimum,
                                                   std::int64_t maximum, const std::string& file);
// The same for an array of such numbers.
Result<std::optional<std::vector<std::int64_t>>> boundedIntegers(yyjson_val* object, const char* key,
                                                                 std::int64_t minimum, std::int64_t maximum,
                                                                 const std::string& file);

// Typed member access; none when the member is missing or of another type.
std::optional<std::int64_t> integer(yyjson_val* object, const char* key);
std::optional<bool> boolean(yyjson_val* object, const char* key);
std::optional<std::string> string(yyjson_val* object, const char* key);
// An array of integers; none when missing, not an array, or holding anything else.
std::optional<std::vector<std::int64_t>> integers(yyjson_val* object, const char* key);

}  // namespace plumo::json
