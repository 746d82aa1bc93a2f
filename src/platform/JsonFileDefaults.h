#pragma once

#include "platform/UserDefaults.h"

#include <filesystem>
#include <map>

namespace plumo {

// User defaults kept as one JSON file, normally $XDG_CONFIG_HOME/plumo/defaults.json.
// Text, Boolean and number values are stored as the JSON types of the same name;
// data as {"data": "<base64>"}. Every write replaces the file atomically.
// A file that cannot be read as such is set aside (renamed with a ".damaged-<time>"
// suffix, one log line) and the store starts empty, so nothing the user had is
// silently overwritten.
class JsonFileDefaults final : public UserDefaults {
  public:
    explicit JsonFileDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/plumo/defaults.json (~/.config when unset).
    static std::filesystem::path standardLocation();

    std::optional<DefaultsValue> objectForKey(std::string_view key) const override;
    void setObject(std::string_view key, DefaultsValue value) override;
    void removeObject(std::string_view key) override;

    const std::filesystem::path& file() const { return file_; }

  private:
    void load();
    void save() const;

    std::filesystem::path file_;
    std::map<std::string, DefaultsValue, std::less<>> values_;
};

}  // namespace plumo
