// Any bytes as the header lines of a model hub answer: each is read as every header
// the download looks at, and what comes out keeps to its promises.
#include "speech/hub/HubHeaders.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Splits the bytes into lines at each newline and tries every line as each of seven header names;
// for each value headerValue finds, it runs the file-name, ETag, Content-Range and number readers
// on it and traps if a result breaks a size or order bound, so a fault shows as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plumo::hub;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        auto end = input.find('\n');
        std::string_view line = input.substr(0, end);
        // Without a final newline the rest is the last line; after a final newline the loop ends,
        // so no empty line follows.
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

        for (std::string_view name : {"Content-Disposition", "ETag", "X-Linked-ETag", "X-Linked-Size",
                                      "Content-Length", "Content-Range", "Location"}) {
            auto value = headerValue(line, name);
            if (!value)
                continue;
            // The value is taken from the line, so it must be shorter than the line.
            if (value->size() >= line.size())
                __builtin_trap();
            for (const auto& fileName : dispositionFileNames(*value))
                if (fileName.size() > value->size())
                    __builtin_trap();
            std::string tag = unquotedETag(*value);
            // A tag accepted as a SHA-256 hex digest must be exactly 64 characters.
            if (tag.size() > value->size() || (isSha256Hex(tag) && tag.size() != 64))
                __builtin_trap();
            if (auto range = parseContentRange(*value)) {
                // A range gives both first and last or neither.
                if (range->first.has_value() != range->last.has_value())
                    __builtin_trap();
                if (range->first && *range->last < *range->first)
                    __builtin_trap();
                // With a total, the last byte must lie below it: a total of 100 allows a last of
                // at most 99.
                if (range->last && range->total && *range->last >= *range->total)
                    __builtin_trap();
                if (!range->first && !range->total)
                    __builtin_trap();
            }
            // Only run for crashes; its result is not checked.
            parseNumber(*value);
        }
    }
    return 0;
}
