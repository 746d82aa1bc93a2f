#pragma once

#include "platform/UserDefaults.h"

#include <filesystem>
#include <map>

namespace plumo {

// User defaults kept as one JSON file, normally $XDG_CONFIG_HOME/plumo/defaults.json.
// Text, Boolean and number values are stored as the JSON types of the same name;
// data as {"data": "<base64>"}. Every write replaces the file atomically; when the
// file is a symbolic link, the file it points at is replaced and the link stays.
//
// At start, temporary files that an interrupted write left beside the file
// ("defaults.json.XXXXXX") are removed. A file whose content does not parse is set
// aside (renamed with a ".damaged-<time>" suffix, one log line) and the store starts
// empty; the problem told names where the old file went. A file that cannot be read
// at all (permissions, a folder, a broken link, an I/O error, larger than 64 MiB) is
// not damage: it stays where it is, the store runs on defaults and never writes over
// it in this run, and the problem is logged and told once.
class JsonFileDefaults final : public UserDefaults {
  public:
    using Values = std::map<std::string, DefaultsValue, std::less<>>;

    explicit JsonFileDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/plumo/defaults.json (~/.config when unset).
    static std::filesystem::path standardLocation();
    // The values of a file's text; none when it is not the stored form.
    static std::optional<Values> parse(std::string_view text);

    std::optional<DefaultsValue> objectForKey(std::string_view key) const override;
    void setObject(std::string_view key, DefaultsValue value) override;
    void removeObject(std::string_view key) override;
    void setProblemHandler(std::function<void(const std::string&)> handler) override;

    const std::filesystem::path& file() const { return file_; }
    // The problem found with the file, if any (see setProblemHandler).
    const std::optional<std::string>& problem() const { return problem_; }

  private:
    void removeStaleTemporaryFiles() const;
    void load();
    void save();
    void report(std::string problem);

    std::filesystem::path file_;
    std::filesystem::path target_;  // what is written: the file, or where its link points
    Values values_;
    bool readOnly_ = false;  // the file could not be read: leave it alone
    bool saveFailing_ = false;
    std::optional<std::string> problem_;
    bool problemTold_ = false;
    std::function<void(const std::string&)> problemHandler_;
};

}  // namespace plumo
