/*
 * Implements the typed readers on top of objectForKey. Each one returns the stored value only when
 * the variant holds the requested type, so a missing key and a value of another type read the
 * same.
 */
#include "platform/UserDefaults.h"

namespace plumo {

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    auto value = objectForKey(key);
    if (!value)
        return std::nullopt;
    // A double or Bytes stored under the key gives nullopt here; nothing is converted.
    if (auto* text = std::get_if<std::string>(&*value))
        return *text;
    return std::nullopt;
}

bool UserDefaults::boolForKey(std::string_view key) const {
    auto value = objectForKey(key);
    if (!value)
        return false;
    if (auto* flag = std::get_if<bool>(&*value))
        return *flag;
    return false;
}

std::optional<Bytes> UserDefaults::dataForKey(std::string_view key) const {
    auto value = objectForKey(key);
    if (!value)
        return std::nullopt;
    if (auto* data = std::get_if<Bytes>(&*value))
        return *data;
    return std::nullopt;
}

}  // namespace plumo
