#include "views/Formatters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace plumo {
namespace {

// Fixed-point text with at most `decimals` digits after the point and no trailing zeros.
std::string formatNumber(double value, int decimals) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return text;
}

double roundTo(double value, int decimals) {
    double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
    if (bytes == 0)
        return "Zero KB";
    if (bytes < 0) {
        // Negate through unsigned arithmetic so that the smallest value does not overflow.
        auto magnitude = static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(bytes);
        return "-" +
               formatByteCount(static_cast<std::int64_t>(std::min<std::uint64_t>(magnitude, INT64_MAX)));
    }
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");

    // Decimal units; the digits after the point grow with the unit: none for KB,
    // one for MB, two from GB up. A value that rounds to 1000 moves to the next unit.
    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units = {
        {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    while (roundTo(value, units[unit].decimals) >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    return formatNumber(value, units[unit].decimals) + " " + units[unit].name;
}

std::string downloadAmountText(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total) {
        if (received == 0)
            return {};
        return formatByteCount(static_cast<std::int64_t>(std::min<std::uint64_t>(received, INT64_MAX)));
    }
    struct Unit {
        double bytes;
        const char* name;
    };
    static constexpr std::array<Unit, 4> units = {{{1, "bytes"}, {1e3, "KB"}, {1e6, "MB"}, {1e9, "GB"}}};
    const auto whole = static_cast<double>(*total);
    std::size_t unit = 0;
    while (unit + 1 < units.size() && whole >= units[unit + 1].bytes) ++unit;
    const Unit& u = units[unit];
    // Whole numbers, but one digit after the point where the whole is under ten.
    const int decimals = unit > 0 && whole / u.bytes < 9.95 ? 1 : 0;
    const double scale = std::pow(10.0, decimals);
    const double shownTotal = std::round(whole / u.bytes * scale) / scale;
    double shownReceived = std::floor(static_cast<double>(received) / u.bytes * scale) / scale;
    if (received >= *total)
        shownReceived = shownTotal;
    return formatNumber(shownReceived, decimals) + " of " + formatNumber(shownTotal, decimals) + " " + u.name;
}

std::string relativeTimePhrase(double secondsAgo) {
    struct Unit {
        double seconds;
        const char* name;
    };
    static constexpr std::array<Unit, 7> units = {{{31536000, "year"},
                                                   {2592000, "month"},
                                                   {604800, "week"},
                                                   {86400, "day"},
                                                   {3600, "hour"},
                                                   {60, "minute"},
                                                   {1, "second"}}};
    double seconds = std::max(0.0, secondsAgo);
    for (const auto& unit : units) {
        if (seconds >= unit.seconds || unit.seconds == 1) {
            auto count = static_cast<long long>(std::floor(seconds / unit.seconds));
            return std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s") + " ago";
        }
    }
    return "0 seconds ago";
}

}  // namespace plumo
