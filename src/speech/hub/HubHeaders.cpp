/*
 * Small parsers for the header lines that curl passes up from the hub's responses: trimming,
 * case-blind header matching, strict decimal numbers, entity tags, checksums, Content-Disposition
 * file names and Content-Range. Each works on string_views into the received text and checks
 * lengths before indexing. A malformed header yields nullopt or an empty result, so it is simply
 * not recognised.
 */
#include "speech/hub/HubHeaders.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace plumo::hub {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The length check comes first so the loop never indexes past the end of a text shorter than
    // the prefix.
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Casting to unsigned char keeps std::tolower defined for bytes above 127, which would be
        // negative as plain char.
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

// Header lines from curl end in CR LF; trimming both ends with isspace drops those along with the
// spaces after the colon.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects an empty text, a leading sign, trailing text such as "42 " or "42x", and anything
    // above 2^64-1, which from_chars reports as out of range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    // The name must be followed directly by a colon: for "Content-Length: 42" with CR LF and name
    // "content-length" the colon sits at index 14 and the value is "42". A line no longer than the
    // name is rejected before line[name.size()] is read.
    if (line.size() <= name.size() || line[name.size()] != ':' || !startsWithIgnoringCase(line, name))
        return std::nullopt;
    return trimmed(line.substr(name.size() + 1));
}

std::string unquotedETag(std::string_view tag) {
    // W/"abc" becomes abc; a tag with a quote at only one end keeps that quote.
    if (tag.starts_with("W/"))
        tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
        tag = tag.substr(1, tag.size() - 2);
    return std::string(tag);
}

bool isSha256Hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

namespace {

std::string percentDecoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the percent sign; a % not followed by two hex digits, such as
        // "%zz" or a trailing "%4", is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (error == std::errc() && end == text.data() + i + 3) {
                result += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

}  // namespace

// Parameters start after the first semicolon, so the disposition type is skipped. For attachment;
// filename="a.bin"; filename*=UTF-8''a%20b.bin the result is a.bin, then "a b.bin", in header
// order; other keys are read and dropped.
std::vector<std::string> dispositionFileNames(std::string_view value) {
    std::vector<std::string> names;
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;
        auto equals = value.find('=', pos);
        if (equals == std::string_view::npos)
            break;
        std::string key = lowercase(std::string(trimmed(value.substr(pos, equals - pos))));
        pos = equals + 1;
        while (pos < value.size() && value[pos] == ' ') ++pos;
        std::string parameter;
        if (pos < value.size() && value[pos] == '"') {
            // Inside quotes a backslash keeps the next character, so an escaped quote is added
            // instead of ending the value; an unclosed quote takes the rest of the text and ends
            // the loop.
            for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
                if (value[pos] == '\\' && pos + 1 < value.size())
                    ++pos;
                parameter += value[pos];
            }
            // Jumps to the next semicolon after the closing quote; any text between them is
            // ignored.
            pos = value.find(';', pos);
        } else {
            auto end = value.find(';', pos);
            parameter = std::string(trimmed(value.substr(pos, end - pos)));
            pos = end;
        }
        if (key == "filename") {
            names.push_back(parameter);
        } else if (key == "filename*") {
            // charset'language'percent-encoded-name
            auto quote = parameter.find('\'');
            // Without two apostrophes the whole parameter is decoded as the name.
            auto second = quote == std::string::npos ? std::string::npos : parameter.find('\'', quote + 1);
            names.push_back(
                percentDecoded(second == std::string::npos ? parameter : parameter.substr(second + 1)));
        }
    }
    return names;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trimmed(value);
    // Only the bytes unit is accepted: "bytes 0-99/1000" gives first 0, last 99, total 1000.
    if (!startsWithIgnoringCase(value, "bytes "))
        return std::nullopt;
    value = trimmed(value.substr(6));
    auto slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    ContentRange range;
    std::string_view span = value.substr(0, slash), total = value.substr(slash + 1);
    if (total != "*") {
        range.total = parseNumber(total);
        if (!range.total)
            return std::nullopt;
    }
    if (span == "*")
        return range.total ? std::optional(range) : std::nullopt;
    auto dash = span.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    range.first = parseNumber(span.substr(0, dash));
    range.last = parseNumber(span.substr(dash + 1));
    // A range that runs backwards or ends at or past the total, such as 0-1000/1000, is refused.
    if (!range.first || !range.last || *range.last < *range.first ||
        (range.total && *range.last >= *range.total))
        return std::nullopt;
    return range;
}

}  // namespace plumo::hub
