#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the header lines of the model hub's answers. Everything here takes text
// from the network as it came and checks every length itself.
namespace plumo::hub {

std::string_view trimmed(std::string_view text);
std::string lowercase(std::string text);
// A decimal number with nothing around it.
std::optional<std::uint64_t> parseNumber(std::string_view text);
// The value of "Name: value" when the line is that header (name in any letter case).
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name);
// An entity tag without its weak marker and quotes.
std::string unquotedETag(std::string_view tag);
bool isSha256Hex(std::string_view text);
// The file names that a Content-Disposition value proposes ("filename" and "filename*").
std::vector<std::string> dispositionFileNames(std::string_view value);

// "bytes <first>-<last>/<total>" (total may be "*") or "bytes */<total>".
struct ContentRange {
    std::optional<std::uint64_t> first, last;  // both or neither
    std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

}  // namespace plumo::hub
