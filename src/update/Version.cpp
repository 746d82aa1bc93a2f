/*
 * Splits dotted version strings into their non-empty parts, then either pads them to at least
 * three parts for release file names or compares them part by part as signed numbers. A missing or
 * non-numeric part counts as 0, so "1.2" and "1.2.0" compare equal.
 */
#include "update/Version.h"

#include "platform/BuildSettings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace plumo {
namespace {

std::vector<std::string_view> parts(std::string_view version) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    // The test uses <= rather than < so that the text after the last dot is taken too; the loop
    // ends once start passes the end.
    while (start <= version.size()) {
        std::size_t dot = version.find('.', start);
        if (dot == std::string_view::npos)
            dot = version.size();
        // Only non-empty parts are kept: "1..2." gives {"1", "2"}.
        if (dot > start)
            result.push_back(version.substr(start, dot - start));
        start = dot + 1;
    }
    return result;
}

std::int64_t partValue(std::string_view part) {
    std::string_view digits = part;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
    }
    // One leading '+' is dropped before parsing, since from_chars accepts a leading '-' but not a
    // '+'; "+7" gives 7 and "-3" gives -3.
    std::string_view number = part.front() == '+' ? part.substr(1) : part;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for 64 bits fails here and counts as 0.
    if (error != std::errc() || end != number.data() + number.size())
        return 0;
    return value;
}

}  // namespace

std::string normalizedVersion(std::string_view version) {
    auto list = parts(version);
    std::string result;
    for (std::size_t i = 0; i < std::max<std::size_t>(list.size(), 3); ++i) {
        if (i > 0)
            result += '.';
        result += i < list.size() ? std::string(list[i]) : "0";
    }
    return result;
}

std::string currentAppVersion() {
    std::string_view version = build::shortVersion;
    return version.empty() ? "0.0.0" : std::string(version);
}

int compareVersions(std::string_view a, std::string_view b) {
    auto left = parts(a);
    auto right = parts(b);
    // Comparison goes part by part as numbers, not as text: "1.10" against "1.9" compares 10 with
    // 9 and returns 1.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        std::int64_t x = i < left.size() ? partValue(left[i]) : 0;
        std::int64_t y = i < right.size() ? partValue(right[i]) : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace plumo
