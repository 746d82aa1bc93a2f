#include "views/Formatters.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace plumo {
namespace {

std::string formatNumber(double value, int significant) {
    // Up to `significant` digits, never more than two after the point, no trailing zeros.
    int digitsBefore = value < 1 ? 1 : static_cast<int>(std::floor(std::log10(value))) + 1;
    int decimals = std::max(0, std::min(2, significant - digitsBefore));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes < 0) return "-" + formatByteCount(-bytes);
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    while (value >= 999.5 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // Kilobytes are shown whole; larger units keep up to three significant digits.
    if (unit == 0) return std::to_string(static_cast<std::int64_t>(std::llround(value))) + " KB";
    return formatNumber(value, 3) + " " + units[unit];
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
