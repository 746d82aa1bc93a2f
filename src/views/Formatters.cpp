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

namespace {

// The unit and the digits after the point a model's size is shown with.
struct SizeFigure {
    double unitBytes;
    const char* unit;
    int decimals;
};

SizeFigure sizeFigure(double bytes) {
    static constexpr std::array<std::pair<double, const char*>, 4> units = {
        {{1, "bytes"}, {1e3, "KB"}, {1e6, "MB"}, {1e9, "GB"}}};
    std::size_t unit = 0;
    while (unit + 1 < units.size() && bytes >= units[unit + 1].first) ++unit;
    // A value that rounds to a thousand of its unit reads in the next one.
    if (unit + 1 < units.size() && std::round(bytes / units[unit].first) >= 1000)
        ++unit;
    // Whole numbers, but one digit after the point where the value is under ten.
    const int decimals = unit > 0 && bytes / units[unit].first < 9.95 ? 1 : 0;
    return {units[unit].first, units[unit].second, decimals};
}

}  // namespace

std::string formatModelSize(std::int64_t bytes) {
    if (bytes <= 0)
        return formatByteCount(bytes);
    const auto whole = static_cast<double>(bytes);
    const SizeFigure figure = sizeFigure(whole);
    return formatNumber(roundTo(whole / figure.unitBytes, figure.decimals), figure.decimals) + " " +
           figure.unit;
}

std::string downloadAmountText(std::uint64_t received, std::optional<std::uint64_t> total, bool steadyWidth) {
    if (!total) {
        if (received == 0)
            return {};
        return formatByteCount(static_cast<std::int64_t>(std::min<std::uint64_t>(received, INT64_MAX)));
    }
    const auto whole = static_cast<double>(*total);
    const SizeFigure figure = sizeFigure(whole);
    const double scale = std::pow(10.0, figure.decimals);
    const double shownTotal = roundTo(whole / figure.unitBytes, figure.decimals);
    double shownReceived = std::floor(static_cast<double>(received) / figure.unitBytes * scale) / scale;
    if (received >= *total)
        shownReceived = shownTotal;
    std::string arrived = formatNumber(shownReceived, figure.decimals);
    const std::string all = formatNumber(shownTotal, figure.decimals);
    if (steadyWidth && arrived.size() < all.size()) {
        std::string padding;
        for (std::size_t i = arrived.size(); i < all.size(); ++i) padding += "\u2007";
        arrived = padding + arrived;
    }
    return arrived + " of " + all + " " + figure.unit;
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
